#pragma once
// A folder opened level by level from "/", no link followed, the levels held
// open while the value lives, so that what is created in it lands in the
// folder that was checked, not in one a rename put in its place.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavrin::platform {

// An operating-system failure, or one of the refusals named by `reason`:
// "UPDATE_DIRECTORY_RELATIVE", "UPDATE_DIRECTORY_UNSAFE",
// "UPDATE_DIRECTORY_LINKED", "DIRECTORY_NAME_INVALID".
struct DirectoryFailure {
  std::error_code error;
  std::string reason;
};

class SafeDirectory {
 public:
  explicit SafeDirectory(std::vector<int> levels) : levels_(std::move(levels)) {}
  SafeDirectory(SafeDirectory&& other) noexcept : levels_(std::move(other.levels_)) { other.levels_.clear(); }
  SafeDirectory& operator=(SafeDirectory&&) = delete;
  SafeDirectory(const SafeDirectory&) = delete;
  SafeDirectory& operator=(const SafeDirectory&) = delete;
  ~SafeDirectory();

  int fd() const { return levels_.back(); }

 private:
  std::vector<int> levels_;
};

std::expected<SafeDirectory, DirectoryFailure> open_safe_directory(const std::filesystem::path& folder);

// Creates the one folder `name` (mode 0700) in the held folder; an existing
// one is EEXIST.
std::expected<void, DirectoryFailure> create_safe_subdirectory(const SafeDirectory& parent, std::string_view name);

}  // namespace tavrin::platform
