#include "ai-core/json/json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "ai-core/text.hpp"
#include "ai-core/unicode.hpp"

namespace tavrin::json {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the UTF-8 sequence at p (at most `avail` bytes), or 0 when it is
// not a well-formed sequence (overlong forms, surrogates and values above
// U+10FFFF are refused).
std::size_t utf8_sequence(const unsigned char* p, std::size_t avail) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 2) return 0;
    const unsigned char b1 = p[1];
    if (b0 == 0xE0 && b1 < 0xA0) return 0;
    if (b0 == 0xED && b1 > 0x9F) return 0;
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 2) return 0;
    const unsigned char b1 = p[1];
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 > 0x8F) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- faults

std::string path_text(const ErrorPath& path) {
  if (path.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& segment : path) {
    switch (segment.kind) {
      case PathSegment::Kind::index:
        out += fmt::format("[{}]", segment.index);
        break;
      case PathSegment::Kind::unnamed:
        if (!first) out += '.';
        out += '?';
        break;
      default:
        if (!first) out += '.';
        out += segment.text;
    }
    first = false;
  }
  return out;
}

std::string DecodeFault::diagnostic() const {
  bool names_something = false;
  for (const auto& segment : path)
    if (segment.kind != PathSegment::Kind::unnamed) names_something = true;
  std::string text = fmt::format("{} at line {} column {}", message, line, column);
  return names_something ? path_text(path) + ": " + text : text;
}

// ---------------------------------------------------------------- reader

Cursor::Cursor(std::string_view text, ReadOptions options) : text_(text), options_(options) {}

void Cursor::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

char Cursor::peek() {
  skip_ws();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool Cursor::fail(FaultCategory category, std::string_view message, bool with_path) {
  if (failed_) return false;
  failed_ = true;
  fault_.category = category;
  fault_.message = std::string(message);
  if (with_path) fault_.path = path_;
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  fault_.line = line;
  fault_.column = column;
  return false;
}

bool Cursor::fail_syntax(std::string_view message) { return fail(FaultCategory::syntax, message); }
bool Cursor::fail_eof(std::string_view message) { return fail(FaultCategory::eof, message); }
bool Cursor::fail_data(std::string_view message) { return fail(FaultCategory::data, message); }

bool Cursor::fail_type(std::string_view expected) {
  const char c = peek();
  if (pos_ >= text_.size()) return fail_eof("EOF while parsing a value");
  std::string found;
  switch (c) {
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      found = "string";
      break;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!read_bool(b)) return false;
      found = "boolean";
      break;
    }
    case 'n':
      if (!read_literal("null")) return false;
      found = "null";
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      if (c == '-' || is_ascii_digit(c)) {
        Number n;
        if (!read_number(n)) return false;
        found = n.kind == Number::Kind::floating ? "floating point" : "integer";
        break;
      }
      return fail_syntax("expected value");
  }
  return fail_data(fmt::format("invalid type: {}, expected {}", found, expected));
}

