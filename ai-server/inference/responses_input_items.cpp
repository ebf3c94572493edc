/*
 * Rewrites the input of a Responses request as a list of chat messages. One translation object
 * walks the items in order and appends to a shared message list. Not every item adds a message: a
 * function call may join the assistant message before it, and a reasoning item may replace
 * messages already written or take in the items that follow it. For this the walk notes how many
 * messages stood before each item it translates. The first failure ends the translation, and the
 * item's position is added to the error on its way out.
 */
#include "ai-server/inference/responses_input_items.hpp"

#include <optional>
#include <vector>

#include "ai-core/files/input_files.hpp"
#include "ai-core/inference/request.hpp"
#include "ai-core/inference/responses_item_rules.hpp"
#include "ai-core/inference/responses_request_helpers.hpp"
#include "ai-server/files/input_files.hpp"
#include "ai-server/inference/reasoning_state.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

namespace {

const json::Value null_value;

using json::member_or_null;

std::unexpected<ApiError> refuse_item(std::string_view code) { return std::unexpected(api_error_bad_request(code)); }

std::unexpected<ApiError> refuse_member(std::string_view code, std::string_view key) {
  return std::unexpected(api_error_bad_param(code, std::string(key)));
}


// The text of the member `key`, a failure naming it.
Result<std::string> member_text(const json::Object& object, std::string_view key) {
  // An absent member is read as null, so both take the same path.
  auto text = require_json_string(member_or_null(object, key));
  if (!text) return std::unexpected(api_error_within(std::move(text.error()), key));
  return text;
}

// Null is not an empty array, so a member that must be `[]` cannot simply be left out.
bool is_empty_array(const json::Value& value) { return value.is_array() && value.get_array().empty(); }

// The items, and the parts of their content, without null members: absent,
// as the OpenAI API takes them ("parsed_arguments": null of a client's own
// helper, sent back with the item).
json::Array without_null_items(const json::Array& items) {
  json::Array cleaned;
  cleaned.reserve(items.size());
  for (const json::Value& item : items) {
    const json::Object* object = item.if_object();
    if (!object) {
      // Kept although it is no object, so that indexes still match the client's list and an error
      // names the right item.
      cleaned.push_back(item);
      continue;
    }
    json::Object fields = without_null_members(*object, {});
    if (json::Value* content = fields.if_contains("content"); content && content->is_array())
      for (json::Value& part : content->get_array())
        if (const json::Object* members = part.if_object()) part = without_null_members(*members, {});
    cleaned.push_back(std::move(fields));
  }
  return cleaned;
}

// The state of one translation. It keeps references and a view, so the caller's arguments must
// outlive it, and `run` moves the messages out, so an object serves one call.
class ItemTranslation {
 public:
  ItemTranslation(const Auth& auth, std::string_view fingerprint, const ReasoningStateKey& key, const AppState& state)
      : auth_(auth), fingerprint_(fingerprint), key_(key), state_(state) {}

  Result<json::Array> run(const json::Object& body) {
    // Instructions come first in the list: with them the first item starts at message 1, without
    // them at message 0.
    if (const json::Value& instructions = member_or_null(body, "instructions"); !instructions.is_null()) {
      auto text = member_text(body, "instructions");
      if (!text) return std::unexpected(text.error());
      messages_.push_back(json::Object{{"role", "system"}, {"content", std::move(*text)}});
    }
    const json::Value& input = member_or_null(body, "input");
    // Declared out here because `items_` points into it for the whole walk.
    json::Array single;
    const json::Array* items = nullptr;
    if (input.is_string()) {
      // Plain text becomes one item without a type, which `translate_item` reads as a message.
      single.push_back(json::Object{{"role", "user"}, {"content", input}});
      items = &single;
    } else if (input.is_array() && !input.get_array().empty() &&
               input.get_array().size() <= responses_input_item_limit) {
      // The size limit is tested on the client's array before this copy is made. The copy is a
      // member, as the walk and the comparisons of sealed items read from it.
      cleaned_ = without_null_items(input.get_array());
      items = &cleaned_;
    } else {
      return refuse_member("INVALID_INPUT", "input");
    }
    items_ = std::span<const json::Value>(items->data(), items->size());
    // Found before the walk, since a reasoning item must know of user messages that come after it.
    last_user_ = find_last_user_message(items_);
    starts_.assign(items_.size(), std::nullopt);
    for (std::size_t i = 0; i < items_.size(); ++i) {
      // Taken before the item is translated: the length to cut back to if a later reasoning item
      // replaces this one.
      starts_[i] = messages_.size();
      auto next = translate_item(i);
      if (!next) return std::unexpected(api_error_within(std::move(next.error()), param_at("input", i)));
      // Skips what the item consumed: a reasoning item at 3 that took in two more returns 5, the
      // walk goes on at 6, and the starts of 4 and 5 stay empty.
      i = *next;
    }
    // A member is not moved by a plain return, which would copy the whole list.
    return std::move(messages_);
  }

