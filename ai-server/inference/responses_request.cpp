/*
 * Translates a Responses request into a chat-completion request, stopping at the first refusal.
 * The body is stripped of nulls and checked, then a row of functions with one signature reads
 * `body` and writes its share into `chat`. The model is resolved next, since its fingerprint is
 * needed to translate the input, and the finished chat request is validated last. Refusals name
 * members as the client wrote them, not as the chat request calls them. The client's settings,
 * owner and message hash are stored beside the chat members for build_responses_object_with to
 * read when the answer is ready.
 */
#include "ai-server/inference/responses_request.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "ai-core/engine/inference_target.hpp"
#include "ai-core/inference/input_tokens_request.hpp"
#include "ai-core/inference/reasoning.hpp"
#include "ai-core/inference/request.hpp"
#include "ai-core/inference/responses_item_rules.hpp"
#include "ai-core/inference/responses_request_helpers.hpp"
#include "ai-server/inference/reasoning_state.hpp"
#include "ai-server/inference/responses_input_items.hpp"
#include "ai-server/jobs/inference_target.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

namespace {

// A list of 128 tools passes; 129 are refused as a whole.
constexpr std::size_t tool_limit = 128;

std::unexpected<ApiError> refuse(std::string_view code, std::string param) {
  return std::unexpected(api_error_bad_param(code, std::move(param)));
}

// A failure of the member at `path`, named there.
template <class T>
Result<T> failure_within(Result<T> result, std::string_view path) {
  if (!result) return std::unexpected(api_error_within(std::move(result.error()), path));
  return result;
}

using json::is_text;

// A copy without `key`; the last member takes its place.
json::Object without(json::Object object, std::string_view key) {
  // The object is taken by value, so the caller's body keeps its `type` members, which the echoed
  // settings still need.
  object.erase(key);
  return object;
}

// Keep the array size equal to the number of names: a spare slot would be an empty name, and a
// member with an empty key would then be accepted.
constexpr std::array<std::string_view, 17> request_members{
    "model",       "store", "previous_response_id", "include",           "stream",    "context_window",
    "temperature", "top_p", "parallel_tool_calls",  "max_output_tokens", "reasoning", "text",
    "tools",       "tool_choice", "instructions",   "input",             "client_metadata"};

// Every member is one of the request's, or one of those the chat request
// takes and leaves out.
Result<void> check_member_names(const json::Object& body) {
  for (const auto& entry : body) {
    const std::string_view key = entry.key();
    if (is_taken_member(key, true)) {
      // A taken member still has its value checked, but nothing is copied to the chat request on
      // its account.
      if (auto taken = check_taken_member(key, entry.value()); !taken)
        return std::unexpected(api_error_from_validation(taken.error()));
      continue;
    }
    if (std::find(request_members.begin(), request_members.end(), key) == request_members.end())
      return refuse("UNSUPPORTED_PARAMETER", std::string(key));
  }
  return {};
}

// Names are checked before values, so an unknown member is reported ahead of a wrong `store` or
// `include`. Nulls were removed by the caller, so a member found here has a real value.
Result<void> check_top_members(const json::Object& body) {
  if (auto named = check_member_names(body); !named) return named;
  // Without `store`, nothing is stored either: the server keeps no responses.
  if (const json::Value* store = body.if_contains("store"); store && !(store->is_bool() && !store->get_bool())) {
    // Only a boolean false gets past this test; true, 0 and the string "false" are all refused.
    ApiError refusal = api_error_bad_param("RESPONSES_STORE_FALSE_REQUIRED", "store");
    refusal.hint = "store: this server keeps no responses; send store false or leave it out";
    return std::unexpected(std::move(refusal));
  }
  if (body.contains("previous_response_id"))
    return refuse("UNSUPPORTED_PREVIOUS_RESPONSE_ID", "previous_response_id");
  if (const json::Value* include = body.if_contains("include")) {
    if (!include->is_array()) return refuse("UNSUPPORTED_INCLUDE", "include");
    // An empty list passes. The one accepted entry changes nothing in the chat request: the
    // response carries sealed reasoning whether or not it was asked for here.
    for (const json::Value& entry : include->get_array())
      if (!is_text(&entry, "reasoning.encrypted_content")) return refuse("UNSUPPORTED_INCLUDE", "include");
  }
  if (const json::Value* stream = body.if_contains("stream"); stream && !stream->is_bool())
    return refuse("INVALID_PARAMETER", "stream");
  return {};
}

// Of the three members only `effort` reaches the chat request. `context` is checked and dropped,
// and `summary` may be present only as null.
Result<void> add_reasoning(const json::Object& body, json::Object& chat) {
  const json::Value* reasoning = body.if_contains("reasoning");
  if (!reasoning) return {};
  if (auto allowed = failure_within(check_allowed_keys(*reasoning, {"effort", "context", "summary"}), "reasoning");
      !allowed)
    return allowed;
  // The allowed-keys check has to come first, since get_object needs the value to be an object.
  const json::Object& object = reasoning->get_object();
  if (const json::Value* context = object.if_contains("context"); context && unsupported_reasoning_context(*context))
    return refuse("UNSUPPORTED_REASONING_PARAMETER", "reasoning.context");
  if (const json::Value* summary = object.if_contains("summary"); summary && !summary->is_null())
    return refuse("UNSUPPORTED_REASONING_PARAMETER", "reasoning.summary");
  if (const json::Value* effort = object.if_contains("effort"); effort && !effort->is_null())
    chat["reasoning_effort"] = *effort;
  return {};
}

// The Responses format is flat and the chat one nested: {type: json_schema, name: N, schema: S}
// becomes {type: json_schema, json_schema: {name: N, schema: S}}.
Result<void> add_text_format(const json::Object& body, json::Object& chat) {
  const json::Value* text = body.if_contains("text");
  if (!text) return {};
  if (auto allowed = failure_within(check_allowed_keys(*text, {"format"}), "text"); !allowed) return allowed;
  const json::Value* format = text->get_object().if_contains("format");
  // With no format given, `response_format` is left out of the chat request altogether.
  if (!format || format->is_null()) return {};
  if (auto allowed = failure_within(check_allowed_keys(*format, {"type", "name", "schema", "strict", "description"}),
                            "text.format");
      !allowed)
    return allowed;
  const json::Object& object = format->get_object();
  const json::Value* type = object.if_contains("type");
  if (is_text(type, "text") || is_text(type, "json_object")) {
    // The wider list above let `name` or `schema` through; beside "text" or "json_object" they
    // have no meaning and are refused here.
    if (auto allowed = failure_within(check_allowed_keys(*format, {"type"}), "text.format"); !allowed) return allowed;
    chat["response_format"] = json::Object{{"type", *type}};
    return {};
  }
  // A format without a type ends here too.
  if (!is_text(type, "json_schema")) return refuse("INVALID_RESPONSE_FORMAT", "text.format.type");
  if (const json::Value* strict = object.if_contains("strict"); strict && !strict->is_bool())
    return refuse("INVALID_RESPONSE_FORMAT", "text.format.strict");
  if (const json::Value* description = object.if_contains("description"); description && !description->is_string())
    return refuse("INVALID_RESPONSE_FORMAT", "text.format.description");
  chat["response_format"] = json::Object{{"type", "json_schema"}, {"json_schema", without(object, "type")}};
  return {};
}

// A function tool that gives no `strict`, or null, is strict when strict mode
// takes its schema, as OpenAI's Responses API has it; the echo of the tools
// then says which it was. What else a tool holds is judged by add_tools.
void settle_tool_strictness(json::Object& body) {
  // A value that is no array, and entries that are no function tools, are left as they are for
  // add_tools to refuse.
  json::Value* tools = body.if_contains("tools");
  if (!tools || !tools->is_array()) return;
  for (json::Value& tool : tools->get_array()) {
    json::Object* object = tool.if_object();
    if (!object || !is_text(object->if_contains("type"), "function")) continue;
    const json::Value* strict = object->if_contains("strict");
    // An explicit true or false is the client's choice and stays.
    if (strict && !strict->is_null()) continue;
    // A tool without `parameters` becomes non-strict.
    const json::Value* parameters = object->if_contains("parameters");
    (*object)["strict"] = parameters != nullptr && strict_mode_takes(*parameters);
  }
}

Result<void> add_tools(const json::Object& body, json::Object& chat) {
  const json::Value* tools = body.if_contains("tools");
  if (!tools) return {};
  if (!tools->is_array() || tools->get_array().size() > tool_limit) return refuse("INVALID_TOOLS", "tools");
  // An empty list adds no `tools` member to the chat request, though the echoed settings still
  // show the empty list.
  if (tools->get_array().empty()) return {};
  json::Array chat_tools;
  const json::Array& list = tools->get_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const json::Value& tool = list[i];
    const std::string at = param_at("tools", i);
    auto allowed = failure_within(check_allowed_keys(tool, {"type", "name", "description", "parameters", "strict"}), at);
    if (!allowed)
      return allowed;
    const json::Object& object = tool.get_object();
    if (!is_text(object.if_contains("type"), "function")) return refuse("UNSUPPORTED_TOOL", at + ".type");
    const json::Value* strict = object.if_contains("strict");
    // Strictness was settled before this runs, so a function tool that fails here was sent with a
    // `strict` of another type, such as "yes".
    if (!strict || !strict->is_bool()) return refuse("EXPLICIT_TOOL_STRICT_REQUIRED", at + ".strict");
    // The flat tool moves under `function` without its type: {type: function, name: N, strict:
    // true} becomes {type: function, function: {name: N, strict: true}}.
    chat_tools.push_back(json::Object{{"type", "function"}, {"function", without(object, "type")}});
  }
  chat["tools"] = std::move(chat_tools);
  return {};
}

