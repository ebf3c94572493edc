#pragma once
// Small pieces of plain text handling that readers of outside text share.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The pieces between each `separator`, empty ones included: "a,,b" gives "a", "", "b".
inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Without the ASCII white space at either end.
inline std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A text of decimal digits alone as its number; nothing for any other text,
// or for a number past 2^64 - 1.
std::optional<std::uint64_t> parse_whole_number(std::string_view text);

// ASCII's classes and case, whatever the locale: no other byte is a letter or a digit.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of a hexadecimal digit; -1 for any other byte.
constexpr int ascii_hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The text with its ASCII capitals made small; every other byte as it is.
inline std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = ascii_lower(c);
  return lower;
}

// One or more ASCII digits, and nothing else.
bool all_digits(std::string_view text);

// Whether `word` is one of `words`, exactly.
bool is_one_of(std::string_view word, std::span<const std::string_view> words);

// The text with each control byte (below 0x20, and 0x7f) shown as '?': fit
// for one line of a log, which a line feed inside would split.
std::string one_line(std::string_view text);

}  // namespace tavrin
