#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// The text lower-cased code point by code point with the Unicode case
// mapping of the C library's UTF-8 locale; ASCII letters only where that
// locale is missing. Nothing when the text is not valid UTF-8.
std::optional<std::string> unicode_lower(std::string_view utf8);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace tavrin
