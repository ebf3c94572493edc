/*
 * Checks JSON values against a subset of JSON Schema in two stages. JsonSchema::compile copies the
 * schema, and Compiler walks the copy, refusing malformed keywords, resolving local references and
 * translating patterns from ECMA syntax to RE2. validate then starts a fresh Evaluator, which
 * walks schema and instance together and relies on the shapes the first stage has checked. Both
 * stages share one Compiled object whose tables are keyed by the addresses of nodes in the copied
 * schema, so that copy must stay in place unchanged.
 */
#include "ai-core/capabilities/json_schema.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ai-core/text.hpp"
#include "ai-core/unicode.hpp"

namespace tavrin::capabilities {

namespace {

ApiError invalid_schema() { return ApiError{"INVALID_JSON_SCHEMA", 500}; }

// ---------------------------------------------------------------- numbers

using Wide = __int128;

// Widens to 128 bits so that signed and unsigned 64-bit values compare without wrapping; a double
// is refused even when it is whole.
bool exact_integer(const json::Value& v, Wide& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  if (v.is_uint64()) {
    out = v.get_uint64();
    return true;
  }
  return false;
}

// -1, 0 or 1; exact across the three number kinds.
int compare_integer_double(Wide i, double d) {
  constexpr double limit = 1.7e38;  // beyond every 128-bit integer
  // The integers compared here come from 64-bit values, so a double this large decides the order
  // by its sign alone. Returning early also keeps the cast below in range, since converting a
  // double that does not fit is undefined.
  if (d >= limit) return -1;
  if (d <= -limit) return 1;
  const double floor_d = std::floor(d);
  const Wide f = static_cast<Wide>(floor_d);
  if (i < f) return -1;
  if (i > f) return 1;
  // With equal floors a fraction in d puts it above i: 2 against 2.5 gives floor 2 and the result
  // -1, while 3 against 2.5 has already returned 1.
  return floor_d == d ? 0 : -1;
}

int compare_numbers(const json::Value& a, const json::Value& b) {
  Wide ia = 0;
  Wide ib = 0;
  const bool a_int = exact_integer(a, ia);
  const bool b_int = exact_integer(b, ib);
  if (a_int && b_int) return ia < ib ? -1 : (ia > ib ? 1 : 0);
  if (a_int) return compare_integer_double(ia, b.get_double());
  // The helper takes the integer first, so the arguments are swapped and the sign is turned back.
  if (b_int) return -compare_integer_double(ib, a.get_double());
  const double da = a.get_double();
  const double db = b.get_double();
  return da < db ? -1 : (da > db ? 1 : 0);
}

bool is_integer_value(const json::Value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  if (!v.is_double()) return false;
  const double d = v.get_double();
  return std::isfinite(d) && std::floor(d) == d;
}

// A count keyword's value (a non-negative integer, 3.0 included).
bool read_count(const json::Value& v, std::uint64_t& out) {
  if (v.is_uint64()) {
    out = v.get_uint64();
    return true;
  }
  if (v.is_int64()) {
    if (v.get_int64() < 0) return false;
    out = static_cast<std::uint64_t>(v.get_int64());
    return true;
  }
  if (!is_integer_value(v) || v.get_double() < 0) return false;
  const double d = v.get_double();
  // A double past the 64-bit range cannot be cast, so anything from 1.8e19, a little under 2^64,
  // becomes the maximum. As a limit that is still more than a string or array can hold.
  out = d >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(d);
  return true;
}

}  // namespace

// Unlike the == of json::Value, this compares numbers by value across kinds at every depth, so 1
// equals 1.0 and [1] equals [1.0]. Numbers must be handled before the kind check, which would tell
// those two apart.
bool json_schema_equal(const json::Value& a, const json::Value& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b) == 0;
  if (a.kind() != b.kind()) {
    return false;
  }
  if (a.is_array()) {
    const auto& x = a.get_array();
    const auto& y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!json_schema_equal(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto& x = a.get_object();
    const auto& y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& member : x) {
      // Equal sizes, with each key of x found in y, make the key sets the same, so member order
      // has no effect.
      const auto* other = y.if_contains(member.key());
      if (other == nullptr || !json_schema_equal(member.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

// ---------------------------------------------------------------- patterns

namespace {

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

const Ranges& digit_ranges() {
  static const Ranges r{{'0', '9'}};
  return r;
}
const Ranges& word_ranges() {
  static const Ranges r{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
  return r;
}
// ECMA-262 WhiteSpace and LineTerminator.
const Ranges& space_ranges() {
  static const Ranges r{{0x09, 0x0D}, {0x20, 0x20},     {0xA0, 0xA0},     {0x1680, 0x1680}, {0x2000, 0x200A},
                        {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};
  return r;
}

// Needs ranges that are sorted and do not overlap, because it emits the gap before each one and
// then the tail. The digits 0x30-0x39 give 0-0x2F and 0x3A-0x10FFFF.
Ranges complement(const Ranges& in) {
  Ranges out;
  char32_t next = 0;
  for (const auto& [lo, hi] : in) {
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  if (next <= 0x10FFFF) out.emplace_back(next, 0x10FFFF);
  return out;
}

void append_code_point_escape(std::string& out, char32_t c) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string digits;
  // Digits come out lowest first and are put in front, so 0x2028 yields 8, 2, 0, 2 and reads
  // \x{2028}. The test stands at the end so that zero still gets one digit.
  do {
    digits.insert(digits.begin(), hex[c & 0xF]);
    c >>= 4;
  } while (c != 0);
  out += "\\x{" + digits + "}";
}

void append_ranges(std::string& out, const Ranges& ranges) {
  for (const auto& [lo, hi] : ranges) {
    append_code_point_escape(out, lo);
    if (hi != lo) {
      out += '-';
      append_code_point_escape(out, hi);
    }
  }
}

// The sets are spelled out as ranges because RE2's own \s is narrower than ECMA's: it leaves out
// the vertical tab and the Unicode spaces. Null means the letter is not a class escape and the
// caller must try the other forms.
const Ranges* class_escape(char c) {
  static const Ranges not_digit = complement(digit_ranges());
  static const Ranges not_word = complement(word_ranges());
  static const Ranges not_space = complement(space_ranges());
  switch (c) {
    case 'd': return &digit_ranges();
    case 'D': return &not_digit;
    case 'w': return &word_ranges();
    case 'W': return &not_word;
    case 's': return &space_ranges();
    case 'S': return &not_space;
    default: return nullptr;
  }
}

bool read_hex(std::string_view p, std::size_t pos, std::size_t count, char32_t& out) {
  // Too few characters left is a failure, so a truncated escape does not read past the pattern. On
  // failure `out` may hold a partial value.
  if (pos + count > p.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = p[i];
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    out = out * 16 + static_cast<char32_t>(d);
  }
  return true;
}

// `\uXXXX` at pos (the backslash), a surrogate pair joined; advances pos.
bool read_unicode_escape(std::string_view p, std::size_t& pos, char32_t& out) {
  if (!read_hex(p, pos + 2, 4, out)) return false;
  pos += 6;
  if (out >= 0xD800 && out <= 0xDBFF && pos + 1 < p.size() && p[pos] == '\\' && p[pos + 1] == 'u') {
    char32_t low = 0;
    if (read_hex(p, pos + 2, 4, low) && low >= 0xDC00 && low <= 0xDFFF) {
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      // If the second escape is not a low half, pos stays before it and the lone high half is
      // refused below.
      out = 0x10000 + ((out - 0xD800) << 10) + (low - 0xDC00);
      pos += 6;
    }
  }
  return out < 0xD800 || out > 0xDFFF;
}

// `\p{...}`/`\P{...}` at pos with ECMA's property names in RE2's form: long
// general category names shortened, `gc=` and `Script=` prefixes dropped.
bool translate_property_escape(std::string_view p, std::size_t& pos, std::string& out) {
  static const std::unordered_map<std::string_view, std::string_view> long_names{
      {"Letter", "L"}, {"Cased_Letter", "LC"}, {"Uppercase_Letter", "Lu"}, {"Lowercase_Letter", "Ll"},
      {"Titlecase_Letter", "Lt"}, {"Modifier_Letter", "Lm"}, {"Other_Letter", "Lo"}, {"Mark", "M"},
      {"Nonspacing_Mark", "Mn"}, {"Spacing_Mark", "Mc"}, {"Enclosing_Mark", "Me"}, {"Number", "N"},
      {"Decimal_Number", "Nd"}, {"Letter_Number", "Nl"}, {"Other_Number", "No"}, {"Punctuation", "P"},
      {"Connector_Punctuation", "Pc"}, {"Dash_Punctuation", "Pd"}, {"Open_Punctuation", "Ps"},
      {"Close_Punctuation", "Pe"}, {"Initial_Punctuation", "Pi"}, {"Final_Punctuation", "Pf"},
      {"Other_Punctuation", "Po"}, {"Symbol", "S"}, {"Math_Symbol", "Sm"}, {"Currency_Symbol", "Sc"},
      {"Modifier_Symbol", "Sk"}, {"Other_Symbol", "So"}, {"Separator", "Z"}, {"Space_Separator", "Zs"},
      {"Line_Separator", "Zl"}, {"Paragraph_Separator", "Zp"}, {"Other", "C"}, {"Control", "Cc"},
      {"Format", "Cf"}, {"Surrogate", "Cs"}, {"Private_Use", "Co"}, {"Unassigned", "Cn"}};
  if (pos + 2 >= p.size() || p[pos + 2] != '{') return false;
  const std::size_t close = p.find('}', pos + 3);
  if (close == std::string_view::npos) return false;
  std::string_view name = p.substr(pos + 3, close - pos - 3);
  for (std::string_view prefix : {"General_Category=", "gc=", "Script=", "sc="}) {
    if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  }
  // Short names and script names are not in the table and pass through as written. A name RE2 does
  // not know makes its compilation fail, and Compiler::pattern then refuses the schema.
  if (const auto found = long_names.find(name); found != long_names.end()) name = found->second;
  out += '\\';
  out += p[pos + 1];
  out += '{';
  out += name;
  out += '}';
  pos = close + 1;
  return true;
}

// One escape at pos (the backslash), inside or outside a class; advances pos.
bool translate_escape(std::string_view p, std::size_t& pos, bool in_class, std::string& out) {
  if (pos + 1 >= p.size()) return false;
  const char c = p[pos + 1];
  if (const Ranges* ranges = class_escape(c)) {
    // Inside a class the brackets are already open, so just the ranges are added: \d becomes
    // [\x{30}-\x{39}] alone but \x{30}-\x{39} within a class.
    if (!in_class) out += '[';
    append_ranges(out, *ranges);
    if (!in_class) out += ']';
    pos += 2;
    return true;
  }
  if (c == 'p' || c == 'P') return translate_property_escape(p, pos, out);
  if (c == 'u') {
    char32_t cp = 0;
    if (!read_unicode_escape(p, pos, cp)) return false;
    append_code_point_escape(out, cp);
    return true;
  }
  if (c == 'x') {
    char32_t cp = 0;
    if (!read_hex(p, pos + 2, 2, cp)) return false;
    append_code_point_escape(out, cp);
    pos += 4;
    return true;
  }
  // A \0 stands for NUL when no digit follows; otherwise the pair goes to RE2 as written at the
  // end of the function.
  if (c == '0' && !(pos + 2 < p.size() && p[pos + 2] >= '0' && p[pos + 2] <= '9')) {
    out += "\\x{0}";
    pos += 2;
    return true;
  }
  if (c == '/') {
    out += '/';
    pos += 2;
    return true;
  }
  // Other escapes are left for RE2 to judge. A back-reference such as \1 is copied here and
  // refused later, because RE2 does not support them.
  out.append(p.substr(pos, 2));
  pos += 2;
  return true;
}

}  // namespace

// Makes one pass, rewriting the constructs whose meaning or spelling differs and copying other
// bytes as they are. Multi-byte UTF-8 goes through untouched, as the characters looked for are all
// ASCII. A returned text is not yet known to be valid RE2; the caller still has to compile it and
// check.
std::optional<std::string> ecma_pattern_to_re2(std::string_view p) {
  std::string out;
  std::size_t pos = 0;
  while (pos < p.size()) {
    const char c = p[pos];
    if (c == '\\') {
      if (!translate_escape(p, pos, false, out)) return std::nullopt;
    } else if (c == '.') {
      // ECMA's dot stops at four line terminators, while RE2's stops at the newline alone.
      out += "[^\\n\\r\\x{2028}\\x{2029}]";
      ++pos;
    } else if (c == '(' && p.substr(pos, 3) == "(?<" && pos + 3 < p.size() && p[pos + 3] != '=' && p[pos + 3] != '!') {
      out += "(?P<";
      pos += 3;
    } else if (c == '[') {
      ++pos;
      const bool negated = pos < p.size() && p[pos] == '^';
      if (negated) ++pos;
      if (pos < p.size() && p[pos] == ']') {
        // ECMA's [] matches nothing and [^] anything.
        out += negated ? "[\\x{0}-\\x{10ffff}]" : "[^\\x{0}-\\x{10ffff}]";
        ++pos;
        continue;
      }
      out += negated ? "[^" : "[";
      bool closed = false;
      while (pos < p.size()) {
        const char d = p[pos];
        if (d == ']') {
          closed = true;
          ++pos;
          break;
        }
        if (d == '\\') {
          if (!translate_escape(p, pos, true, out)) return std::nullopt;
        } else if (d == '[') {
          // An opening bracket is a plain character in an ECMA class, but RE2 could read [: as the
          // start of a POSIX class, so it is escaped.
          out += "\\[";
          ++pos;
        } else {
          out += d;
          ++pos;
        }
      }
      if (!closed) return std::nullopt;
      out += ']';
    } else {
      out += c;
      ++pos;
    }
  }
  return out;
}

// ---------------------------------------------------------------- formats

namespace {

// Callers ask for at most four digits, which keeps the int from overflowing.
bool digits_at(std::string_view t, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > t.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    out = out * 10 + (t[i] - '0');
  }
  return true;
}

// The month must already be within 1 to 12, since it indexes the table; the caller's range test
// puts that check first. February has 29 days in 2000 and 2024 but 28 in 1900.
int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[static_cast<std::size_t>(month - 1)];
}

}  // namespace

bool is_rfc3339_date_time(std::string_view t) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The fixed part up to the seconds takes 19 characters and the offset at least one more, hence
  // 20. Testing the size first lets the fixed positions, and t[19] further down, be read directly.
  if (t.size() < 20 || !digits_at(t, 0, 4, year) || t[4] != '-' || !digits_at(t, 5, 2, month) || t[7] != '-' ||
      !digits_at(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') || !digits_at(t, 11, 2, hour) || t[13] != ':' ||
      !digits_at(t, 14, 2, minute) || t[16] != ':' || !digits_at(t, 17, 2, second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return false;
  }
  std::size_t pos = 19;
  if (t[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    // A dot must be followed by at least one digit, of which there may be any number.
    if (pos == start) return false;
  }
  if (pos >= t.size()) return false;
  int offset_minutes = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    int oh = 0, om = 0;
    if (!digits_at(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits_at(t, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return false;
    }
    offset_minutes = (t[pos] == '+' ? 1 : -1) * (oh * 60 + om);
    pos += 6;
  } else {
    return false;
  }
  if (pos != t.size()) return false;
  if (second == 60) {
    // A leap second is accepted only where the time in UTC is 23:59. For 15:59:60-08:00 that is
    // 959 + 480 = 1439. For 00:59:60+01:00 it is 59 - 60 = -1, and adding 1440 before the second
    // modulo brings the negative remainder to 1439.
    const int utc = ((hour * 60 + minute - offset_minutes) % 1440 + 1440) % 1440;
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

namespace {

bool is_unreserved(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every byte an allowed character or a whole %HH triplet.
bool uri_chars(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !is_ascii_hex_digit(s[i + 1]) || !is_ascii_hex_digit(s[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool is_dec_octet(std::string_view s) {
  // A leading zero is refused, so 0 passes but 01 does not; the three-digit cap keeps the sum
  // small.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  int v = 0;
  for (const char c : s) {
    if (!is_ascii_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  return v <= 255;
}

bool is_ipv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    // The fourth part takes all that is left, so a surplus dot ends up inside it: 1.2.3.4.5 leaves
    // "4.5", which is not a number.
    const std::size_t dot = part < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos || !is_dec_octet(s.substr(0, dot))) return false;
    s.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return s.empty();
}

// Colon-separated 16-bit groups, the last possibly an IPv4 address; the
// number of 16-bit units in `units`. An empty text has none.
bool ipv6_groups(std::string_view s, bool ipv4_allowed, int& units) {
  units = 0;
  if (s.empty()) return true;
  while (true) {
    const std::size_t colon = s.find(':');
    const std::string_view group = s.substr(0, colon);
    if (colon == std::string_view::npos && ipv4_allowed && group.find('.') != std::string_view::npos) {
      if (!is_ipv4(group)) return false;
      units += 2;
      return true;
    }
    // An empty group also catches a stray single colon: after "1:" the remaining text is empty and
    // is refused on the next round.
    if (group.empty() || group.size() > 4 || !std::all_of(group.begin(), group.end(), is_ascii_hex_digit)) return false;
    ++units;
    if (colon == std::string_view::npos) return true;
    s.remove_prefix(colon + 1);
  }
}

bool is_ipv6(std::string_view s) {
  const std::size_t gap = s.find("::");
  int head = 0, tail = 0;
  if (gap == std::string_view::npos) return ipv6_groups(s, true, head) && head == 8;
  // Searching from gap + 1 finds both a second gap further on and the overlapping one in ":::".
  if (s.find("::", gap + 1) != std::string_view::npos) return false;
  return ipv6_groups(s.substr(0, gap), false, head) && ipv6_groups(s.substr(gap + 2), true, tail) &&
         head + tail <= 7;
}

bool is_ip_literal(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    const std::size_t dot = s.find('.');
    // The dot must leave room for a version digit before it and some text after it, so "v." and
    // "v1." both fail.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= s.size()) return false;
    const auto version = s.substr(1, dot - 1);
    return std::all_of(version.begin(), version.end(), is_ascii_hex_digit) && uri_chars(s.substr(dot + 1), ":") &&
           s.find('%') == std::string_view::npos;
  }
  return is_ipv6(s);
}

bool is_authority(std::string_view a) {
  const std::size_t at = a.find('@');
  if (at != std::string_view::npos) {
    if (!uri_chars(a.substr(0, at), ":")) return false;
    a.remove_prefix(at + 1);
  }
  std::string_view port;
  // A bracketed address is taken first because its own colons would otherwise be read as the start
  // of the port. After the closing bracket only a port may follow.
  if (!a.empty() && a[0] == '[') {
    const std::size_t close = a.find(']');
    if (close == std::string_view::npos || !is_ip_literal(a.substr(1, close - 1))) return false;
    const std::string_view rest = a.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const std::size_t colon = a.find(':');
    if (!uri_chars(a.substr(0, colon), "")) return false;
    if (colon != std::string_view::npos) port = a.substr(colon + 1);
  }
  // An absent or empty port passes, since all_of holds for an empty range; "host:" is therefore
  // accepted, as is an empty host.
  return std::all_of(port.begin(), port.end(), is_ascii_digit);
}

}  // namespace

bool is_rfc3986_uri(std::string_view t) {
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(t[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    if (!is_ascii_alpha(t[i]) && !is_ascii_digit(t[i]) && t[i] != '+' && t[i] != '-' && t[i] != '.') return false;
  }
  std::string_view rest = t.substr(colon + 1);
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    if (!uri_chars(rest.substr(hash + 1), ":@/?")) return false;
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    if (!uri_chars(rest.substr(question + 1), ":@/?")) return false;
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (!is_authority(rest.substr(0, slash))) return false;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return uri_chars(rest, ":@/");
}

// ---------------------------------------------------------------- compiling

struct JsonSchema::Compiled {
  // The keys of both maps are addresses inside this tree, so it must be set before Compiler runs
  // and not altered afterwards.
  json::Value root;
  // By the `pattern` value; a pattern that a schema repeats is compiled once
  // and shared (RE2 matches from any number of threads).
  std::unordered_map<const json::Value*, std::shared_ptr<const RE2>> patterns;
  std::unordered_map<const json::Value*, const json::Value*> refs;  // by the `$ref` value
};

namespace {

constexpr std::array<std::string_view, 7> type_names{"null", "boolean", "object", "array", "number", "string",
                                                     "integer"};

bool is_type_name(const json::Value& v) {
  return v.is_string() && std::find(type_names.begin(), type_names.end(), std::string_view(v.get_string())) !=
                              type_names.end();
}

// A URI fragment that is a JSON pointer, percent-decoded.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    char32_t byte = 0;
    if (!read_hex(s, i + 1, 2, byte)) return std::nullopt;
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

// Follows a local reference from the root and gives null if it leads nowhere. Only "#" and "#/..."
// forms are followed; another document or a named anchor gives null, which makes compilation fail.
const json::Value* resolve_pointer(const json::Value& root, std::string_view ref) {
  if (ref.empty() || ref[0] != '#') return nullptr;
  const auto pointer = percent_decode(ref.substr(1));
  if (!pointer) return nullptr;
  if (pointer->empty()) return &root;
  if ((*pointer)[0] != '/') return nullptr;
  const json::Value* at = &root;
  std::string_view rest(*pointer);
  while (!rest.empty()) {
    // At the top of each round `rest` starts with a slash, and an empty token is a legal key:
    // "/a/" looks up "a" and then the empty name.
    rest.remove_prefix(1);
    const std::size_t slash = rest.find('/');
    const std::string_view raw = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token += raw[i];
      } else if (i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        // Both escapes are decoded in a single pass, so the result of one is not read as part of
        // another: ~01 becomes ~1 and not a slash.
        token += raw[++i] == '0' ? '~' : '/';
      } else {
        return nullptr;
      }
    }
    if (at->is_object()) {
      at = at->get_object().if_contains(token);
    } else if (at->is_array()) {
      // An array index has no leading zeros, and nine digits at most keep std::stoul from
      // overflowing and throwing.
      if (token.empty() || (token.size() > 1 && token[0] == '0') ||
          !std::all_of(token.begin(), token.end(), is_ascii_digit) || token.size() > 9) {
        return nullptr;
      }
      const std::size_t index = std::stoul(token);
      at = index < at->get_array().size() ? &at->get_array()[index] : nullptr;
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

// Walks the schema once, checking the shape of each keyword the Evaluator relies on and filling
// the two tables of Compiled. A single false anywhere ends the walk and fails the whole
// compilation, so a half-filled result is not handed out.
class Compiler {
 public:
  explicit Compiler(JsonSchema::Compiled& out) : out_(out) {}

  bool schema(const json::Value& s, bool is_root) {
    if (s.is_bool()) return true;
    if (!s.is_object()) return false;
    // Marked before its members are walked, so a schema that refers back to itself ends here.
    // Returning true is right for one still in progress, because a failure in it is reported by
    // the call that is walking it.
    if (!visited_.insert(&s).second) return true;
    for (const auto& member : s.get_object()) {
      if (!keyword(member.key(), member.value(), is_root)) return false;
    }
    return true;
  }

 private:
  bool schema_map(const json::Value& v) {
    if (!v.is_object()) return false;
    for (const auto& member : v.get_object()) {
      if (!schema(member.value(), false)) return false;
    }
    return true;
  }

  bool schema_list(const json::Value& v) {
    if (!v.is_array() || v.get_array().empty()) return false;
    return std::all_of(v.get_array().begin(), v.get_array().end(), [&](const json::Value& s) {
      return schema(s, false);
    });
  }

  bool keyword(std::string_view key, const json::Value& v, bool is_root) {
    std::uint64_t count = 0;
    // Accepted on the root alone; a nested one is refused, as references are resolved against a
    // single document here.
    if (key == "$id") return is_root && v.is_string();
    if (key == "$defs" || key == "properties") return schema_map(v);
    if (key == "items" || key == "additionalProperties") return schema(v, false);
    if (key == "oneOf" || key == "anyOf") return schema_list(v);
    if (key == "$ref") return reference(v);
    if (key == "type") {
      if (v.is_array()) return std::all_of(v.get_array().begin(), v.get_array().end(), is_type_name);
      return is_type_name(v);
    }
    if (key == "required") {
      return v.is_array() &&
             std::all_of(v.get_array().begin(), v.get_array().end(), [](const json::Value& x) { return x.is_string(); });
    }
    if (key == "enum") return v.is_array();
    if (key == "minLength" || key == "maxLength" || key == "minItems" || key == "maxItems") return read_count(v, count);
    if (key == "minimum" || key == "maximum") return v.is_number();
    if (key == "uniqueItems") return v.is_bool();
    if (key == "pattern") return pattern(v);
    if (key == "format") return v.is_string();
    return true;  // annotations and keywords we do not assert
  }

  bool reference(const json::Value& v) {
    if (!v.is_string()) return false;
    const json::Value* target = resolve_pointer(out_.root, v.get_string());
    if (target == nullptr) return false;
    out_.refs.emplace(&v, target);
    // The target may lie under a keyword that is not walked otherwise, so it is compiled from
    // here; its own references and patterns then have table entries for the Evaluator. A reference
    // to the root returns at once through visited_, so the root's $id is not judged as a nested
    // one.
    return schema(*target, false);
  }

  bool pattern(const json::Value& v) {
    if (!v.is_string()) return false;
    // A reference to the map's slot: the first use of a text fills it, and later uses share the
    // same compiled object.
    auto& re = compiled_patterns_[std::string(v.get_string())];
    if (!re) {
      const auto translated = ecma_pattern_to_re2(v.get_string());
      if (!translated) return false;
      RE2::Options options;
      options.set_log_errors(false);
      re = std::make_shared<const RE2>(*translated, options);
    }
    if (!re->ok()) return false;
    // Stored under the node's address, so validation finds the expression without hashing the
    // pattern text again.
    out_.patterns.emplace(&v, re);
    return true;
  }

  JsonSchema::Compiled& out_;
  std::unordered_set<const json::Value*> visited_;
  std::unordered_map<std::string, std::shared_ptr<const RE2>> compiled_patterns_;  // by the pattern's text
};

// ---------------------------------------------------------------- validating

// Bounds on one validation, so that a hostile schema (deep or branching
// references) ends with a refusal instead of exhausting the stack or time.
constexpr std::size_t max_depth = 256;
constexpr std::size_t max_steps = 20'000'000;

// Holds the state of one validation. The step count runs across the whole walk, branches included,
// so an Evaluator serves a single validate call.
class Evaluator {
 public:
  explicit Evaluator(const JsonSchema::Compiled& c) : c_(c) {}

  bool valid(const json::Value& s, const json::Value& inst, std::size_t depth) {
    if (s.is_bool()) return s.get_bool();
    // Boolean schemas have returned before this and cost nothing. steps_ does not go down, so once
    // the limit is passed each later object schema fails here too.
    if (depth > max_depth || ++steps_ > max_steps) return false;
    const auto& obj = s.get_object();
    for (const auto& member : obj) {
      if (!keyword(obj, member.key(), member.value(), inst, depth)) return false;
    }
    return true;
  }

 private:
  bool keyword(const json::Object& s, std::string_view key, const json::Value& v, const json::Value& inst,
               std::size_t depth) {
    // The lookup throws for a missing key, which relies on Compiler having entered each reference
    // it walked. Keywords beside the reference still apply, because valid goes on through the
    // other members.
    if (key == "$ref") return valid(*c_.refs.at(&v), inst, depth + 1);
    if (key == "type") return type(v, inst);
    if (key == "const") return json_schema_equal(v, inst);
    if (key == "enum") {
      return std::any_of(v.get_array().begin(), v.get_array().end(),
                         [&](const json::Value& x) { return json_schema_equal(x, inst); });
    }
    if (key == "anyOf" || key == "oneOf") return alternatives(key == "oneOf", v, inst, depth);
    // From here on a keyword constrains just its own kind of instance and lets others pass:
    // {"minLength": 3} accepts the number 5 unless a type is given too.
    if (inst.is_string()) return string_keyword(key, v, inst.get_string());
    if (inst.is_number()) {
      if (key == "minimum") return compare_numbers(inst, v) >= 0;
      if (key == "maximum") return compare_numbers(inst, v) <= 0;
      return true;
    }
    if (inst.is_array()) return array_keyword(key, v, inst.get_array(), depth);
    if (inst.is_object()) return object_keyword(s, key, v, inst.get_object(), depth);
    return true;
  }

  static bool type(const json::Value& v, const json::Value& inst) {
    auto one = [&](std::string_view name) {
      if (name == "null") return inst.is_null();
      if (name == "boolean") return inst.is_bool();
      if (name == "object") return inst.is_object();
      if (name == "array") return inst.is_array();
      if (name == "number") return inst.is_number();
      if (name == "string") return inst.is_string();
      // The one name left is "integer", since compilation let no others through; 3.0 counts as
      // one.
      return is_integer_value(inst);
    };
    if (v.is_string()) return one(v.get_string());
    return std::any_of(v.get_array().begin(), v.get_array().end(),
                       [&](const json::Value& name) { return one(name.get_string()); });
  }

  bool alternatives(bool exactly_one, const json::Value& v, const json::Value& inst, std::size_t depth) {
    std::size_t passed = 0;
    for (const auto& alternative : v.get_array()) {
      if (valid(alternative, inst, depth + 1)) {
        ++passed;
        if (!exactly_one) return true;
        // A second match already settles oneOf, so the remaining alternatives are skipped. anyOf
        // returned at its first match and reaches the end only with none.
        if (passed > 1) return false;
      }
    }
    return passed == 1;
  }

  bool string_keyword(std::string_view key, const json::Value& v, std::string_view text) const {
    std::uint64_t count = 0;
    // Lengths are in code points, not bytes: a two-byte UTF-8 letter counts as one.
    if (key == "minLength") return read_count(v, count) && code_point_count(text) >= count;
    if (key == "maxLength") return read_count(v, count) && code_point_count(text) <= count;
    // The match is unanchored, as JSON Schema defines it, so a pattern has to carry its own ^ and
    // $ to cover the whole text.
    if (key == "pattern") return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *c_.patterns.at(&v));
    if (key == "format") {
      const std::string_view name = v.get_string();
      if (name == "date-time") return is_rfc3339_date_time(text);
      if (name == "uri") return is_rfc3986_uri(text);
    }
    // Formats other than the two above are accepted without a check.
    return true;
  }

  bool array_keyword(std::string_view key, const json::Value& v, const json::Array& items, std::size_t depth) {
    std::uint64_t count = 0;
    if (key == "minItems") return read_count(v, count) && items.size() >= count;
    if (key == "maxItems") return read_count(v, count) && items.size() <= count;
    if (key == "items") {
      return std::all_of(items.begin(), items.end(), [&](const json::Value& x) { return valid(v, x, depth + 1); });
    }
    if (key == "uniqueItems" && v.get_bool()) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        for (std::size_t j = i + 1; j < items.size(); ++j) {
          // Each pair costs a step, so the quadratic loop is bounded as well: 6,326 items make
          // 20,005,975 pairs, more than max_steps, and are refused even if all differ.
          if (++steps_ > max_steps || json_schema_equal(items[i], items[j])) return false;
        }
      }
    }
    return true;
  }

  bool object_keyword(const json::Object& s, std::string_view key, const json::Value& v, const json::Object& inst,
                      std::size_t depth) {
    if (key == "required") {
      return std::all_of(v.get_array().begin(), v.get_array().end(),
                         [&](const json::Value& name) { return inst.contains(name.get_string()); });
    }
    if (key == "properties") {
      for (const auto& member : v.get_object()) {
        const auto* present = inst.if_contains(member.key());
        // An absent property passes here; demanding its presence is the work of `required`.
        if (present != nullptr && !valid(member.value(), *present, depth + 1)) return false;
      }
      return true;
    }
    if (key == "additionalProperties") {
      // This keyword depends on its sibling, which is why the enclosing schema object is passed
      // down. Without `properties`, each member of the instance is held to v.
      const auto* listed = s.if_contains("properties");
      for (const auto& member : inst) {
        if (listed != nullptr && listed->get_object().contains(member.key())) continue;
        if (!valid(v, member.value(), depth + 1)) return false;
      }
    }
    return true;
  }

  const JsonSchema::Compiled& c_;
  std::size_t steps_ = 0;
};

}  // namespace

Result<JsonSchema> JsonSchema::compile(const json::Value& schema) {
  auto compiled = std::make_shared<Compiled>();
  // The walk must run on this copy and not on the argument, because the tables keep addresses of
  // its nodes. Moving the shared pointer afterwards leaves the tree where it is.
  compiled->root = schema;
  Compiler compiler(*compiled);
  if (!compiler.schema(compiled->root, true)) return std::unexpected(invalid_schema());
  return JsonSchema(std::move(compiled));
}

bool JsonSchema::validate(const json::Value& instance) const {
  // A new Evaluator for each call gives each validation its own step budget and leaves the
  // compiled schema unmodified.
  Evaluator evaluator(*compiled_);
  return evaluator.valid(compiled_->root, instance, 0);
}

}  // namespace tavrin::capabilities
