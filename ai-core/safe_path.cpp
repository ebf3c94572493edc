/*
 * Decides whether a relative path may be used, and splits paths at their last slash. The check
 * makes two passes: the first looks at characters over the whole text, the second at each segment
 * between slashes. The two splitting functions return views into the caller's text, so that text
 * must outlive them; folder and file name joined give the path again.
 */
#include "ai-core/safe_path.hpp"

#include "ai-core/unicode.hpp"

#include <array>
#include <cstdint>

namespace tavrin {

namespace {

bool is_device_name(std::string_view stem) {
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL"})
    if (ascii_iequals(stem, name)) return true;
  // The digit runs from 1 to 9, so "COM1" matches, while "COM0" and "COM10" do not.
  if (stem.size() == 4 && (ascii_iequals(stem.substr(0, 3), "COM") || ascii_iequals(stem.substr(0, 3), "LPT")))
    return stem[3] >= '1' && stem[3] <= '9';
  return false;
}

}  // namespace

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.size() > 511) return false;
  for (std::size_t i = 0; i < path.size();) {
    // A malformed byte counts as itself.
    const std::size_t at = i;
    const auto decoded = next_code_point(path, i);
    // Stepping one byte past the malformed one keeps the loop moving and lets decoding start
    // afresh there.
    if (!decoded) i = at + 1;
    const std::uint32_t cp = decoded ? static_cast<std::uint32_t>(*decoded) : static_cast<unsigned char>(path[at]);
    if (cp < 32 || (cp >= 127 && cp <= 159)) return false;
    // The test for ASCII comes first because the cast keeps only the low byte: U+013A would
    // otherwise be taken for ':' (0x3A).
    if (cp < 128 && std::string_view("<>:\"|?*\\").find(static_cast<char>(cp)) != std::string_view::npos) return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A leading slash makes the first segment empty, so absolute paths end here, as do "a//b" and
    // "a/".
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (segment.back() == ' ' || segment.back() == '.') return false;
    // Only what precedes the first dot counts: "NUL.tar.gz" is tested as "NUL".
    if (is_device_name(segment.substr(0, segment.find('.')))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string_view path_file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "a/b/c.txt" gives "a/b/"; a path without a slash gives an empty view.
std::string_view path_folder(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

}  // namespace tavrin