 private:
  // The index of the last item this one consumed.
  Result<std::size_t> translate_item(std::size_t i) {
    // An absent type, or one that is not a string, means a message.
    const json::Value& item = items_[i];
    const json::Value* type = item.is_object() ? item.get_object().if_contains("type") : nullptr;
    const std::string_view kind = type && type->is_string() ? std::string_view(type->get_string()) : "message";
    Result<void> done;
    if (kind == "message")
      done = message_item(item);
    else if (kind == "function_call")
      done = function_call_item(item);
    else if (kind == "function_call_output")
      done = function_call_output_item(item);
    else if (kind == "reasoning")
      return reasoning_item(i);
    else
      return refuse_item("UNSUPPORTED_INPUT_ITEM");
    if (!done) return std::unexpected(done.error());
    return i;
  }

  Result<void> message_item(const json::Value& item) {
    // `id` and `status` are accepted but not carried into the chat message.
    if (auto allowed = check_allowed_keys(item, {"type", "id", "role", "content", "status"}); !allowed) return allowed;
    const json::Object& object = item.get_object();
    const json::Value& role_value = member_or_null(object, "role");
    if (!role_value.is_string()) return refuse_member("INVALID_INPUT", "role");
    const std::string_view role = role_value.get_string();
    if (role != "user" && role != "system" && role != "assistant" && role != "developer")
      return refuse_member("INVALID_INPUT", "role");
    const json::Value& content = member_or_null(object, "content");
    json::Value translated;
    if (content.is_string()) {
      translated = content;
    } else if (content.is_array() && !content.get_array().empty()) {
      json::Array parts;
      const json::Array& given = content.get_array();
      for (std::size_t j = 0; j < given.size(); ++j) {
        auto chat_part = content_part(role, given[j]);
        if (!chat_part) return std::unexpected(api_error_within(std::move(chat_part.error()), param_at("content", j)));
        parts.push_back(std::move(*chat_part));
      }
      translated = std::move(parts);
    } else {
      return refuse_member("INVALID_INPUT", "content");
    }
    // Appended only once every part has been translated, so a refused part leaves no half message.
    // "developer" becomes "system"; the other roles keep their names.
    messages_.push_back(
        json::Object{{"role", role == "developer" ? std::string_view("system") : role}, {"content", std::move(translated)}});
    return {};
  }

