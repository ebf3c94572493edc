/*
 * Builds the closing events of a Responses stream from the finished response object.
 * responses_event_items walks the output in order and gives each item its closing events, adding
 * the opening event and the whole text or arguments first for an item whose id is not among the
 * announced ones. A client thus sees the same sequence for an item whether it was streamed live or
 * not. One final event with the whole response ends the list.
 */
#include "ai-core/inference/responses_events.hpp"

namespace tavrin {

namespace {

using json::member_or_null;

using json::is_text;

// Works on a copy that shows the item as it stood at its start: text and arguments are emptied
// because later events bring them, and the finished item goes out whole in the done event.
json::Value added_form(const json::Value& item) {
  json::Value added = item;
  json::Object* object = added.if_object();
  if (!object) return added;
  (*object)["status"] = "in_progress";
  const json::Value type = member_or_null(item, "type");
  if (is_text(type, "message")) (*object)["content"] = json::Array();
  if (is_text(type, "function_call")) (*object)["arguments"] = "";
  // The encrypted content appears first in response.output_item.done, which carries the item
  // unchanged.
  object->erase("encrypted_content");
  return added;
}

json::Object event_of(std::string_view type) {
  json::Object event;
  event["type"] = type;
  return event;
}

json::Object part_event(std::string_view type, const json::Value& item_id, std::size_t output_index,
                        std::size_t content_index) {
  json::Object event = event_of(type);
  event["item_id"] = item_id;
  event["output_index"] = output_index;
  event["content_index"] = content_index;
  return event;
}

void close_message_parts(const json::Value& item, const json::Value& item_id, std::size_t output_index, bool announced,
                         std::vector<json::Value>& events) {
  const json::Value content = member_or_null(item, "content");
  if (!content.is_array()) return;
  std::size_t content_index = 0;
  for (const json::Value& part : content.get_array()) {
    const json::Value text = member_or_null(part, "text");
    // An announced message already had its part opened and its text sent as deltas, so repeating
    // them would double the text at the client. Otherwise the part opens empty and one delta
    // brings the whole text.
    if (!announced) {
      // A part also starts with a "type" member, so the event helper serves to build it.
      json::Object empty_part = event_of("output_text");
      empty_part["text"] = "";
      empty_part["annotations"] = json::Array();
      empty_part["logprobs"] = json::Array();
      json::Object added = part_event("response.content_part.added", item_id, output_index, content_index);
      added["part"] = std::move(empty_part);
      events.emplace_back(std::move(added));
      json::Object delta = part_event("response.output_text.delta", item_id, output_index, content_index);
      delta["delta"] = text;
      delta["logprobs"] = json::Array();
      events.emplace_back(std::move(delta));
    }
    // Sent in both cases with the full text: for an unannounced part holding "Hi" the order is
    // part added, delta "Hi", text done, part done.
    json::Object text_done = part_event("response.output_text.done", item_id, output_index, content_index);
    text_done["text"] = text;
    text_done["logprobs"] = json::Array();
    events.emplace_back(std::move(text_done));
    json::Object part_done = part_event("response.content_part.done", item_id, output_index, content_index);
    part_done["part"] = part;
    events.emplace_back(std::move(part_done));
    ++content_index;
  }
}

void close_function_call(const json::Value& item, const json::Value& item_id, std::size_t output_index, bool announced,
                         std::vector<json::Value>& events) {
  const json::Value arguments = member_or_null(item, "arguments");
  // As with message text, arguments already streamed are not sent again as a delta; the done event
  // below repeats them in full either way.
  if (!announced) {
    json::Object delta = event_of("response.function_call_arguments.delta");
    delta["item_id"] = item_id;
    delta["output_index"] = output_index;
    delta["delta"] = arguments;
    events.emplace_back(std::move(delta));
  }
  json::Object done = event_of("response.function_call_arguments.done");
  done["item_id"] = item_id;
  done["output_index"] = output_index;
  done["name"] = member_or_null(item, "name");
  done["arguments"] = arguments;
  events.emplace_back(std::move(done));
}

}  // namespace

std::vector<json::Value> responses_event_items(const json::Value& response,
                                               const std::set<std::string, std::less<>>& announced_ids) {
  std::vector<json::Value> events;
  const json::Value output = member_or_null(response, "output");
  if (output.is_array()) {
    // The position in the output array is the output index, so announced items must stand in the
    // array in the order they were announced for these events to match the earlier ones.
    std::size_t output_index = 0;
    for (const json::Value& item : output.get_array()) {
      const json::Value item_id = member_or_null(item, "id");
      // An item without a string id can't be matched and is treated as unannounced. The set's
      // std::less<> lets it be searched by a view, without building a string.
      const bool announced = item_id.is_string() && announced_ids.contains(std::string_view(item_id.get_string()));
      if (!announced) {
        json::Object added = event_of("response.output_item.added");
        added["output_index"] = output_index;
        added["item"] = added_form(item);
        events.emplace_back(std::move(added));
      }
      // Items of other types have no parts to close and get just the added event, if not yet
      // announced, and the done event.
      const json::Value type = member_or_null(item, "type");
      if (is_text(type, "message")) close_message_parts(item, item_id, output_index, announced, events);
      if (is_text(type, "function_call")) close_function_call(item, item_id, output_index, announced, events);
      json::Object done = event_of("response.output_item.done");
      done["output_index"] = output_index;
      done["item"] = item;
      events.emplace_back(std::move(done));
      ++output_index;
    }
  }
  // Only the exact status "incomplete" selects response.incomplete. This event is sent even when
  // the output is missing or not an array, so the list is never empty.
  const bool incomplete = is_text(member_or_null(response, "status"), "incomplete");
  json::Object last = event_of(incomplete ? "response.incomplete" : "response.completed");
  last["response"] = response;
  events.emplace_back(std::move(last));
  return events;
}

}  // namespace tavrin