Result<void> add_tool_choice(const json::Object& body, json::Object& chat) {
  const json::Value* choice = body.if_contains("tool_choice");
  if (!choice) return {};
  // A string is copied as it stands, with no check of its wording here; the whole chat request
  // goes through validate_chat_request later.
  if (choice->is_string()) {
    chat["tool_choice"] = *choice;
    return {};
  }
  if (auto allowed = failure_within(check_allowed_keys(*choice, {"type", "name"}), "tool_choice"); !allowed)
    return allowed;
  const json::Object& object = choice->get_object();
  if (!is_text(object.if_contains("type"), "function")) return refuse("INVALID_TOOL_CHOICE", "tool_choice.type");
  const json::Value* name = object.if_contains("name");
  // A missing name is passed on as null and not refused at this point.
  chat["tool_choice"] =
      json::Object{{"type", "function"}, {"function", json::Object{{"name", name ? *name : json::Value()}}}};
  return {};
}

Result<InferenceTarget> resolve_target(const AppState& state, const json::Object& body) {
  // The lock covers the read of the shared value during resolution and is released on return, so
  // the slower work on the input runs without it.
  std::lock_guard lock(state.shared->mutex);
  const json::Value* model = body.if_contains("model");
  if (!model || !model->is_string()) return refuse("INVALID_MODEL", "model");
  // An empty window tells the resolver that the client did not ask for one.
  std::optional<std::uint32_t> window;
  if (const json::Value* requested = body.if_contains("context_window")) {
    auto checked = failure_within(check_context_window(*requested), "context_window");
    if (!checked) return std::unexpected(checked.error());
    window = static_cast<std::uint32_t>(*checked);
  }
  return resolve_inference_target(state.shared->value, *state.engine_services, std::string_view(model->get_string()),
                                  window);
}

