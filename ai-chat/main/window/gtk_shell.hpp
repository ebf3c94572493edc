#pragma once
// The chat window on GTK 3 with a WebKitGTK view: one instance per session
// bus, the front end served from memory on a custom scheme, chat_command over
// a script message handler with reply, events back through the main loop.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ai-chat/main/command_bridge.hpp"

namespace tavrin::chat {

// Runs a script in the page and gives its value as text, or nothing when it
// failed. Callable from any thread; `done` runs on the main loop.
using PageEvaluator = std::function<void(std::string script, std::function<void(std::optional<std::string>)> done)>;

// What a test build of the program changes in the window it runs; the shipped
// program passes none.
struct WindowAdjustment {
  std::optional<CloseLimits> close_limits;
  // Sees every chat_command request with its outcome, on the main loop, in the
  // order the replies go to the page.
  std::function<void(const json::Value& request, const ChatResult<json::Value>& reply)> observe_command;
  // Given the page's evaluator once the window is made, so that a test build
  // can read where the keys are and what shows.
  std::function<void(PageEvaluator)> inspect_page;
};

// Runs the program with its data directory; the process's exit status.
int run_chat_window(const std::filesystem::path& data_directory, WindowAdjustment adjust = {});

// The program's entry: the command line, then the window.
int chat_main(int argc, char** argv, WindowAdjustment adjust = {});

}  // namespace tavrin::chat
