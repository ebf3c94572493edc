#pragma once
#include <string_view>

namespace tavrin {

// A relative path from a manifest or record that can name nothing outside
// its folder on any platform: 1 to 511 bytes, no reserved characters or
// control characters, no empty, "." or ".." segment, no segment ending in a
// space or dot, no device name.
bool is_safe_relative_path(std::string_view path);

// A '/'-separated path's last segment, and what comes before it with its final '/'.
std::string_view path_file_name(std::string_view path);
std::string_view path_folder(std::string_view path);

}  // namespace tavrin
