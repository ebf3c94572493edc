#pragma once
// The whole text of a small file: kernel files under /proc and /sys (whose
// size is unknown until read) and the like.
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::platform {

// Nothing when the file cannot be opened or read.
std::optional<std::string> read_file_text(const std::filesystem::path& file);

}  // namespace tavrin::platform
