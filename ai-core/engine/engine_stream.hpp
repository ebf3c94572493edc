#pragma once
// The engine's streamed answer: server-sent events cut into JSON chunks
// within fixed limits, the answer a chunk carries, and the measure of a JSON
// value's memory.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin {

// 72 a value, plus a string's bytes, 72 a reserved but unused array slot, and
// an object member's key bytes plus 64; saturating.
std::uint64_t json_value_footprint(const json::Value& value);

// The bytes of answer a chunk carries: every string in its choices' deltas
// (content, reasoning, tool calls' ids, names and arguments), as the message
// a client builds from them holds them; saturating.
std::uint64_t chunk_answer_bytes(const json::Value& chunk);

// A streamed answer may carry as much as the same answer unstreamed, whose
// reply is read up to 8 MiB.
inline constexpr std::uint64_t streamed_answer_limit = 8388608;

// The payloads of the event's "data:" lines, in order, leading white space removed.
std::vector<std::string_view> collect_sse_data(std::string_view event);

// The streaming format names the role in the first chunk of every choice,
// and clients build each choice's message from it; an engine that leaves it
// out gets "role": "assistant" put first in that choice's delta. Chunks of
// choices already begun, and a first chunk that names a role, stay as they are.
class ChoiceRoles {
 public:
  void name_first(json::Value& chunk);

 private:
  std::vector<std::uint64_t> begun_;
};

// A client answers a tool call by its id, and some engines give calls none
// (or an empty one): such a call gets a new one (new_tool_call_id), in the
// first delta of the call, and every later delta of the call that names an
// id names the same one. Calls the engine named keep their ids.
class ToolCallIds {
 public:
  using NewId = std::string (*)();
  explicit ToolCallIds(NewId new_id);
  void name_calls(json::Value& chunk);

 private:
  NewId new_id_;
  // (choice index, call index): the id given, or none where the engine named it.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::optional<std::string>> seen_;
};

// The same for a whole completion: every tool call of its choices' messages
// without an id, or with an empty one, gets a new one.
void give_tool_call_ids(json::Value& completion, ToolCallIds::NewId new_id);

// Cuts the engine's event stream into chunks, each within the limits of one
// JSON document. What the chunks add up to is the reader's to bound: however
// long the stream, the buffer holds one event at most.
class EngineStreamDecoder {
 public:
  static constexpr std::size_t event_limit = 1048576;
  // As the footprint of an unstreamed completion.
  static constexpr std::uint64_t chunk_footprint_limit = 8388608;

  // Parsed JSON chunks completed by this piece, in order. Errors: RESULT_TOO_LARGE
  // (a chunk's footprint > 8 MiB), INVALID_ENGINE_STREAM (event > 1 MiB, buffer
  // > 1 MiB without an event, not UTF-8, not JSON), ENGINE_STREAM_FAILED (a chunk object with
  // member "error", or an "error:" line holding an object); all 503. A failure
  // after some chunks of the same piece hands those chunks back first and
  // answers every later call with the failure.
  Result<std::vector<json::Value>> feed(std::string_view piece);
  bool done() const { return done_; }  // "[DONE]" seen; later bytes are ignored
  // The failure that every later call answers with, once there is one.
  const std::optional<ApiError>& failure() const { return failure_; }
  // At the end of the body: ENGINE_STREAM_INTERRUPTED (503) unless done.
  Result<void> finish() const;

 private:
  // The next event's length and its delimiter's, when the buffer holds one.
  std::optional<std::pair<std::size_t, std::size_t>> next_event();
  Result<void> take_event(std::string_view event, std::vector<json::Value>& chunks);
  bool may_still_end_in_time() const;

  std::string buffer_;
  std::size_t head_ = 0;         // bytes of buffer_ already cut
  std::size_t searched_ = 0;     // buffer_ offset below which no delimiter starts
  bool done_ = false;
  std::optional<ApiError> failure_;
};

}  // namespace tavrin
