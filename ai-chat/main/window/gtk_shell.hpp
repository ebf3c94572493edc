#pragma once
// The chat window on GTK 3 with a WebKitGTK view: one instance per session
// bus, the front end served from memory on a custom scheme, chat_command over
// a script message handler with reply, events back through the main loop.
#include <filesystem>

namespace tavrin::chat {

// Runs the program with its data directory; the process's exit status.
int run_chat_window(const std::filesystem::path& data_directory);

}  // namespace tavrin::chat
