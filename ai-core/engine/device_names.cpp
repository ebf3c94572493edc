#include "ai-core/engine/device_names.hpp"

#include <algorithm>

#include "ai-core/unicode.hpp"

namespace tavrin {

namespace {

bool is_name(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix) || text.size() == prefix.size()) return false;
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> parse_device_line(std::string_view line) {
  // Lines reach here as text; anything else cannot name a device.
  const std::string text = utf8_lossy(line);
  std::string_view trimmed = trim_unicode_whitespace(text);
  trimmed = trimmed.substr(0, trimmed.find(':'));
  if (trimmed.size() < 4 || trimmed.size() > 64) return std::nullopt;
  if (!is_name(trimmed, "CUDA") && !is_name(trimmed, "Vulkan")) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> parse_device_listing(std::string_view standard_output, std::string_view standard_error) {
  std::string joined;
  joined.reserve(standard_output.size() + standard_error.size());
  joined.append(standard_output).append(standard_error);
  const std::string text = utf8_lossy(joined);
  std::vector<std::string> names;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto name = parse_device_line(line)) names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace tavrin
