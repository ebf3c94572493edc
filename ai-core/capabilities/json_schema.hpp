#pragma once
// A JSON Schema (draft 2020-12) validator for the keywords our own schemas
// use: a root `$id`, `$defs`, `$ref` to a pointer in the same document,
// `type`, `required`, `properties`, `additionalProperties`, `items`, `const`,
// `enum`, `minLength`/`maxLength` (code points), `pattern` (ECMA-262 meaning,
// run on RE2), `minimum`, `maximum`, `minItems`/`maxItems`, `uniqueItems`,
// `oneOf`, `anyOf` and boolean schemas. `format` is asserted for "date-time"
// and "uri"; other formats and unknown keywords are annotations. Nothing is
// ever fetched: a reference outside the document does not compile.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::capabilities {

class JsonSchema {
 public:
  // INVALID_JSON_SCHEMA (500) when a keyword's value is malformed, a pattern
  // does not compile, or a `$ref` does not resolve inside the document.
  static Result<JsonSchema> compile(const json::Value& schema);

  bool validate(const json::Value& instance) const;

  struct Compiled;

 private:
  explicit JsonSchema(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

// An ECMA-262 pattern in RE2 syntax: `\d`, `\w` ASCII, `\s` ECMA's white
// space and line terminators, `.` stopping at line terminators, `\uXXXX`
// (surrogate pairs joined). Nothing when the pattern cannot be carried over.
std::optional<std::string> ecma_pattern_to_re2(std::string_view pattern);

// RFC 3339 date-time, leap seconds only at 23:59:60 UTC.
bool is_rfc3339_date_time(std::string_view text);
// An absolute URI of RFC 3986 (a fragment allowed).
bool is_rfc3986_uri(std::string_view text);

// Number-aware JSON equality of draft 2020-12: 1 equals 1.0; objects as sets.
bool json_schema_equal(const json::Value& a, const json::Value& b);

}  // namespace tavrin::capabilities
