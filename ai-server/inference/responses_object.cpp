/*
 * Turns a finished chat completion into the Responses object a client receives. The request's
 * `_tavrin_responses` member supplies the client's settings and the identity facts recorded at
 * translation, while the completion supplies text, calls and counts. Output items are gathered
 * first, message then calls, and put in stream order when the completion carries one; the
 * reasoning item is sealed after that, because the seal covers the other items as they then stand.
 * A refusal on the way returns before the object is assembled. The outer entry point adds the
 * process's key and clock to the inner one, which does the work.
 */
#include "ai-server/inference/responses_object.hpp"

#include <algorithm>
#include <set>

#include "ai-core/engine/engine_arguments.hpp"
#include "ai-core/inference/engine_stream_parser.hpp"
#include "ai-core/inference/reasoning.hpp"
#include "ai-core/inference/responses_item_rules.hpp"
#include "ai-server/inference/reasoning_state.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

namespace {


// A null pointer, a value that is no object and a missing key all give null, so lookups can be
// chained and checked once at the end. The result points into `value` and lives no longer than it
// does.
const json::Value* member(const json::Value* value, std::string_view key) {
  const json::Object* object = value ? value->if_object() : nullptr;
  return object ? object->if_contains(key) : nullptr;
}

// The fallback stands in for a missing key or a missing object, not for a null: a member that is
// present and null is copied as null.
json::Value copied_or(const json::Value* object, std::string_view key, json::Value fallback) {
  const json::Value* found = member(object, key);
  return found ? *found : std::move(fallback);
}

// A count may be held as a signed or an unsigned integer, so both are taken: 7 passes in either
// form, while -1 and 7.0 do not.
bool is_unsigned(const json::Value& value) {
  return value.is_uint64() || (value.is_int64() && value.get_int64() >= 0);
}

// Call it only after is_unsigned has accepted the value; the cast would turn -1 into
// 18446744073709551615.
std::uint64_t unsigned_of(const json::Value& value) {
  return value.is_uint64() ? value.get_uint64() : static_cast<std::uint64_t>(value.get_int64());
}

bool non_empty_text(const json::Value* value) { return value && value->is_string() && !value->get_string().empty(); }

// The item id comes from the job id alone, so a response can hold one message item at most.
json::Value message_item(std::string_view job_id, std::string_view status, std::string_view text) {
  json::Object part;
  part["type"] = "output_text";
  part["text"] = text;
  part["annotations"] = json::Array();
  part["logprobs"] = json::Array();
  json::Array content;
  content.push_back(std::move(part));
  json::Object item;
  item["type"] = "message";
  item["id"] = message_item_id(job_id);
  item["role"] = "assistant";
  item["status"] = status;
  item["content"] = std::move(content);
  return item;
}

// Appends one item per call, in the order of `calls`. On a refusal the items already appended stay
// in `output`, so the caller must give up the whole array, as build_responses_object_with does.
Result<void> add_function_calls(std::string_view job_id, std::string_view status, const json::Value& calls,
                                bool streamed, json::Array& output) {
  std::set<std::string, std::less<>> seen;
  std::uint64_t position = 0;
  for (const json::Value& call : calls.get_array()) {
    const json::Value* id = member(&call, "id");
    if (!id || !id->is_string()) return fail(400, "INVALID_INPUT");
    // A client answers a call by its `call_id`, so two calls sharing one could not be told apart.
    if (!seen.emplace(id->get_string()).second) return fail(503, "INVALID_ENGINE_RESPONSE");
    // The index goes into the item id. Without a stream it is the call's place in the array: 0, 1,
    // 2. With one it is the index stored on the call, so a first call marked 2 gets its id from 2,
    // and the id can match the one listed in the stream order.
    std::uint64_t index = position++;
    if (streamed) {
      const json::Value* stream_index = member(&call, "_tavrin_stream_index");
      if (!stream_index || !is_unsigned(*stream_index)) return fail(503, "INVALID_ENGINE_RESPONSE");
      index = unsigned_of(*stream_index);
    }
    // A missing `function` makes both lookups below null, so it needs no check of its own.
    const json::Value* function = member(&call, "function");
    const json::Value* name = member(function, "name");
    if (!name || !name->is_string()) return fail(400, "INVALID_INPUT");
    const json::Value* arguments = member(function, "arguments");
    if (!arguments || !arguments->is_string()) return fail(400, "INVALID_INPUT");
    json::Object item;
    item["type"] = "function_call";
    item["id"] = function_call_item_id(job_id, index);
    item["call_id"] = *id;
    item["name"] = *name;
    item["arguments"] = *arguments;
    item["status"] = status;
    output.push_back(std::move(item));
  }
  return {};
}

// Every item named exactly once by the order the stream announced them in.
Result<void> put_in_stream_order(const json::Value& order, json::Array& output) {
  // Equal length alone is not enough: for items a and b, the order [a, a] has the right size but
  // is refused because a is counted twice, and [a, c] because b is counted zero times.
  if (!order.is_array() || order.get_array().size() != output.size()) return fail(503, "INVALID_ENGINE_RESPONSE");
  const json::Array& ids = order.get_array();
  for (const json::Value& item : output) {
    const json::Value id = copied_or(&item, "id", json::Value());
    if (std::count(ids.begin(), ids.end(), id) != 1) return fail(503, "INVALID_ENGINE_RESPONSE");
  }
  sort_by_stream_order(output, ids);
  return {};
}

// The engine's turn as a chat message, for sealing. The caller must have made sure that
// `tool_calls` is an array and `reasoning_content` is present, since both are read here without a
// check; the `carries_reasoning` test does so.
json::Value assistant_of(const json::Value& message) {
  // This is a copy, so erasing the server's own stream index from each call leaves the completion
  // as it was.
  json::Value calls = copied_or(&message, "tool_calls", json::Array());
  for (json::Value& call : calls.as_array())
    if (json::Object* object = call.if_object()) object->erase("_tavrin_stream_index");
  json::Object assistant;
  assistant["role"] = "assistant";
  assistant["content"] = copied_or(&message, "content", json::Value());
  assistant["tool_calls"] = std::move(calls);
  assistant["reasoning_content"] = message.at("reasoning_content");
  return assistant;
}

// The engine's counts: the three totals as it gave them; a detail it did not
// count (llama-server counts neither cache writes nor reasoning) is 0.
json::Value usage_of(const json::Value* usage) {
  const json::Value* prompt_details = member(usage, "prompt_tokens_details");
  const json::Value* completion_details = member(usage, "completion_tokens_details");
  const json::Value* totals[] = {member(usage, "prompt_tokens"), member(usage, "completion_tokens"),
                                 member(usage, "total_tokens")};
  // One missing or negative total makes the whole usage null, so the record never shows some
  // totals without the others. It also lets the three pointers be dereferenced below.
  for (const json::Value* count : totals)
    if (!count || !is_unsigned(*count)) return json::Value();
  const json::Value* details[] = {member(prompt_details, "cached_tokens"), member(prompt_details, "cache_write_tokens"),
                                  member(completion_details, "reasoning_tokens")};
  json::Value counted[3];
  // The positions in `details` and `counted` must agree: 0 is cached, 1 cache writes, 2 reasoning.
  // With totals 12, 5 and 17 and no details, the record holds those totals and three zeros; a
  // detail of "3" or -1 makes the whole usage null instead.
  for (std::size_t i = 0; i < 3; ++i) {
    const json::Value* count = details[i];
    if (!count || count->is_null())
      counted[i] = 0u;
    else if (is_unsigned(*count))
      counted[i] = *count;
    else
      return json::Value();
  }
  json::Object input_details;
  input_details["cached_tokens"] = std::move(counted[0]);
  input_details["cache_write_tokens"] = std::move(counted[1]);
  json::Object output_details;
  output_details["reasoning_tokens"] = std::move(counted[2]);
  json::Object record;
  record["input_tokens"] = *totals[0];
  record["output_tokens"] = *totals[1];
  record["total_tokens"] = *totals[2];
  record["input_tokens_details"] = std::move(input_details);
  record["output_tokens_details"] = std::move(output_details);
  return record;
}

// Both keys are present with null, so a client that reads `effort` finds a null and not a missing
// member.
json::Value default_reasoning() {
  json::Object reasoning;
  reasoning["effort"] = nullptr;
  reasoning["summary"] = nullptr;
  return reasoning;
}

json::Value default_text() {
  json::Object format;
  format["type"] = "text";
  json::Object text;
  text["format"] = std::move(format);
  return text;
}

}  // namespace