bool Cursor::read_string(std::string& out) {
  out.clear();
  if (peek() != '"') return fail_type("a string");
  ++pos_;
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t size = text_.size();
  while (true) {
    std::size_t run = pos_;
    while (run < size) {
      const unsigned char c = data[run];
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= size) return fail_eof("EOF while parsing a string");
    const unsigned char c = data[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail_syntax("control character while parsing a string");
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(data + pos_, size - pos_);
      if (n == 0) return fail_syntax("invalid unicode code point");
      out.append(text_.data() + pos_, n);
      pos_ += n;
      continue;
    }
    // An escape.
    ++pos_;
    if (pos_ >= size) return fail_eof("EOF while parsing a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto read_hex4 = [&](std::uint32_t& v) {
          if (pos_ + 4 > size) {
            pos_ = size;
            return fail_eof("EOF while parsing a string");
          }
          v = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = ascii_hex_value(text_[pos_ + i]);
            if (h < 0) return fail_syntax("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          pos_ += 4;
          return true;
        };
        std::uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_syntax("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > size) {
            pos_ = size;
            return fail_eof("EOF while parsing a string");
          }
          if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return fail_syntax("lone leading surrogate in hex escape");
          pos_ += 2;
          std::uint32_t low = 0;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_syntax("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return fail_syntax("invalid escape");
    }
  }
}

bool Cursor::read_number(Number& out) {
  peek();
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  bool negative = false;
  if (pos_ < size && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= size) return fail_eof("EOF while parsing a value");
  if (!is_ascii_digit(text_[pos_])) return fail_syntax("invalid number");
  const std::size_t int_start = pos_;
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < size && is_ascii_digit(text_[pos_])) return fail_syntax("invalid number");
  } else {
    while (pos_ < size && is_ascii_digit(text_[pos_])) ++pos_;
  }
  const std::size_t int_end = pos_;
  bool integral = true;
  if (pos_ < size && text_[pos_] == '.') {
    integral = false;
    ++pos_;
    if (pos_ >= size) return fail_eof("EOF while parsing a value");
    if (!is_ascii_digit(text_[pos_])) return fail_syntax("invalid number");
    while (pos_ < size && is_ascii_digit(text_[pos_])) ++pos_;
  }
  std::int64_t exponent = 0;
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integral = false;
    ++pos_;
    bool exp_negative = false;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) {
      exp_negative = text_[pos_] == '-';
      ++pos_;
    }
    if (pos_ >= size) return fail_eof("EOF while parsing a value");
    if (!is_ascii_digit(text_[pos_])) return fail_syntax("invalid number");
    while (pos_ < size && is_ascii_digit(text_[pos_])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (integral) {
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(text_.data() + int_start, text_.data() + int_end, magnitude);
    if (ec == std::errc()) {
      if (!negative) {
        out = {Number::Kind::unsigned_integer, magnitude, 0, 0};
        return true;
      }
      if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
        const std::int64_t v =
            magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(magnitude);
        out = {Number::Kind::signed_integer, 0, v, 0};
        return true;
      }
    }
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // Decide between overflow (a fault) and underflow (zero) by magnitude.
    std::size_t lead = int_start;
    while (lead < int_end && text_[lead] == '0') ++lead;
    std::int64_t magnitude_exponent = static_cast<std::int64_t>(int_end - lead) + exponent;
    if (lead == int_end) {
      // Integer part is zero: count the zeros after the point.
      std::size_t f = int_end + 1;
      std::int64_t zeros = 0;
      while (f < text_.size() && text_[f] == '0') {
        ++zeros;
        ++f;
      }
      magnitude_exponent = exponent - zeros;
    }
    if (magnitude_exponent > 0) return fail_syntax("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || !std::isfinite(d)) {
    return fail_syntax("number out of range");
  }
  out = {Number::Kind::floating, 0, 0, d};
  return true;
}

bool Cursor::read_literal(std::string_view word) {
  peek();
  for (char expected : word) {
    if (pos_ >= text_.size()) return fail_eof("EOF while parsing a value");
    if (text_[pos_] != expected) return fail_syntax("expected ident");
    ++pos_;
  }
  return true;
}

bool Cursor::read_bool(bool& out) {
  const char c = peek();
  if (c == 't') {
    out = true;
    return read_literal("true");
  }
  if (c == 'f') {
    out = false;
    return read_literal("false");
  }
  return fail_type("a boolean");
}

bool Cursor::begin_object() {
  if (peek() != '{') return fail_type("a map");
  if (depth_ > options_.max_container_depth) return fail_syntax("recursion limit exceeded");
  ++pos_;
  ++depth_;
  return true;
}

bool Cursor::begin_array() {
  if (peek() != '[') return fail_type("a sequence");
  if (depth_ > options_.max_container_depth) return fail_syntax("recursion limit exceeded");
  ++pos_;
  ++depth_;
  return true;
}

int Cursor::next_member(std::string& key, bool first) {
  char c = peek();
  if (pos_ >= text_.size()) return (fail_eof("EOF while parsing an object"), -1);
  auto unnamed_fault = [&](std::string_view message) {
    push_unnamed();
    fail_syntax(message);
    pop();
    return -1;
  };
  if (c == '}') {
    ++pos_;
    --depth_;
    return 0;
  }
  if (!first) {
    if (c != ',') return unnamed_fault("expected `,` or `}`");
    ++pos_;
    c = peek();
    if (pos_ >= text_.size()) return (fail_eof("EOF while parsing an object"), -1);
    if (c == '}') return unnamed_fault("trailing comma");
  }
  if (c != '"') return unnamed_fault("key must be a string");
  push_unnamed();
  const bool ok = read_string(key);
  pop();
  if (!ok) return -1;
  // The colon.
  c = peek();
  if (pos_ >= text_.size()) return (fail_eof("EOF while parsing an object"), -1);
  if (c != ':') return unnamed_fault("expected `:`");
  ++pos_;
  return 1;
}

