#pragma once
// The engine's streamed chat completion of a Responses job, read chunk by
// chunk into the Responses stream events the job publishes, and assembled
// at the end into the completion the Responses object is built from.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin {

// The tool calls of one stream; what their texts add up to is bounded with
// the rest of the answer by the stream's reader.
inline constexpr std::size_t streamed_tool_call_limit = 128;
inline constexpr std::size_t streamed_tool_field_limit = 128;

struct StreamedToolCall {
  std::string call_id;
  std::string name;
  std::string arguments;
  std::uint64_t output_index = 0;
  bool announced = false;
};

struct EngineStreamState {
  explicit EngineStreamState(std::string job_id) : job_id(std::move(job_id)) {}

  std::string job_id;
  std::optional<std::uint64_t> message_output_index;
  std::string content;
  std::string reasoning;
  // Announced items in announcement order; the size is the next output index.
  std::vector<std::string> item_ids;
  std::optional<std::string> finish_reason;
  json::Value usage;
  std::map<std::uint64_t, StreamedToolCall> tool_calls;
};

// "msg_<job>" and "fc_<job>_<index>".
std::string message_item_id(std::string_view job_id);
std::string function_call_item_id(std::string_view job_id, std::uint64_t index);

// The events one chunk yields, in stream order. INVALID_ENGINE_STREAM (503)
// for any chunk out of form.
// On failure what the state already took stays; the caller fails the job.
Result<std::vector<json::Value>> parse_engine_stream_chunk(EngineStreamState& state, const json::Value& chunk);

// The chat completion of the whole stream, with `_tavrin_stream_order` and,
// in each tool call, `_tavrin_stream_index`. ENGINE_STREAM_INTERRUPTED
// without a finish reason; INVALID_ENGINE_STREAM for a call never announced
// or "tool_calls" without any call.
Result<json::Value> finish_engine_stream(EngineStreamState state);

// "tool_calls", "length" or "stop", exactly.
std::optional<std::string_view> known_finish_reason(std::string_view word);

}  // namespace tavrin
