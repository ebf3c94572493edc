#pragma once
// Relative paths from manifests and records resolved inside their root, and
// the size-and-digest check of a file on disk.
#include <filesystem>
#include <string_view>

#include "ai-core/api_error.hpp"

namespace tavrin::server {

// The canonical path of an existing file or folder named by `relative` under
// `root`; no link may lie on the way and the result may not leave the root.
Result<std::filesystem::path> resolve_path_under_root(const std::filesystem::path& root, std::string_view relative);

// Whether the file has exactly `bytes` bytes and the lower-case hex SHA-256
// `sha256`. Blocking: run it on the blocking pool.
Result<bool> verify_file_digest(const std::filesystem::path& path, std::uint64_t bytes, std::string_view sha256);

}  // namespace tavrin::server