// What the validator sees: restored reasoning is the engine's own, not the client's.
json::Value validation_copy(const json::Object& chat) {
  // Works on a copy, because the real chat request must keep the restored reasoning for the
  // engine. `messages` must already be an array.
  json::Object copy = chat;
  for (json::Value& message : copy["messages"].get_array())
    if (json::Object* object = message.if_object()) object->erase("reasoning_content");
  return copy;
}

// The request's own name for a member of the chat request it became.
ApiError in_request_terms(ApiError error) {
  if (!error.param) return error;
  // This view points into the string that the branches replace, so `param` must not be read after
  // an assignment; the else-if chain keeps to that.
  const std::string_view param = *error.param;
  // The position is dropped, so an error at a given message is reported as plain "input":
  // `instructions` become messages too, and message numbers need not match input items.
  if (param.starts_with("messages"))
    error.param = "input";
  else if (param == "max_completion_tokens")
    error.param = "max_output_tokens";
  else if (param == "response_format")
    error.param = "text.format";
  else if (param == "reasoning_effort")
    error.param = "reasoning.effort";
  return error;
}

// Works by removal, so a new request member is echoed to the response builder unless it is added
// to this list. The body passed in has no null optional members, which lets the builder's defaults
// apply to them.
json::Object client_config(const json::Object& body) {
  json::Object config = body;
  for (const char* key : {"input", "client_metadata", "context_window", "previous_response_id", "include"})
    config.erase(key);
  return config;
}

}  // namespace