  // The role decides which parts may appear: `output_text` only from the assistant, `input_text`
  // from everyone else, files and images from the user alone. A part that is not an object fails
  // the type test, so the later `get_object` is reached with an object.
  Result<json::Value> content_part(std::string_view role, const json::Value& part) {
    const json::Value* type = part.is_object() ? part.get_object().if_contains("type") : nullptr;
    if (!type || !type->is_string()) return refuse_item("UNSUPPORTED_INPUT_CONTENT");
    const std::string_view kind = type->get_string();
    const json::Object& object = part.get_object();
    if (kind == "input_text") {
      if (role == "assistant") return refuse_item("UNSUPPORTED_INPUT_CONTENT");
      if (auto allowed = check_allowed_keys(part, {"type", "text"}); !allowed) return std::unexpected(allowed.error());
      auto text = member_text(object, "text");
      if (!text) return std::unexpected(text.error());
      return json::Object{{"type", "text"}, {"text", std::move(*text)}};
    }
    if (kind == "input_file") {
      if (role != "user") return refuse_item("UNSUPPORTED_INPUT_CONTENT");
      // The part goes to the resolver whole, with no key check here, and the same budget object is
      // passed for each file of the request.
      auto resolved = resolve_input_file(budget_, state_, auth_, part);
      if (!resolved) return std::unexpected(resolved.error());
      return std::move(*resolved);
    }
    if (kind == "output_text") {
      if (role != "assistant") return refuse_item("UNSUPPORTED_INPUT_CONTENT");
      if (auto allowed = check_allowed_keys(part, {"type", "text", "annotations", "logprobs"}); !allowed)
        return std::unexpected(allowed.error());
      // The chat part carries text only, so log probabilities or annotations with content are
      // refused rather than silently dropped; an absent or empty list loses nothing.
      if (const json::Value* logprobs = object.if_contains("logprobs"); logprobs && !is_empty_array(*logprobs))
        return refuse_member("UNSUPPORTED_LOGPROBS", "logprobs");
      if (const json::Value* annotations = object.if_contains("annotations"); annotations && !is_empty_array(*annotations))
        return refuse_member("UNSUPPORTED_ANNOTATIONS", "annotations");
      auto text = member_text(object, "text");
      if (!text) return std::unexpected(text.error());
      return json::Object{{"type", "text"}, {"text", std::move(*text)}};
    }
    if (kind == "input_image") {
      if (role != "user") return refuse_item("UNSUPPORTED_INPUT_CONTENT");
      if (auto allowed = check_allowed_keys(part, {"type", "image_url", "detail"}); !allowed)
        return std::unexpected(allowed.error());
      // Checked but not passed on: the chat part holds just the URL.
      if (const json::Value* detail = object.if_contains("detail"); detail && unsupported_image_detail(*detail))
        return refuse_member("UNSUPPORTED_IMAGE_DETAIL", "detail");
      auto url = member_text(object, "image_url");
      if (!url) return std::unexpected(url.error());
      return json::Object{{"type", "image_url"}, {"image_url", json::Object{{"url", std::move(*url)}}}};
    }
    return refuse_item("UNSUPPORTED_INPUT_CONTENT");
  }

