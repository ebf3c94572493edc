#pragma once
// How the capability rules read documents they do not trust: a member of a
// non-object, or an absent one, is null; a list that is not an array is
// empty; a text is a string or else the empty text. Equality is the JSON
// value equality of json::Value (objects as sets, numbers within one kind).
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "ai-core/json/json.hpp"

namespace tavrin::capabilities {

const json::Value& member(const json::Value& value, std::string_view key);
// Present, whatever its value.
bool has_member(const json::Value& value, std::string_view key);
std::span<const json::Value> elements(const json::Value& value);
std::string_view text_of(const json::Value& value);
bool is_text(const json::Value& value, std::string_view text);
// A number written without fraction or exponent, not negative.
std::optional<std::uint64_t> nonnegative_integer(const json::Value& value);

// Some limit of the assertion has the metric "contextTokens".
bool has_context_limit(const json::Value& assertion);

// The texts in set order.
json::Array text_array(const std::set<std::string>& texts);

// Stable order by compact JSON text (bytewise, a proper prefix first).
void sort_by_json_text(json::Array& values);
// Sorted as above, then each value equal to the one kept before it dropped.
void sort_and_dedupe(json::Array& values);

}  // namespace tavrin::capabilities
