#pragma once
#include <cstddef>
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

// The code point starting at `pos` (advanced past it), or nothing when the
// bytes there are not well-formed UTF-8.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// The bytes as UTF-8 with each ill-formed sequence (its maximal subpart)
// replaced by U+FFFD; valid text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// The longest start of valid UTF-8 text that fits in `limit` bytes.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

// Number of code points of valid UTF-8 text.
std::size_t code_point_count(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

// Removes Unicode white space from the start of UTF-8 text, up to the first
// other or ill-formed code point.
std::string_view trim_leading_unicode_whitespace(std::string_view text);

// Removes Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

// A character of an HTTP token: a header field name, a media type, a
// parameter name.
bool is_token_char(char c);

// Removes spaces and horizontal tabs from both ends: the optional white
// space around header values and list items.
std::string_view trim_spaces_and_tabs(std::string_view text);

// Removes spaces, tabs, carriage returns and line feeds from both ends: a
// line of a header block or of a system file, with its line end.
std::string_view trim_ascii_whitespace(std::string_view text);

// Every byte a visible ASCII character (0x20 to 0x7E) or a horizontal tab:
// the only header values read as text.
bool is_visible_text(std::string_view value);

// ASCII letters compared without case; other bytes exactly; lengths must match.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace tavrin
