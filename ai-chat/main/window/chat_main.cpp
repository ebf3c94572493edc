/*
 * Turns the command line into either a printed version or a running chat window, whose exit status
 * becomes the program's.
 */
#include <cstdio>
#include <string_view>
#include <vector>

#include "ai-chat/application/backend.hpp"
#include "ai-chat/main/chat_command_line.hpp"
#include "ai-chat/main/window/gtk_shell.hpp"

namespace tavrin::chat {

int chat_main(int argc, char** argv, WindowAdjustment adjust) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const auto line = parse_chat_command_line(arguments);
  if (line.version) {
    std::printf("%.*s\n", static_cast<int>(chat_version.size()), chat_version.data());
    return 0;
  }
  // A directory named on the command line wins; otherwise the default is worked out from the
  // process environment.
  const auto data_directory =
      line.data_directory ? std::filesystem::path(*line.data_directory) : default_chat_data_directory(process_environment);
  return run_chat_window(data_directory, std::move(adjust));
}

}  // namespace tavrin::chat
