#pragma once
// The error value carries no path, yet an administrator whose server will
// not start needs to know which file to look at: the readers of state files
// (and of the uploaded-file store) note the file they found corrupt, with
// what is wrong with it where they know, and a start that fails with
// STORAGE_CORRUPT or FILE_STORAGE_CORRUPT names the last one noted.
#include <filesystem>
#include <optional>
#include <string>

#include "ai-core/api_error.hpp"

namespace tavrin::server {

// `problem`: what is wrong with it, in words; empty where not known.
void note_corrupt_state_file(const std::filesystem::path& file, std::string problem = {});
std::optional<std::filesystem::path> last_corrupt_state_file();
// What is wrong with the last one noted; empty where not known.
std::string last_corrupt_state_problem();

// The result unchanged; `file` is noted when it is STORAGE_CORRUPT.
template <class T>
Result<T> noting_corrupt_file(Result<T> result, const std::filesystem::path& file) {
  if (!result && result.error().code == "STORAGE_CORRUPT") note_corrupt_state_file(file);
  return result;
}

}  // namespace tavrin::server
