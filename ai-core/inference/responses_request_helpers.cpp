/*
 * Yes-or-no decisions and one range check for the members of a Responses request, all without
 * shared state. The larger part decides whether a function schema fits strict mode:
 * strict_mode_takes checks the root, then strict_schema, strict_keyword and strict_schemas call
 * each other down the tree with a growing depth. strict_schema first checks each keyword's value
 * and only then calls strict_object, which reads those values without testing their kinds again.
 */
#include "ai-core/inference/responses_request_helpers.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "ai-core/text.hpp"

namespace tavrin {

namespace {

constexpr std::array<std::string_view, 7> schema_types{"string", "number",  "integer", "boolean",
                                                       "object", "array", "null"};
constexpr std::array<std::string_view, 9> string_formats{"date-time", "time", "date", "duration", "email",
                                                         "hostname",  "ipv4", "ipv6", "uuid"};
constexpr std::array<std::string_view, 5> number_bounds{"minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum",
                                                        "multipleOf"};
// As deep as the strict JSON reader lets a body nest.
constexpr unsigned schema_depth_limit = 64;

// A string, one of `words`.
bool is_text_among(std::span<const std::string_view> words, const json::Value& value) {
  const auto text = json::text_of(value);
  return text && is_one_of(*text, words);
}

// Declared ahead because the walk is recursive: strict_schemas and strict_keyword call it, and it
// calls strict_keyword.
bool strict_schema(const json::Value& schema, unsigned depth);

// Takes the values of an object or the elements of an array, each one level deeper. An empty
// object passes, so `"properties":{}` is fine, while an empty array fails, so `"anyOf":[]` is not.
bool strict_schemas(const json::Value& value, unsigned depth) {
  if (const json::Object* named = value.if_object())
    return std::all_of(named->begin(), named->end(),
                       [&](const auto& m) { return strict_schema(m.value(), depth + 1); });
  const json::Array* list = value.if_array();
  return list && !list->empty() &&
         std::all_of(list->begin(), list->end(), [&](const json::Value& v) { return strict_schema(v, depth + 1); });
}

bool strict_type(const json::Value& type) {
  if (type.is_string()) return is_text_among(schema_types, type);
  const json::Array* list = type.if_array();
  return list && !list->empty() &&
         std::all_of(list->begin(), list->end(), [](const json::Value& v) { return is_text_among(schema_types, v); });
}

// A list that includes "object" counts too, so `["object","null"]` must meet the rules of
// strict_object as well.
bool names_object(const json::Value& type) {
  if (json::is_text(type, "object")) return true;
  const json::Array* list = type.if_array();
  return list && std::any_of(list->begin(), list->end(), [](const json::Value& v) { return json::is_text(v, "object"); });
}

// A keyword passes only if it is named here and its value has the right shape; an unnamed one such
// as "oneOf" falls through to false and refuses the whole schema.
bool strict_keyword(std::string_view key, const json::Value& value, unsigned depth) {
  if (key == "type") return strict_type(value);
  // strict_schemas accepts arrays as well, so the kind is pinned here, and likewise for "anyOf"
  // below.
  if (key == "properties" || key == "$defs") return value.is_object() && strict_schemas(value, depth);
  if (key == "anyOf") return value.is_array() && strict_schemas(value, depth);
  if (key == "items") return strict_schema(value, depth + 1);
  if (key == "required") {
    const json::Array* names = value.if_array();
    return names && std::all_of(names->begin(), names->end(), [](const json::Value& v) { return v.is_string(); });
  }
  if (key == "additionalProperties") return value.is_bool() && !value.get_bool();
  if (key == "enum") return value.is_array();
  if (key == "const") return true;
  // Only the leading "#" is tested; whether the target exists is not looked up.
  if (key == "$ref") return value.is_string() && value.get_string().starts_with("#");
  if (key == "description" || key == "title" || key == "pattern" || key == "$schema") return value.is_string();
  if (key == "format") return is_text_among(string_formats, value);
  if (is_one_of(key, number_bounds)) return value.is_number();
  if (key == "minItems" || key == "maxItems") return json::non_negative_integer(value).has_value();
  return false;
}

// An object is closed, and requires what it lists and nothing else.
bool strict_object(const json::Object& schema) {
  // Presence is enough, because strict_keyword has already refused any value but false.
  if (!schema.contains("additionalProperties")) return false;
  const json::Value* properties = schema.if_contains("properties");
  const json::Value* required = schema.if_contains("required");
  const std::size_t listed = properties ? properties->get_object().size() : 0;
  const std::size_t asked = required ? required->get_array().size() : 0;
  // Equal counts plus the search below make the two lists match. For properties a and b,
  // `["a","a"]` passes the count but b is not found; `["a","b","c"]` fails the count.
  if (asked != listed) return false;
  // `required` may be absent at this point, so leaving here keeps the next line from following a
  // null pointer.
  if (listed == 0) return true;
  const json::Array& names = required->get_array();
  return std::all_of(properties->get_object().begin(), properties->get_object().end(), [&](const auto& m) {
    return std::find(names.begin(), names.end(), json::Value(m.key())) != names.end();
  });
}

bool strict_schema(const json::Value& schema, unsigned depth) {
  const json::Object* object = schema.if_object();
  // The root has depth 0, so a schema at depth 64 still passes and one at 65 is refused.
  if (!object || depth > schema_depth_limit) return false;
  for (const auto& m : *object)
    if (!strict_keyword(m.key(), m.value(), depth)) return false;
  const json::Value* type = object->if_contains("type");
  // Must follow the keyword loop, which proves that "properties" is an object and "required" an
  // array. A schema with "properties" but no "type" is held to the same rules.
  if ((type && names_object(*type)) || object->contains("properties")) return strict_object(*object);
  return true;
}

}  // namespace

bool unsupported_reasoning_context(const json::Value& context) {
  if (context.is_null()) return false;
  return !context.is_string() || (context.get_string() != "auto" && context.get_string() != "current_turn");
}

Result<std::uint64_t> check_context_window(const json::Value& window) {
  // An integer may be held as unsigned or signed, so both kinds are read; a floating 4096.0 is
  // neither and is refused.
  std::uint64_t value = 0;
  if (window.is_uint64())
    value = window.get_uint64();
  else if (window.is_int64() && window.get_int64() >= 0)
    value = static_cast<std::uint64_t>(window.get_int64());
  else
    return std::unexpected(api_error_bad_request("INVALID_CONTEXT_WINDOW"));
  if (value < context_window_minimum || value > context_window_maximum)
    return std::unexpected(api_error_bad_request("INVALID_CONTEXT_WINDOW"));
  return value;
}

bool takes_more_tool_calls(const json::Value& message) {
  const json::Object* object = message.if_object();
  if (!object) return false;
  const json::Value* role = object->if_contains("role");
  const json::Value* calls = object->if_contains("tool_calls");
  // The test is on presence, so even a null `reasoning_content` keeps further calls from joining.
  return role && role->is_string() && role->get_string() == "assistant" && calls && calls->is_array() &&
         !object->contains("reasoning_content");
}

bool unsupported_image_detail(const json::Value& detail) {
  return !detail.is_string() || detail.get_string() != "auto";
}

bool strict_mode_takes(const json::Value& parameters) {
  // The root is one object, never a choice of schemas.
  const json::Value* type = json::member(parameters, "type");
  // The root's type must be the plain text "object": a list such as `["object","null"]`, which
  // nested schemas may use, fails here, as does a root "anyOf".
  return json::is_text(type, "object") && !json::member(parameters, "anyOf") && strict_schema(parameters, 0);
}

}  // namespace tavrin