// `created_at` is reported as the response's time, while `now` goes only into the sealed state.
// `seal` is called at most once, and not at all for an answer without reasoning to carry.
Result<json::Value> build_responses_object_with(std::string_view job_id, const json::Value& request,
                                                const InferenceTarget& target, std::uint64_t created_at,
                                                const json::Value& completion, std::uint64_t now,
                                                const ReasoningSealer& seal) {
  // An echo or config that is missing or no object becomes null, and the lookups through it then
  // take their fallbacks.
  const json::Value* echo_member = member(&request, "_tavrin_responses");
  const json::Value* echo = echo_member && echo_member->is_object() ? echo_member : nullptr;
  const json::Value* config_member = member(echo, "config");
  const json::Value* config = config_member && config_member->is_object() ? config_member : nullptr;
  const json::Value* choices = member(&completion, "choices");
  // The first choice is the one used. An empty list gives null here and is refused below through
  // its missing `finish_reason`.
  const json::Value* choice =
      choices && choices->is_array() && !choices->get_array().empty() ? &choices->get_array()[0] : nullptr;
  const json::Value* finish_reason = member(choice, "finish_reason");
  const json::Value* message = member(choice, "message");

  if (!finish_reason || !finish_reason->is_string()) return fail(400, "INVALID_INPUT");
  const std::string_view reason = finish_reason->get_string();
  if (reason != "stop" && reason != "tool_calls" && reason != "length") return fail(503, "INVALID_ENGINE_RESPONSE");
  // An answer cut off at the token limit ("length") is incomplete, and so are its message and
  // calls; "stop" and "tool_calls" both count as completed.
  const std::string_view status = reason == "length" ? "incomplete" : "completed";
  if (!message || !message->is_object()) return fail(503, "INVALID_ENGINE_RESPONSE");

  json::Array output;
  const json::Value* content = member(message, "content");
  if (non_empty_text(content)) output.push_back(message_item(job_id, status, content->get_string()));
  // The presence of this member is what marks a streamed answer: it makes the stream index on each
  // call mandatory and decides where the reasoning item goes.
  const json::Value* stream_order = member(&completion, "_tavrin_stream_order");
  const json::Value* tool_calls = member(message, "tool_calls");
  if (tool_calls && tool_calls->is_array())
    if (auto added = add_function_calls(job_id, status, *tool_calls, stream_order != nullptr, output); !added)
      return std::unexpected(added.error());
  // Ordering has to come before the reasoning item is added, because the stream order is compared
  // with the number of items in `output` at this point.
  if (stream_order)
    if (auto ordered = put_in_stream_order(*stream_order, output); !ordered) return std::unexpected(ordered.error());

  // Reasoning is handed out only with a completed turn that calls tools. In other cases, such as a
  // plain text answer or one cut off at the limit, the response is built without a reasoning item
  // and the key and continuity checks are skipped.
  const bool carries_reasoning = non_empty_text(member(message, "reasoning_content")) && tool_calls &&
                                 tool_calls->is_array() && !tool_calls->get_array().empty() && status == "completed";
  if (carries_reasoning) {
    // Whether the key was verified was settled when the request was translated; a missing or odd
    // value counts as not verified.
    const json::Value* verified = member(echo, "verified_key");
    if (!verified || !verified->is_bool() || !verified->get_bool())
      return std::unexpected(api_error_bad_request("REASONING_CLIENT_KEY_REQUIRED"));
    const json::Value descriptor = reasoning_descriptor(target.qualification);
    const json::Value* continuity = member(&descriptor, "continuity");
    if (!continuity || !continuity->is_bool() || !continuity->get_bool())
      return std::unexpected(api_error_bad_request("REASONING_CONTINUITY_UNAVAILABLE"));
    const std::string reasoning_id = "rs_" + std::string(job_id);
    json::Object sealed;
    sealed["id"] = reasoning_id;
    sealed["created_at"] = now;
    // These three were recorded at translation. The prefix is the hash of the messages that came
    // before this turn, so the turn itself is not part of it.
    sealed["owner"] = copied_or(echo, "owner", json::Value());
    sealed["fingerprint"] = copied_or(echo, "fingerprint", json::Value());
    sealed["prefix"] = copied_or(echo, "prefix", json::Value());
    sealed["assistant"] = assistant_of(*message);
    // A copy taken before the reasoning item joins `output`, so the state holds the message and
    // calls in the client's order but not its own token.
    sealed["items"] = output;
    auto token = seal(json::Value(std::move(sealed)));
    // A failed seal fails the response; the reasoning item is not silently left out.
    if (!token) return std::unexpected(token.error());
    json::Object item;
    item["type"] = "reasoning";
    item["id"] = reasoning_id;
    item["summary"] = json::Array();
    item["encrypted_content"] = std::move(*token);
    item["status"] = "completed";
    // A stream announces the reasoning item last; a plain answer has it first.
    if (stream_order) output.push_back(std::move(item));
    else output.insert(output.begin(), json::Value(std::move(item)));
  }

  json::Object incomplete;
  incomplete["reason"] = "max_output_tokens";
  json::Object object;
  object["id"] = "resp_" + std::string(job_id);
  object["object"] = "response";
  object["created_at"] = created_at;
  object["status"] = status;
  object["error"] = nullptr;
  object["incomplete_details"] = status == "incomplete" ? json::Value(std::move(incomplete)) : json::Value();
  object["instructions"] = copied_or(config, "instructions", json::Value());
  object["model"] = copied_or(&request, "model", json::Value());
  object["output"] = std::move(output);
  object["parallel_tool_calls"] = copied_or(config, "parallel_tool_calls", true);
  object["store"] = false;
  object["previous_response_id"] = nullptr;
  object["reasoning"] = copied_or(config, "reasoning", default_reasoning());
  object["text"] = copied_or(config, "text", default_text());
  object["tools"] = copied_or(config, "tools", json::Array());
  object["tool_choice"] = copied_or(config, "tool_choice", "auto");
  object["temperature"] = copied_or(config, "temperature", json::Value());
  object["top_p"] = copied_or(config, "top_p", json::Value());
  // The stored request holds the limit under its chat name, so it is looked up there and reported
  // under the Responses name.
  object["max_output_tokens"] = copied_or(&request, "max_completion_tokens", default_output_tokens);
  object["metadata"] = json::Object();
  // Unusable counts leave `usage` null and do not fail an answer that is otherwise complete.
  object["usage"] = usage_of(member(&completion, "usage"));
  return json::Value(std::move(object));
}

Result<json::Value> build_responses_object(const AppState& state, std::string_view job_id, const json::Value& request,
                                           const InferenceTarget& target, std::uint64_t created_at,
                                           const json::Value& completion) {
  // The sealer holds this local by reference, which is sound because it is used only during the
  // call below.
  const auto key = state.reasoning_key;
  const ReasoningSealer seal = [&key](const json::Value& sealed) -> Result<std::string> {
    // The key is checked when something is to be sealed, so a response without reasoning can be
    // built without one.
    if (!key) return fail(500, "STORAGE_UNAVAILABLE");
    return seal_reasoning_state(*key, sealed);
  };
  return build_responses_object_with(job_id, request, target, created_at, completion, state.clock(), seal);
}

}  // namespace tavrin::server
