/*
 * Gives the capability rules one tolerant way to read JSON and one fixed order for lists. The
 * readers return null, empty or nullopt for a value of the wrong shape, so lookups can be nested
 * without a check at each level. Their references, spans and views point into the caller's
 * document and last no longer than it does.
 */
#include "ai-core/capabilities/json_reading.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::capabilities {

const json::Value& member(const json::Value& value, std::string_view key) {
  // Static because a reference is returned: a local null would be gone before the caller could
  // read it.
  static const json::Value null_value;
  if (!value.is_object()) return null_value;
  const auto* found = value.get_object().if_contains(key);
  return found != nullptr ? *found : null_value;
}

bool has_member(const json::Value& value, std::string_view key) {
  return value.is_object() && value.get_object().contains(key);
}

std::span<const json::Value> elements(const json::Value& value) {
  if (!value.is_array()) return {};
  const auto& array = value.get_array();
  return {array.data(), array.size()};
}

std::string_view text_of(const json::Value& value) {
  return value.is_string() ? std::string_view(value.get_string()) : std::string_view();
}

bool is_text(const json::Value& value, std::string_view text) {
  return value.is_string() && std::string_view(value.get_string()) == text;
}

std::optional<std::uint64_t> nonnegative_integer(const json::Value& value) {
  // A whole number may be held in either integer kind, so both are tried; a double such as 3.0
  // gives nullopt.
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  return std::nullopt;
}

bool has_context_limit(const json::Value& assertion) {
  const auto limits = elements(member(assertion, "limits"));
  return std::any_of(limits.begin(), limits.end(),
                     [](const json::Value& l) { return is_text(member(l, "metric"), "contextTokens"); });
}

json::Array text_array(const std::set<std::string>& texts) {
  json::Array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

void sort_by_json_text(json::Array& values) {
  std::vector<std::pair<std::string, json::Value>> keyed;
  keyed.reserve(values.size());
  // The text is made before emplace_back moves the value, since std::move by itself is just a
  // cast.
  for (auto& value : values) keyed.emplace_back(json::write_compact(value), std::move(value));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  values.clear();
  for (auto& entry : keyed) values.push_back(std::move(entry.second));
}

void sort_and_dedupe(json::Array& values) {
  sort_by_json_text(values);
  json::Array kept;
  for (auto& value : values) {
    // Compares with the last kept value, not its moved-from slot: [2,1,2] sorts to 1,2,2 and
    // leaves 1,2.
    if (kept.empty() || kept.back() != value) kept.push_back(std::move(value));
  }
  values = std::move(kept);
}

}  // namespace tavrin::capabilities
