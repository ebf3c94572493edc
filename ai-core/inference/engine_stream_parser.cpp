/*
 * Turns the engine's chat completion chunks into Responses stream events and, at the end, into one
 * whole chat completion. Chunks go through parse_engine_stream_chunk one at a time and in order;
 * each adds to the EngineStreamState passed in, and the events returned cover just what that chunk
 * brought. Output indexes are taken from the size of state.item_ids, so the message and the tool
 * calls share one numbering, in the order they are announced. finish_engine_stream then consumes
 * the gathered state and needs a finish reason to have arrived.
 */
#include "ai-core/inference/engine_stream_parser.hpp"

namespace tavrin {

namespace {

std::unexpected<ApiError> invalid_stream() { return fail(503, "INVALID_ENGINE_STREAM"); }

using json::member;

// A missing member and a JSON null count as the same thing, so callers can pass the result of
// member() straight in.
bool absent_or_null(const json::Value* value) { return !value || value->is_null(); }

using json::non_negative_integer;

json::Array empty_array() { return json::Array(); }

// Dereferences message_output_index, so take_content has to set it before calling this.
json::Value message_added(const EngineStreamState& state) {
  json::Object item;
  item["type"] = "message";
  item["id"] = message_item_id(state.job_id);
  item["role"] = "assistant";
  item["status"] = "in_progress";
  item["content"] = empty_array();
  json::Object event;
  event["type"] = "response.output_item.added";
  event["output_index"] = *state.message_output_index;
  event["item"] = std::move(item);
  return event;
}

json::Value content_part_added(const EngineStreamState& state) {
  json::Object part;
  part["type"] = "output_text";
  part["text"] = "";
  part["annotations"] = empty_array();
  part["logprobs"] = empty_array();
  json::Object event;
  event["type"] = "response.content_part.added";
  event["item_id"] = message_item_id(state.job_id);
  event["output_index"] = *state.message_output_index;
  // The message has a single text part, so its index is 0 here and in each text delta.
  event["content_index"] = 0;
  event["part"] = std::move(part);
  return event;
}

json::Value text_delta(const EngineStreamState& state, std::string_view fragment) {
  json::Object event;
  event["type"] = "response.output_text.delta";
  event["item_id"] = message_item_id(state.job_id);
  event["output_index"] = *state.message_output_index;
  event["content_index"] = 0;
  event["delta"] = fragment;
  event["logprobs"] = empty_array();
  return event;
}

json::Value function_call_added(const EngineStreamState& state, std::uint64_t index, const StreamedToolCall& call) {
  json::Object item;
  item["type"] = "function_call";
  item["id"] = function_call_item_id(state.job_id, index);
  item["call_id"] = call.call_id;
  item["name"] = call.name;
  // Sent empty even when argument text has already been gathered; take_tool_call sends that text
  // as a delta right after this event.
  item["arguments"] = "";
  item["status"] = "in_progress";
  json::Object event;
  event["type"] = "response.output_item.added";
  event["output_index"] = call.output_index;
  event["item"] = std::move(item);
  return event;
}

json::Value arguments_delta(const EngineStreamState& state, std::uint64_t index, const StreamedToolCall& call,
                            std::string_view delta) {
  json::Object event;
  event["type"] = "response.function_call_arguments.delta";
  event["item_id"] = function_call_item_id(state.job_id, index);
  event["output_index"] = call.output_index;
  event["delta"] = delta;
  return event;
}

// An id or name fragment: engines either cut the value into pieces or
// repeat the whole value in every chunk; both give the value once.
Result<void> apply_fragment(std::string& field, const json::Value* fragment, bool announced) {
  if (absent_or_null(fragment)) return {};
  if (!fragment->is_string()) return invalid_stream();
  const std::string_view text = fragment->get_string();
  if (text.empty()) return {};
  if (field.empty()) {
    field = text;
    return {};
  }
  // A piece equal to all that was gathered so far is a repeat and adds nothing: "get_" then
  // "weather" gives "get_weather", while "get_weather" sent twice stays as it is.
  if (text == field) return {};
  // Once announced, the value has gone out in an event and can no longer change. The repeat test
  // comes first so that an engine resending the whole value still passes.
  if (announced) return invalid_stream();
  field += text;
  return {};
}

Result<void> take_content(EngineStreamState& state, const json::Object& delta, std::vector<json::Value>& events) {
  const json::Value* content = member(delta, "content");
  if (absent_or_null(content)) return {};
  if (!content->is_string()) return invalid_stream();
  const std::string_view text = content->get_string();
  if (text.empty()) return {};
  // The first non-empty text announces the message, so a stream of tool calls alone never gets a
  // message item.
  if (!state.message_output_index) {
    // Read before the push below: if one tool call was announced earlier, the size is 1 and the
    // message gets output index 1.
    state.message_output_index = state.item_ids.size();
    state.item_ids.push_back(message_item_id(state.job_id));
    events.push_back(message_added(state));
    events.push_back(content_part_added(state));
  }
  state.content += text;
  events.push_back(text_delta(state, text));
  return {};
}

// Gathers one call's pieces under the engine's own index until both id and name are there, then
// announces the call and from then on passes its argument pieces through as they come.
Result<void> take_tool_call(EngineStreamState& state, const json::Value& element, std::vector<json::Value>& events) {
  const json::Object* object = element.if_object();
  if (!object) return invalid_stream();
  const json::Value* index_value = member(*object, "index");
  const auto index = index_value ? non_negative_integer(*index_value) : std::nullopt;
  // The index is required and runs from 0 to 127, which also bounds how many entries the map can
  // hold.
  if (!index || *index >= streamed_tool_call_limit) return invalid_stream();
  // A missing type passes, since later pieces may leave it out; a null one is refused.
  if (const json::Value* type = member(*object, "type"); type && !(type->is_string() && type->get_string() == "function"))
    return invalid_stream();
  const json::Value* function = member(*object, "function");
  if (function && !function->is_null() && !function->is_object()) return invalid_stream();
  // A null function ends up as a null pointer too, so it reads like a missing one and the name and
  // arguments below are simply absent.
  const json::Object* function_object = function ? function->if_object() : nullptr;

  // The entry is created by the first piece, so a call that never gets its id or name is still
  // there for finish_engine_stream to refuse.
  StreamedToolCall& call = state.tool_calls[*index];
  if (auto applied = apply_fragment(call.call_id, member(*object, "id"), call.announced); !applied) return applied;
  const json::Value* name = function_object ? member(*function_object, "name") : nullptr;
  if (auto applied = apply_fragment(call.name, name, call.announced); !applied) return applied;
  // Measures the joined text, not the piece: 100 bytes followed by 29 make 129 and are refused. It
  // stands before the announcement so that an overlong value is never sent.
  if (call.call_id.size() > streamed_tool_field_limit || call.name.size() > streamed_tool_field_limit)
    return invalid_stream();

  std::string_view fragment;
  const json::Value* arguments = function_object ? member(*function_object, "arguments") : nullptr;
  if (!absent_or_null(arguments)) {
    if (!arguments->is_string()) return invalid_stream();
    fragment = arguments->get_string();
    call.arguments += fragment;
  }
  std::string_view to_send = fragment;
  // Arguments may come ahead of the name. If {"a": arrives first and 1} comes with the name,
  // nothing goes out for the first piece, and this chunk sends {"a":1} as one delta.
  if (!call.announced && !call.call_id.empty() && !call.name.empty()) {
    call.announced = true;
    call.output_index = state.item_ids.size();
    state.item_ids.push_back(function_call_item_id(state.job_id, *index));
    events.push_back(function_call_added(state, *index, call));
    // What arrived before the call could be named goes out in one piece.
    to_send = call.arguments;
  }
  // For a call not yet announced the text just waits in call.arguments. On the announcing chunk
  // to_send is a view of that string, so nothing may append to it before this event is built.
  if (call.announced && !to_send.empty()) events.push_back(arguments_delta(state, *index, call, to_send));
  return {};
}


}  // namespace

std::string message_item_id(std::string_view job_id) { return "msg_" + std::string(job_id); }

// The index is the engine's tool call index, not the output index: for job "j1", call 0 announced
// after the message has the id "fc_j1_0" but output index 1.
std::string function_call_item_id(std::string_view job_id, std::uint64_t index) {
  return "fc_" + std::string(job_id) + "_" + std::to_string(index);
}

// The result views a string literal, not the argument, so it stays valid after the word is gone.
std::optional<std::string_view> known_finish_reason(std::string_view word) {
  for (std::string_view known : {std::string_view("tool_calls"), std::string_view("length"), std::string_view("stop")})
    if (word == known) return known;
  return std::nullopt;
}

Result<std::vector<json::Value>> parse_engine_stream_chunk(EngineStreamState& state, const json::Value& chunk) {
  const json::Object* object = chunk.if_object();
  if (object) {
    // Read ahead of the checks on choices, because usage may come in a chunk whose choices are
    // empty. A later usage replaces an earlier one.
    if (const json::Value* usage = member(*object, "usage"); usage && !usage->is_null()) state.usage = *usage;
  }
  const json::Value* choices = object ? member(*object, "choices") : nullptr;
  if (!choices || !choices->is_array()) return invalid_stream();
  const json::Array& list = choices->get_array();
  std::vector<json::Value> events;
  // This return comes before finish_reason is looked at, so a chunk with empty choices is still
  // accepted after the finish.
  if (list.empty()) return events;
  if (list.size() > 1) return invalid_stream();

  const json::Object* choice = list[0].if_object();
  if (!choice) return invalid_stream();
  const json::Value* index = member(*choice, "index");
  const auto index_number = index ? non_negative_integer(*index) : std::nullopt;
  // One answer per stream: just choice 0 is taken, and no further choice may follow the one that
  // carried the finish reason.
  if (!index_number || *index_number != 0 || state.finish_reason) return invalid_stream();
  const json::Value* delta_value = member(*choice, "delta");
  const json::Object* delta = delta_value ? delta_value->if_object() : nullptr;
  // The delta must be an object even in the finishing chunk, where an empty one will do.
  if (!delta) return invalid_stream();

  if (const json::Value* role = member(*delta, "role");
      role && !(role->is_string() && role->get_string() == "assistant"))
    return invalid_stream();
  // Reasoning yields no event here; it is gathered and appears in the completion that
  // finish_engine_stream builds.
  if (const json::Value* reasoning = member(*delta, "reasoning_content"); !absent_or_null(reasoning)) {
    if (!reasoning->is_string()) return invalid_stream();
    state.reasoning += reasoning->get_string();
  }
  // Another field name for reasoning would be lost without a word: refused.
  if (!absent_or_null(member(*delta, "reasoning"))) return invalid_stream();
  // Text is taken before tool calls, so when one chunk starts both, the message gets the lower
  // output index.
  if (auto taken = take_content(state, *delta, events); !taken) return std::unexpected(taken.error());

  if (const json::Value* calls = member(*delta, "tool_calls"); !absent_or_null(calls)) {
    if (!calls->is_array() || calls->get_array().size() > streamed_tool_call_limit) return invalid_stream();
    for (const json::Value& element : calls->get_array())
      if (auto taken = take_tool_call(state, element, events); !taken) return std::unexpected(taken.error());
  }

  // Handled last because the finishing chunk may still carry text or calls; setting it makes the
  // next chunk with a choice fail.
  if (const json::Value* finish = member(*choice, "finish_reason"); !absent_or_null(finish)) {
    const auto known = finish->is_string() ? known_finish_reason(finish->get_string()) : std::nullopt;
    if (!known) return invalid_stream();
    state.finish_reason = std::string(*known);
  }
  return events;
}

Result<json::Value> finish_engine_stream(EngineStreamState state) {
  if (!state.finish_reason) return fail(503, "ENGINE_STREAM_INTERRUPTED");
  json::Array tool_calls;
  // The map walks the calls by engine index, which may differ from the order they were announced
  // in; that order is kept in item_ids.
  for (auto& [index, call] : state.tool_calls) {
    if (!call.announced) return invalid_stream();
    json::Object function;
    function["name"] = std::move(call.name);
    function["arguments"] = std::move(call.arguments);
    json::Object entry;
    entry["id"] = std::move(call.call_id);
    entry["type"] = "function";
    entry["function"] = std::move(function);
    // Positions in the array close up gaps while item ids do not: calls 0 and 2 land at positions
    // 0 and 1, but their ids end in _0 and _2. The kept index lets a reader rebuild the same ids.
    entry["_tavrin_stream_index"] = index;
    tool_calls.push_back(std::move(entry));
  }
  // The reverse is accepted: calls may be present when the reason is "stop" or "length".
  if (*state.finish_reason == "tool_calls" && tool_calls.empty()) return invalid_stream();

  json::Object message;
  message["role"] = "assistant";
  // Content is an empty string when no text came, whereas tool_calls and reasoning_content are
  // left out when empty.
  message["content"] = std::move(state.content);
  if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);
  if (!state.reasoning.empty()) message["reasoning_content"] = std::move(state.reasoning);
  json::Object choice;
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = std::move(*state.finish_reason);
  json::Array choices;
  choices.push_back(std::move(choice));
  json::Array order;
  for (std::string& id : state.item_ids) order.push_back(json::Value(std::move(id)));
  json::Object completion;
  completion["choices"] = std::move(choices);
  completion["usage"] = std::move(state.usage);
  completion["_tavrin_stream_order"] = std::move(order);
  return json::Value(std::move(completion));
}

}  // namespace tavrin
