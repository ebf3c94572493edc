/*
 * Reads decimal numbers, tests text for digits or membership in a list, and masks control bytes.
 */
#include "ai-core/text.hpp"

#include <algorithm>
#include <charconv>

namespace tavrin {

std::optional<std::uint64_t> parse_whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so "12a" is caught only by the end
  // pointer.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_digit);
}

bool is_one_of(std::string_view word, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::string one_line(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and be masked
    // too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return line;
}

}  // namespace tavrin
