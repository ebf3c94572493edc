#pragma once
// The engine's names for GPU devices, as its device listing and its log
// print them: "CUDA" or "Vulkan" and a number.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The device name a listing line announces (the part before its first colon,
// white space trimmed), or nothing.
std::optional<std::string> parse_device_line(std::string_view line);

// The device names of a listing run, standard output first, in line order.
// Invalid UTF-8 counts as U+FFFD; duplicates stay.
std::vector<std::string> parse_device_listing(std::string_view standard_output, std::string_view standard_error);

}  // namespace tavrin
