/*
 * Cuts a streamed body into events and reads them, whatever the piece boundaries. Each feed() adds
 * to buffer_, cuts off the complete events and passes them to take_event(), which checks their
 * numbering against expected_ and either hands out text or stores the final response in final_.
 * Once the body has ended, finish() reports what final_ holds. parse_response_output() uses none
 * of this state and reads the text from a response value.
 */
#include "ai-chat/transport/responses_stream.hpp"

#include "ai-core/unicode.hpp"

namespace tavrin::chat {

namespace {

// Accepts null and non-objects, so lookups can be nested without a check at each step. The result
// points into `value` and lives no longer than it.
const json::Value* member(const json::Value* value, std::string_view name) {
  if (!value || !value->is_object()) return nullptr;
  return value->as_object().if_contains(name);
}

// The joined data lines of one event.
std::string event_data(std::string_view event) {
  std::string data;
  // Tracks whether a data line was seen rather than whether `data` is empty, so an empty first
  // line still counts: "data:" then "data: x" gives "\nx".
  bool any = false;
  for (;;) {
    const auto end = event.find('\n');
    std::string_view line = event.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("data:")) {
      if (any) data += '\n';
      data += trim_leading_unicode_whitespace(line.substr(5));
      any = true;
    }
    if (end == std::string_view::npos) break;
    event.remove_prefix(end + 1);
  }
  return data;
}

}  // namespace

ChatResult<std::vector<std::string>> ResponsesStreamReader::feed(std::string_view piece) {
  // Counted over the whole stream, delimiters included, and checked before the piece is buffered.
  total_ += piece.size();
  if (total_ > max_stream_bytes) return chat_failure("RESPONSE_TOO_LARGE");
  buffer_.append(piece);
  std::vector<std::string> deltas;
  // Events are cut from the front; the buffer is compacted once per piece.
  std::size_t start = 0;
  ChatResult<void> outcome;
  for (;;) {
    const std::string_view rest = std::string_view(buffer_).substr(start);
    const auto lf = rest.find("\n\n");
    // Only a CR LF CR LF that begins before the first LF LF matters: search no further.
    const auto crlf = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 3).find("\r\n\r\n");
    if (lf == std::string_view::npos && crlf == std::string_view::npos) {
      // Without this limit a stream that never sends a blank line would grow the buffer up to the
      // total limit.
      if (rest.size() > max_event_bytes) outcome = chat_failure("INVALID_RESPONSE_STREAM");
      break;
    }
    // With LF LF at 10 the search window is 13 bytes, so a four-byte CR LF CR LF found in it
    // starts at 9 or earlier and ends the event first.
    const bool by_lf = crlf == std::string_view::npos || (lf != std::string_view::npos && lf < crlf);
    const std::size_t end = by_lf ? lf : crlf;
    const std::size_t delimiter = by_lf ? 2 : 4;
    // UTF-8 is checked per event, not per piece, because a piece may end in the middle of a
    // character.
    if (end > max_event_bytes || !json::is_valid_utf8(rest.substr(0, end + delimiter))) {
      outcome = chat_failure("INVALID_RESPONSE_STREAM");
      break;
    }
    start += end + delimiter;
    if (outcome = take_event(rest.substr(0, end), deltas); !outcome) break;
  }
  // Waits until the loop is over, since `rest` and the event views point into the buffer.
  buffer_.erase(0, start);
  // Deltas from earlier events of the same piece are dropped with the failure.
  if (!outcome) return std::unexpected(outcome.error());
  return deltas;
}

ChatResult<void> ResponsesStreamReader::take_event(std::string_view event, std::vector<std::string>& deltas) {
  const std::string data = event_data(event);
  // An event without data takes no sequence number.
  if (data.empty()) return {};
  auto parsed = json::parse_value(data);
  if (!parsed) return chat_failure("INVALID_DATA");
  const json::Value* number = member(&*parsed, "sequence_number");
  // Numbers start at 0 and rise by one: after 0 and 1, a 3 is refused, as is a repeated 1. With
  // `final_` set, a further event with data fails too.
  if (!number || final_ || !(number->is_uint64() || (number->is_int64() && number->as_int64() >= 0)) ||
      number->to_number<std::uint64_t>() != expected_)
    return chat_failure("INVALID_RESPONSE_STREAM");
  ++expected_;
  const json::Value* type = member(&*parsed, "type");
  // Events of no known type are ignored, but their number has already been counted.
  if (!type || !type->is_string()) return {};
  const std::string_view kind = type->as_string();
  if (kind == "response.output_text.delta") {
    const json::Value* delta = member(&*parsed, "delta");
    if (!delta || !delta->is_string()) return chat_failure("INVALID_RESPONSE_STREAM");
    const std::string_view text = delta->as_string();
    if (text_bytes_ + text.size() > max_streamed_text_bytes) return chat_failure("RESPONSE_TOO_LARGE");
    text_bytes_ += text.size();
    deltas.emplace_back(text);
  } else if (kind == "response.completed" || kind == "response.incomplete") {
    const json::Value* response = member(&*parsed, "response");
    // A missing response is stored as JSON null, which still marks the stream as finished.
    final_ = response ? *response : json::Value(nullptr);
  } else if (kind == "response.failed") {
    const json::Value* code = member(member(member(&*parsed, "response"), "error"), "code");
    if (code && code->is_string()) return std::unexpected(new_chat_error(code->as_string()));
    return chat_failure("GENERATION_FAILED");
  }
  return {};
}

ChatResult<json::Value> ResponsesStreamReader::finish() {
  if (!final_) return chat_failure("CONNECTION_INTERRUPTED");
  return *final_;
}

ChatResult<std::string> parse_response_output(const json::Value& response) {
  const json::Value* output = member(&response, "output");
  if (!output || !output->is_array()) return chat_failure("INVALID_SERVER_RESPONSE");
  std::string text;
  for (const auto& item : output->as_array()) {
    const json::Value* type = member(&item, "type");
    const std::string_view kind = type && type->is_string() ? std::string_view(type->as_string()) : "";
    // Reasoning items add nothing to the answer; any other kind but a message fails the whole
    // call, so no partial text is returned.
    if (kind == "reasoning") continue;
    if (kind != "message") return chat_failure("UNSUPPORTED_RESPONSE_OUTPUT");
    const json::Value* content = member(&item, "content");
    if (!content || !content->is_array()) return chat_failure("INVALID_SERVER_RESPONSE");
    for (const auto& part : content->as_array()) {
      const json::Value* part_type = member(&part, "type");
      if (!part_type || !part_type->is_string() || part_type->as_string() != "output_text")
        return chat_failure("UNSUPPORTED_RESPONSE_OUTPUT");
      const json::Value* part_text = member(&part, "text");
      if (!part_text || !part_text->is_string()) return chat_failure("INVALID_SERVER_RESPONSE");
      text += part_text->as_string();
    }
  }
  return text;
}

}  // namespace tavrin::chat
