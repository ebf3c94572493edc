/*
 * Rules over JSON items and messages that callers hand in, with no state kept between calls. A
 * broken rule comes back as a 400 error, while the search, hash and placement functions answer
 * with a plain value. reasoning_state_precedes rests on messages_prefix_hash: it finds the item
 * where the sealed run starts, then hashes the messages counted up to there. sort_by_stream_order
 * is the one function here that changes its argument.
 */
#include "ai-core/inference/responses_item_rules.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "ai-core/tokens.hpp"

namespace tavrin {

namespace {

// Counted in bytes: an id of 128 bytes passes check_tool_call_sequence and one of 129 is refused.
constexpr std::size_t call_id_limit = 128;

using json::member;

using json::is_text;

}  // namespace

Result<void> check_allowed_keys(const json::Value& value, std::initializer_list<std::string_view> allowed) {
  const json::Object* object = value.if_object();
  if (!object) return std::unexpected(api_error_bad_request("INVALID_REQUEST"));
  // Stops at the first unknown key, so the error names one member even when several are unknown.
  for (const auto& entry : *object)
    if (std::find(allowed.begin(), allowed.end(), std::string_view(entry.key())) == allowed.end())
      return std::unexpected(api_error_bad_param("UNSUPPORTED_PARAMETER", std::string(entry.key())));
  return {};
}

Result<std::string> require_json_string(const json::Value& value) {
  if (!value.is_string()) return std::unexpected(api_error_bad_request("INVALID_INPUT"));
  return std::string(value.get_string());
}

std::optional<std::size_t> find_last_user_message(std::span<const json::Value> items) {
  // The test reads i before the decrement, so index 0 is still visited and the unsigned counter
  // ends the loop without wrapping into an index. An empty span goes straight to nullopt.
  for (std::size_t i = items.size(); i-- > 0;)
    if (is_text(member(items[i], "role"), "user")) return i;
  return std::nullopt;
}

std::string messages_prefix_hash(std::span<const json::Value> messages, std::size_t count) {
  std::string text = "[";
  // A count beyond the list is clamped to its length, and a count of 0 hashes "[]". Callers that
  // must tell a short list from a full one have to compare the sizes themselves.
  for (std::size_t i = 0; i < std::min(count, messages.size()); ++i) {
    if (i > 0) text.push_back(',');
    json::append_compact(text, messages[i]);
  }
  text.push_back(']');
  return sha256_hex(text);
}

Result<void> check_tool_call_sequence(std::span<const json::Value> messages) {
  // `declared` keeps each id for the whole list, so an id can't be used again even after its
  // answer; `pending` holds just the ids still waiting for one.
  std::set<std::string, std::less<>> declared;
  std::set<std::string, std::less<>> pending;
  for (const json::Value& message : messages) {
    if (is_text(member(message, "role"), "tool")) {
      const json::Value* answered = member(message, "tool_call_id");
      if (!answered || !answered->is_string()) return std::unexpected(api_error_bad_request("INVALID_INPUT"));
      const auto found = pending.find(std::string_view(answered->get_string()));
      // Reached by an id that was never announced and by a second answer to the same call, since
      // the first answer erased it.
      if (found == pending.end()) return std::unexpected(api_error_bad_request("INVALID_TOOL_SEQUENCE"));
      pending.erase(found);
      continue;
    }
    // Calls a and b, a tool message for a, then a user message: b is still pending, so the list is
    // refused here.
    if (!pending.empty()) return std::unexpected(api_error_bad_request("MISSING_TOOL_OUTPUT"));
    const json::Value* calls = member(message, "tool_calls");
    if (!calls || !calls->is_array()) continue;
    for (const json::Value& call : calls->get_array()) {
      const json::Value* id = member(call, "id");
      if (!id || !id->is_string()) return std::unexpected(api_error_bad_request("INVALID_INPUT"));
      const std::string_view text = id->get_string();
      if (text.empty() || text.size() > call_id_limit || declared.contains(text))
        return std::unexpected(api_error_bad_request("INVALID_TOOL_SEQUENCE"));
      declared.emplace(text);
      pending.emplace(text);
    }
  }
  if (!pending.empty()) return std::unexpected(api_error_bad_request("MISSING_TOOL_OUTPUT"));
  return {};
}

bool reasoning_state_precedes(std::span<const json::Value> items, std::size_t position, const json::Value& state,
                              std::span<const std::optional<std::size_t>> message_counts,
                              std::span<const json::Value> messages) {
  const json::Value* state_items = member(state, "items");
  if (!state_items || !state_items->is_array() || position > items.size()) return false;
  const json::Array& sealed = state_items->get_array();
  const std::size_t n = sealed.size();
  // Without this test the unsigned subtraction below would wrap. With position 5 and 2 sealed
  // items, first is 3 and items 3 and 4 are compared.
  if (position < n) return false;
  const std::size_t first = position - n;
  for (std::size_t k = 0; k < n; ++k)
    if (!(items[first + k] == sealed[k])) return false;
  if (first >= message_counts.size() || !message_counts[first]) return false;
  const json::Value* prefix = member(state, "prefix");
  // The size test must come before the hash: messages_prefix_hash clamps its count, so a count
  // past the end would otherwise hash as if it were the full list.
  return prefix && prefix->is_string() && *message_counts[first] <= messages.size() &&
         prefix->get_string() == messages_prefix_hash(messages, *message_counts[first]);
}

void sort_by_stream_order(json::Array& items, const json::Array& order) {
  const auto key = [&order](const json::Value& item) {
    const json::Value* id = member(item, "id");
    // An item without an id is looked up as null; whatever is not found gets order.size() as its
    // key and sorts to the end.
    const json::Value id_or_null = id ? *id : json::Value();
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), id_or_null) - order.begin());
  };
  std::vector<std::pair<std::size_t, json::Value>> keyed;
  keyed.reserve(items.size());
  // std::move is only a cast here, and key returns its number before emplace_back builds the pair,
  // so the id is read while the item is still whole.
  for (json::Value& item : items) keyed.emplace_back(key(item), std::move(item));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = std::move(keyed[i].second);
}

}  // namespace tavrin