int Cursor::next_element(bool first) {
  const char c = peek();
  if (pos_ >= text_.size()) return (fail_eof("EOF while parsing a list"), -1);
  if (c == ']') {
    ++pos_;
    --depth_;
    return 0;
  }
  if (first) return 1;
  if (c != ',') return (fail_syntax("expected `,` or `]`"), -1);
  ++pos_;
  if (peek() == ']') return (fail_syntax("trailing comma"), -1);
  if (pos_ >= text_.size()) return (fail_eof("EOF while parsing a list"), -1);
  return 1;
}

bool Cursor::expect_end() {
  skip_ws();
  if (pos_ < text_.size()) return fail(FaultCategory::syntax, "trailing characters", false);
  return true;
}

bool Cursor::scalar_depth_ok() {
  if (depth_ > options_.max_scalar_depth) return fail_syntax("recursion limit exceeded");
  return true;
}

bool Cursor::read_value(Value& out) { return read_value_at(out); }

bool Cursor::read_value_at(Value& out) {
  const char c = peek();
  if (pos_ >= text_.size()) return fail_eof("EOF while parsing a value");
  switch (c) {
    case '{': {
      if (!begin_object()) return false;
      Object object;
      std::string key;
      for (bool first = true;; first = false) {
        const int r = next_member(key, first);
        if (r < 0) return false;
        if (r == 0) break;
        if (options_.refuse_duplicate_keys && object.contains(key))
          return fail_syntax("duplicate key");
        Value member;
        if (!read_value_at(member)) return false;
        object[key] = std::move(member);
      }
      out = std::move(object);
      return true;
    }
    case '[': {
      if (!begin_array()) return false;
      Array array;
      for (bool first = true;; first = false) {
        const int r = next_element(first);
        if (r < 0) return false;
        if (r == 0) break;
        Value element;
        if (!read_value_at(element)) return false;
        array.push_back(std::move(element));
      }
      out = std::move(array);
      return true;
    }
    case '"': {
      if (!scalar_depth_ok()) return false;
      std::string s;
      if (!read_string(s)) return false;
      out = boost::json::string(s);
      return true;
    }
    case 't':
    case 'f': {
      if (!scalar_depth_ok()) return false;
      bool b = false;
      if (!read_bool(b)) return false;
      out = b;
      return true;
    }
    case 'n':
      if (!scalar_depth_ok()) return false;
      if (!read_literal("null")) return false;
      out = nullptr;
      return true;
    default:
      if (c == '-' || is_ascii_digit(c)) {
        if (!scalar_depth_ok()) return false;
        Number n;
        if (!read_number(n)) return false;
        switch (n.kind) {
          case Number::Kind::unsigned_integer: out = n.u; break;
          case Number::Kind::signed_integer: out = n.i; break;
          case Number::Kind::floating: out = n.d; break;
        }
        return true;
      }
      return fail_syntax("expected value");
  }
}

bool Cursor::skip_value() {
  if (options_.unbounded_skips) return skip_container();
  Value discarded;
  return read_value_at(discarded);
}

// One value of any depth, checked but not built: only the kinds of the
// containers still open are kept, so depth costs no stack.
bool Cursor::skip_container() {
  std::vector<bool> open;  // true for an object
  std::string scratch;
  bool first = false;
  while (true) {
    const char c = peek();
    if (pos_ < text_.size() && (c == '{' || c == '[')) {
      ++pos_;
      ++depth_;
      open.push_back(c == '{');
      first = true;
    } else {
      bool ok = false;
      if (pos_ >= text_.size()) {
        ok = fail_eof("EOF while parsing a value");
      } else if (c == '"') {
        ok = read_string(scratch);
      } else if (c == 't' || c == 'f') {
        bool b = false;
        ok = read_bool(b);
      } else if (c == 'n') {
        ok = read_literal("null");
      } else if (c == '-' || is_ascii_digit(c)) {
        Number n;
        ok = read_number(n);
      } else {
        ok = fail_syntax("expected value");
      }
      if (!ok) return false;
      if (open.empty()) return true;
      first = false;
    }
    while (true) {
      const int r = open.back() ? next_member(scratch, first) : next_element(first);
      if (r < 0) return false;
      if (r > 0) break;
      open.pop_back();
      if (open.empty()) return true;
      first = false;
    }
  }
}

