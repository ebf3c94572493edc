#pragma once
// The chat program's command line and its data directory.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::chat {

struct ChatCommandLine {
  bool version = false;
  // The argument after the first --data-dir, unchanged; absent when none
  // follows it.
  std::optional<std::string> data_directory;
};

// Arguments are compared whole; unknown ones are ignored.
ChatCommandLine parse_chat_command_line(std::span<const std::string_view> arguments);

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

// Tavrin/AI-Chat under LOCALAPPDATA, else XDG_DATA_HOME, else ~/.local/share;
// "." only when none of them is known.
std::filesystem::path default_chat_data_directory(const EnvironmentLookup& environment);

std::optional<std::string> process_environment(std::string_view name);

}  // namespace tavrin::chat
