#pragma once
// The one JSON reader and the one pair of writers of the system.
//
// Values are Boost.JSON trees (objects keep insertion order). The reader is a
// pull cursor: records decode straight from it, generic values are built from
// it, and every fault is classified as syntax, end of input or data, with the
// path of the member being read.
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/api_error.hpp"

namespace tavrin::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// ---------------------------------------------------------------- faults

enum class FaultCategory { syntax, eof, data };

struct PathSegment {
  enum class Kind { key, index, word, unnamed };
  Kind kind = Kind::key;
  std::string text;
  std::size_t index = 0;
};

using ErrorPath = std::vector<PathSegment>;

// "settings.port", "allowed_hosts[2]", "?" for an unnamed position; "." when empty.
std::string path_text(const ErrorPath& path);

struct DecodeFault {
  ErrorPath path;
  FaultCategory category = FaultCategory::syntax;
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // The path (when it names something), ": ", the message with line and column.
  std::string diagnostic() const;
};

// ---------------------------------------------------------------- reader

struct ReadOptions {
  // Deepest depth (0 for the top) at which an array or object may open.
  std::size_t max_container_depth = 126;
  // Deepest depth at which a scalar may stand.
  std::size_t max_scalar_depth = std::numeric_limits<std::size_t>::max();
  // Strict documents refuse a repeated key; otherwise the first position and
  // the last value are kept.
  bool refuse_duplicate_keys = false;
  // Values skipped under undeclared keys of records are read at any depth
  // (checked, never built).
  bool unbounded_skips = false;
};

struct Number {
  enum class Kind { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

class Cursor {
 public:
  explicit Cursor(std::string_view text, ReadOptions options = {});

  // Skips whitespace and returns the next byte, or '\0' at the end.
  char peek();
  bool at_end() { return peek() == '\0' && pos_ >= text_.size(); }
  // Where the next byte is read from.
  std::size_t offset() const { return pos_; }

  bool read_string(std::string& out);
  bool read_number(Number& out);
  bool read_literal(std::string_view word);  // "true", "false", "null"
  bool read_bool(bool& out);
  bool read_value(Value& out);
  bool skip_value();

  // Containers. begin_* consume the opening bracket and count the depth.
  bool begin_object();
  bool begin_array();
  // 1: a member follows (its key read and ':' consumed), 0: the object closed,
  // -1: a fault. `first` is true for the first call after begin_object.
  int next_member(std::string& key, bool first);
  // 1: an element follows, 0: the array closed, -1: a fault.
  int next_element(bool first);

  // After the value: only whitespace may follow.
  bool expect_end();

  // Faults; each returns false so callers can `return fail_...`.
  bool fail_syntax(std::string_view message);
  bool fail_eof(std::string_view message);
  bool fail_data(std::string_view message);
  // A wrong JSON type where `expected` was wanted: scalars are read first, so a
  // malformed one is a syntax fault, as a reader that names what it found must.
  bool fail_type(std::string_view expected);

  // Path of the member being read.
  void push_key(std::string key) { path_.push_back({PathSegment::Kind::key, std::move(key), 0}); }
  void push_index(std::size_t i) { path_.push_back({PathSegment::Kind::index, {}, i}); }
  void push_word(std::string word) { path_.push_back({PathSegment::Kind::word, std::move(word), 0}); }
  void push_unnamed() { path_.push_back({PathSegment::Kind::unnamed, {}, 0}); }
  void pop() { path_.pop_back(); }

  bool failed() const { return failed_; }
  const DecodeFault& fault() const { return fault_; }
  DecodeFault take_fault() { return std::move(fault_); }

 private:
  bool fail(FaultCategory category, std::string_view message, bool with_path = true);
  bool scalar_depth_ok();
  bool read_value_at(Value& out);
  bool skip_container();
  void skip_ws();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  ReadOptions options_;
  ErrorPath path_;
  bool failed_ = false;
  DecodeFault fault_;
};

// Reads one generic value with the body rules (repeated keys: first position,
// last value; at most 127 open containers; only whitespace after it).
std::expected<Value, DecodeFault> parse_value(std::string_view text);

// The strict reader: size limit, UTF-8 throughout, no repeated key, depth 64,
// nothing but whitespace after the document. Every fault is the same code.
Result<Value> parse_strict_json(std::string_view bytes, std::size_t limit);

bool is_valid_utf8(std::string_view bytes);

// ---------------------------------------------------------------- value access

// The member named `key`, or null when there is none or `value` is no object.
const Value* member(const Value& value, std::string_view key);
const Value* member(const Object& object, std::string_view key);
// The same, with null in place of a member that is not there.
const Value& member_or_null(const Value& value, std::string_view key);
const Value& member_or_null(const Object& object, std::string_view key);

// A string equal to `text`; a null pointer is none.
bool is_text(const Value& value, std::string_view text);
bool is_text(const Value* value, std::string_view text);
// The text of a string; nothing for any other value, or a null pointer.
std::optional<std::string_view> text_of(const Value& value);
std::optional<std::string_view> text_of(const Value* value);
// The text of the member named `key` when it is a string; nothing otherwise.
std::optional<std::string_view> text_member(const Value& value, std::string_view key);
std::optional<std::string_view> text_member(const Object& object, std::string_view key);

// An integer of zero or more; a floating number never counts, even 100.0.
// Values built in code may hold one as int64.
std::optional<std::uint64_t> non_negative_integer(const Value& value);

// ---------------------------------------------------------------- writers

// A text, or null when there is none.
Value text_or_null(std::optional<std::string_view> text);

// No whitespace at all.
std::string write_compact(const Value& value);
// Two spaces a level, one member or element a line, ": " after keys, {} and []
// when empty, no line feed at the end.
std::string write_pretty(const Value& value);

void append_compact(std::string& out, const Value& value);
// The pretty text of `value` as it stands `depth` levels deep: its inner
// lines indented one level more, its closing bracket at `depth`.
void append_pretty(std::string& out, const Value& value, std::size_t depth);
void append_string(std::string& out, std::string_view text);
// The system's number form for a double: shortest round trip, "1.0" for
// whole values, exponent form outside 1e-5 .. 1e16. Non-finite is null.
void append_double(std::string& out, double value);

}  // namespace tavrin::json