Result<json::Value> translate_responses_request(const AppState& state, const Auth& auth, const json::Value& value) {
  const json::Object* found = value.if_object();
  if (!found) return fail(400, "INVALID_REQUEST");
  // A null optional member is absent, as the OpenAI API takes it.
  json::Object body = without_null_members(*found, {"model", "input"});
  if (auto checked = check_top_members(body); !checked) return std::unexpected(checked.error());
  // Has to run before add_tools, which insists on a boolean `strict`, and before client_config,
  // which copies the settled value into the echo.
  settle_tool_strictness(body);

  json::Object chat;
  // A missing model is carried as null for now; resolve_target refuses it below.
  const json::Value* model = body.if_contains("model");
  chat["model"] = model ? *model : json::Value();
  chat["messages"] = json::Array();
  const json::Value* stream = body.if_contains("stream");
  chat["stream"] = stream ? *stream : json::Value(false);
  // The engine tells a stream's counts only when asked to.
  if (stream && stream->is_bool() && stream->get_bool())
    chat["stream_options"] = json::Object{{"include_usage", true}};
  for (const char* key : {"context_window", "temperature", "top_p", "parallel_tool_calls"})
    if (const json::Value* copied = body.if_contains(key)) chat[key] = *copied;
  // With no limit given the member stays unset, and the response later reports the default.
  if (const json::Value* limit = body.if_contains("max_output_tokens")) chat["max_completion_tokens"] = *limit;
  // The order of the list decides which refusal a client sees when several members are wrong.
  for (auto add : {add_reasoning, add_text_format, add_tools, add_tool_choice})
    if (auto added = add(body, chat); !added) return std::unexpected(added.error());

  // Resolved before the input is touched, because sealed reasoning items are opened against this
  // model's fingerprint.
  auto target = resolve_target(state, body);
  if (!target) return std::unexpected(target.error());
  const std::string fingerprint = model_fingerprint(*target);
  auto messages = translate_input_items(body, auth, fingerprint, *state.reasoning_key, state);
  if (!messages) return std::unexpected(messages.error());
  // Runs on the translated messages, so turns restored from sealed items are checked together with
  // the client's own.
  if (auto sequence = check_tool_call_sequence(*messages); !sequence)
    return std::unexpected(api_error_within(std::move(sequence.error()), "input"));
  // Hashes all the messages, that is, the conversation up to but not including the coming answer.
  // It must be taken before the move on the next line empties the list.
  const std::string prefix = messages_prefix_hash(*messages, messages->size());
  chat["messages"] = std::move(*messages);

  // Validation sees the copy without restored reasoning, and its errors are renamed to the
  // client's members before they go out.
  if (auto valid = validate_chat_request(validation_copy(chat)); !valid)
    return std::unexpected(in_request_terms(api_error_from_validation(valid.error())));
  if (auto effort = check_reasoning_effort(target->qualification, chat); !effort)
    return std::unexpected(effort.error());
  const bool verified = is_verified_client_key(auth);
  // Refuses before the engine runs, with the same code build_responses_object_with gives when an
  // unverified client's answer turns out to hold reasoning with tool calls.
  if (is_text(chat.if_contains("reasoning_effort"), "medium") && !verified)
    return refuse("REASONING_CLIENT_KEY_REQUIRED", "reasoning.effort");

  // The facts a later seal needs are fixed here, so the response is built from what held when the
  // request came in.
  json::Object echo;
  echo["owner"] = auth.subject;
  echo["verified_key"] = verified;
  echo["fingerprint"] = fingerprint;
  echo["prefix"] = prefix;
  echo["config"] = client_config(body);
  // True when the client named no window; a null one was stripped above and counts as not named.
  echo["auto_context"] = !body.contains("context_window");
  chat["_tavrin_responses"] = std::move(echo);
  return chat;
}

// After narrowing, the request takes the full translation, so it meets the same checks and
// refusals as one that is to be run.
Result<json::Value> translate_input_tokens_request(const AppState& state, const Auth& auth, const json::Value& body) {
  auto narrowed = narrow_input_tokens_request(body);
  if (!narrowed) return std::unexpected(narrowed.error());
  return translate_responses_request(state, auth, *narrowed);
}

}  // namespace tavrin::server