  Result<void> function_call_item(const json::Value& item) {
    if (auto allowed = check_allowed_keys(item, {"type", "id", "call_id", "name", "arguments", "status"}); !allowed)
      return allowed;
    const json::Object& object = item.get_object();
    auto call_id = member_text(object, "call_id");
    if (!call_id) return std::unexpected(call_id.error());
    auto name = member_text(object, "name");
    if (!name) return std::unexpected(name.error());
    auto arguments = member_text(object, "arguments");
    if (!arguments) return std::unexpected(arguments.error());
    json::Object call{{"id", std::move(*call_id)},
                      {"type", "function"},
                      {"function", json::Object{{"name", std::move(*name)}, {"arguments", std::move(*arguments)}}}};
    // Consecutive calls can thus share one assistant message: two calls in a row give one message
    // with two `tool_calls`. This relies on `takes_more_tool_calls` accepting only a message whose
    // `tool_calls` is already an array.
    if (!messages_.empty() && takes_more_tool_calls(messages_.back())) {
      messages_.back().get_object()["tool_calls"].get_array().push_back(std::move(call));
      return {};
    }
    messages_.push_back(
        json::Object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::Array{std::move(call)}}});
    return {};
  }

  Result<void> function_call_output_item(const json::Value& item) {
    if (auto allowed = check_allowed_keys(item, {"type", "id", "call_id", "output", "status"}); !allowed) return allowed;
    const json::Object& object = item.get_object();
    auto call_id = member_text(object, "call_id");
    if (!call_id) return std::unexpected(call_id.error());
    auto output = member_text(object, "output");
    if (!output) return std::unexpected(output.error());
    messages_.push_back(
        json::Object{{"role", "tool"}, {"tool_call_id", std::move(*call_id)}, {"content", std::move(*output)}});
    return {};
  }

  // Puts the sealed assistant message in place of the items that belong to the same turn. Those
  // items may stand before or after the reasoning item, and the index returned tells the walk how
  // far the turn reaches.
  Result<std::size_t> reasoning_item(std::size_t i) {
    const json::Value& item = items_[i];
    if (auto allowed = check_allowed_keys(item, {"type", "id", "summary", "encrypted_content", "status"}); !allowed)
      return std::unexpected(allowed.error());
    // Comes before the token is opened because the caller's subject serves as the token's owner.
    if (!is_verified_client_key(auth_)) return refuse_item("REASONING_CLIENT_KEY_REQUIRED");
    // Reasoning counts only after the last user message: with that message at 4, a reasoning item
    // at 2 is refused; with it at 0, the item goes on to the next checks.
    if (last_user_ && *last_user_ >= i) return refuse_item("REASONING_CURRENT_TURN_ONLY");
    const json::Object& object = item.get_object();
    if (!is_empty_array(member_or_null(object, "summary")))
      return refuse_member("UNSUPPORTED_REASONING_SUMMARY", "summary");
    auto token = member_text(object, "encrypted_content");
    if (!token) return std::unexpected(token.error());
    auto opened = open_reasoning_state(key_, *token, auth_.subject, fingerprint_, state_.clock());
    if (!opened) return std::unexpected(opened.error());
    const json::Object& sealed = opened->get_object();
    // The item's `id` travels in the open beside the token, so it is compared with the sealed one.
    if (!(member_or_null(sealed, "id") == member_or_null(object, "id"))) return refuse_item("REASONING_HISTORY_MISMATCH");
    const json::Value& sealed_items = member_or_null(sealed, "items");
    if (!sealed_items.is_array()) return std::unexpected(invalid_reasoning_state_error());
    const std::size_t n = sealed_items.get_array().size();
    const json::Value& assistant = member_or_null(sealed, "assistant");

    // Streamed order: the turn's other items stand before the reasoning item.
    if (reasoning_state_precedes(items_, i, *opened, starts_, messages_)) {
      // With the reasoning item at 3 and n = 2, items 1 and 2 are already translated. The list is
      // cut back to the length noted for item 1, and the sealed message takes their place. The
      // subtraction and the dereference rest on the check above.
      messages_.resize(*starts_[i - n]);
      messages_.push_back(assistant);
      return i;
    }
    // Order of a whole answer: they follow it.
    const json::Value& prefix = member_or_null(sealed, "prefix");
    // The hash covers all messages so far, so a change to the earlier history is refused. The
    // second test counts the items left: of 5 items, 2 follow index 2, too few for n = 3. It must
    // precede the loop, which indexes without a bounds check.
    if (!prefix.is_string() || prefix.get_string() != messages_prefix_hash(messages_, messages_.size()) ||
        items_.size() - 1 - i < n)
      return refuse_item("REASONING_HISTORY_MISMATCH");
    // The following items must equal the sealed ones, or the client could have altered the turn
    // that the assistant message stands for.
    for (std::size_t k = 0; k < n; ++k)
      if (!(items_[i + 1 + k] == sealed_items.get_array()[k])) return refuse_item("REASONING_HISTORY_MISMATCH");
    messages_.push_back(assistant);
    // The sealed message already covers these n items; translating them as well would repeat the
    // turn.
    return i + n;
  }

  const Auth& auth_;
  std::string_view fingerprint_;
  const ReasoningStateKey& key_;
  const AppState& state_;
  json::Array messages_;
  json::Array cleaned_;
  // Points into `cleaned_` or into a local of `run`, so it must not be used after `run` returns.
  std::span<const json::Value> items_;
  std::optional<std::size_t> last_user_;
  // Message count before each item; empty for items not yet reached and for those a reasoning item
  // took in.
  std::vector<std::optional<std::size_t>> starts_;
  InputFileBudget budget_;
};

}  // namespace

// All three must hold: an authenticated caller, a subject of the "key:" kind and the inference
// scope. Reasoning items are refused otherwise.
bool is_verified_client_key(const Auth& auth) {
  return auth.authenticated && auth.subject.starts_with("key:") && has_scope(auth, "inference");
}

// Builds a new translation for each call, so no messages, starts or file budget carry over between
// requests.
Result<json::Array> translate_input_items(const json::Object& body, const Auth& auth, std::string_view fingerprint,
                                          const ReasoningStateKey& key, const AppState& state) {
  return ItemTranslation(auth, fingerprint, key, state).run(body);
}

}  // namespace tavrin::server
