#pragma once
// What the command bridge and the close sequence need of the window, without
// GTK: the GTK shell fills it, and so does the test host with fakes.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/json/json.hpp"

namespace tavrin::chat {

struct FileDialogRequest {
  std::string title;
  std::string filter_name;
  std::vector<std::string> extensions;  // without the dot
};

// Chosen paths, or nothing when the user cancelled.
using FileDialogDone = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;

class ShellPort {
 public:
  virtual ~ShellPort() = default;
  // A native multi-selection open dialog; `done` runs once, on any thread.
  virtual void pick_files(FileDialogRequest request, FileDialogDone done) = 0;
  // The system's default handler for an address already checked; false when it failed.
  virtual bool open_link(const std::string& url) = 0;
  // Un-minimises the window "main" and gives it the focus; failures ignored.
  virtual void present_main() = 0;
  // Ends the event loop; the process then exits with status 0.
  virtual void exit_app() = 0;
  // One event to the page; any thread.
  virtual void emit(std::string_view event, const json::Value& payload) = 0;
};

}  // namespace tavrin::chat
