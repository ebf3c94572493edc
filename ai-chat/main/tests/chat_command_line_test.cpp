/*
 * Checks by example how the arguments are parsed and which root the default data directory is
 * built on, with a map in place of the real environment.
 */
#include "ai-chat/main/chat_command_line.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

using namespace tavrin::chat;

ChatCommandLine parse(std::vector<std::string_view> arguments) { return parse_chat_command_line(arguments); }

TEST(ChatCommandLine, VersionAnywhereAndTheFirstDataDirectoryWins) {
  struct Case {
    std::vector<std::string_view> arguments;
    bool version;
    std::optional<std::string> data_directory;
  };
  // A last "--data-dir" with no value gives nothing, while an empty value is kept as an empty
  // string; names match by exact case, and unknown arguments are passed over.
  const std::vector<Case> cases = {
      {{}, false, std::nullopt},
      {{"--data-dir", "x", "--version"}, true, "x"},
      {{"--data-dir", "first", "--data-dir", "second"}, false, "first"},
      {{"--data-dir"}, false, std::nullopt},
      {{"--data-dir", ""}, false, ""},
      {{"--DATA-DIR", "x", "--Version", "-version"}, false, std::nullopt},
      {{"other", "--data-dir", "rel/path"}, false, "rel/path"},
  };
  for (const auto& c : cases) {
    const auto line = parse(c.arguments);
    EXPECT_EQ(line.version, c.version);
    EXPECT_EQ(line.data_directory, c.data_directory);
  }
}

// The transparent std::less<> lets find take a string_view without making a string.
TEST(ChatCommandLine, DefaultDataDirectoryFollowsTheFirstKnownRoot) {
  using Env = std::map<std::string, std::string, std::less<>>;
  auto from = [](Env env) {
    return default_chat_data_directory([env](std::string_view name) -> std::optional<std::string> {
      auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    });
  };
  EXPECT_EQ(from({{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}), "/l/Tavrin/AI-Chat");
  EXPECT_EQ(from({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}), "/x/Tavrin/AI-Chat");
  // An empty variable counts as unset, so the choice falls through to HOME, the one root that gets
  // ".local/share" added.
  EXPECT_EQ(from({{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}}), "/h/.local/share/Tavrin/AI-Chat");
  EXPECT_EQ(from({}), "./Tavrin/AI-Chat");
}

}  // namespace