std::expected<Value, DecodeFault> parse_value(std::string_view text) {
  Cursor cursor(text);
  Value value;
  if (!cursor.read_value(value) || !cursor.expect_end()) return std::unexpected(cursor.take_fault());
  return value;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence(p + i, bytes.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Result<Value> parse_strict_json(std::string_view bytes, std::size_t limit) {
  const ApiError invalid{"INVALID_CAPABILITY_JSON", 400};
  if (bytes.size() > limit || !is_valid_utf8(bytes)) return std::unexpected(invalid);
  Cursor cursor(bytes, ReadOptions{64, 64, true});
  Value value;
  if (!cursor.read_value(value) || !cursor.expect_end()) return std::unexpected(invalid);
  return value;
}

// ---------------------------------------------------------------- writers

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int k = exponent - (length - 1);  // value = digits * 10^k
  const int kk = exponent + 1;            // 10^(kk-1) <= value < 10^kk
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += fmt::format("e{}", kk - 1);
  }
}

namespace {

void append_scalar(std::string& out, const Value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", value.get_int64()); break;
    case boost::json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", value.get_uint64()); break;
    case boost::json::kind::double_: append_double(out, value.get_double()); break;
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      append_string(out, std::string_view(s.data(), s.size()));
      break;
    }
    default: break;
  }
}

}  // namespace

void append_pretty(std::string& out, const Value& value, std::size_t depth) {
  auto indent = [&](std::size_t level) { out.append(level * 2, ' '); };
  if (value.is_object()) {
    const auto& object = value.get_object();
    if (object.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& member : object) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      append_string(out, std::string_view(member.key().data(), member.key().size()));
      out += ": ";
      append_pretty(out, member.value(), depth + 1);
    }
    out += '\n';
    indent(depth);
    out += '}';
  } else if (value.is_array()) {
    const auto& array = value.get_array();
    if (array.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& element : array) {
      if (!first) out += ",\n";
      first = false;
      indent(depth + 1);
      append_pretty(out, element, depth + 1);
    }
    out += '\n';
    indent(depth);
    out += ']';
  } else {
    append_scalar(out, value);
  }
}

void append_compact(std::string& out, const Value& value) {
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& member : value.get_object()) {
      if (!first) out.push_back(',');
      first = false;
      append_string(out, std::string_view(member.key().data(), member.key().size()));
      out.push_back(':');
      append_compact(out, member.value());
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value.get_array()) {
      if (!first) out.push_back(',');
      first = false;
      append_compact(out, element);
    }
    out.push_back(']');
  } else {
    append_scalar(out, value);
  }
}

std::string write_compact(const Value& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

const Value* member(const Value& value, std::string_view key) {
  const Object* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

const Value* member(const Object& object, std::string_view key) { return object.if_contains(key); }

const Value& member_or_null(const Value& value, std::string_view key) {
  static const Value null_value;
  const Value* found = member(value, key);
  return found ? *found : null_value;
}

const Value& member_or_null(const Object& object, std::string_view key) {
  static const Value null_value;
  const Value* found = object.if_contains(key);
  return found ? *found : null_value;
}

bool is_text(const Value& value, std::string_view text) {
  return value.is_string() && std::string_view(value.get_string()) == text;
}

bool is_text(const Value* value, std::string_view text) { return value && is_text(*value, text); }

std::optional<std::string_view> text_of(const Value& value) {
  if (!value.is_string()) return std::nullopt;
  return std::string_view(value.get_string());
}

std::optional<std::string_view> text_of(const Value* value) { return value ? text_of(*value) : std::nullopt; }

std::optional<std::string_view> text_member(const Value& value, std::string_view key) {
  return text_of(member(value, key));
}

std::optional<std::string_view> text_member(const Object& object, std::string_view key) {
  return text_of(object.if_contains(key));
}

std::optional<std::uint64_t> non_negative_integer(const Value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  return std::nullopt;
}

Value text_or_null(std::optional<std::string_view> text) {
  return text ? Value(boost::json::string(*text)) : Value(nullptr);
}

}  // namespace tavrin::json
