/*
 * Turns the program's arguments into a version flag and a data folder, and works out a default
 * folder from environment variables. The variables come through a lookup passed in, for which
 * process_environment is the one that reads the real environment.
 */
#include "ai-chat/main/chat_command_line.hpp"

#include <cstdlib>

namespace tavrin::chat {

ChatCommandLine parse_chat_command_line(std::span<const std::string_view> arguments) {
  ChatCommandLine line;
  bool data_dir_seen = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == "--version") line.version = true;
    // The value is not skipped, so --data-dir --version yields the folder --version and the
    // version flag as well.
    if (arguments[i] == "--data-dir" && !data_dir_seen) {
      data_dir_seen = true;
      if (i + 1 < arguments.size()) line.data_directory = std::string(arguments[i + 1]);
    }
  }
  return line;
}

std::filesystem::path default_chat_data_directory(const EnvironmentLookup& environment) {
  const std::filesystem::path folder = "Tavrin/AI-Chat";
  // Set but empty counts as unset, as XDG asks.
  auto set = [&](std::string_view name) -> std::optional<std::string> {
    auto value = environment(name);
    if (value && !value->empty()) return value;
    return std::nullopt;
  };
  if (auto local = set("LOCALAPPDATA")) return std::filesystem::path(*local) / folder;
  if (auto xdg = set("XDG_DATA_HOME")) return std::filesystem::path(*xdg) / folder;
  if (auto home = set("HOME")) return std::filesystem::path(*home) / ".local/share" / folder;
  return std::filesystem::path(".") / folder;
}

std::optional<std::string> process_environment(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tavrin::chat
