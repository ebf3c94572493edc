#pragma once
// The event stream of a streamed answer: events cut from body pieces, their
// data lines joined and read as JSON, numbered in order; text deltas handed
// out, the final response kept. And the answer text of a final response.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-chat/application/chat_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::chat {

inline constexpr std::size_t max_stream_bytes = 33'554'432;
inline constexpr std::size_t max_event_bytes = 8'388'608;
inline constexpr std::size_t max_streamed_text_bytes = 8'388'608;
inline constexpr std::size_t max_error_body_bytes = 1'048'576;

class ResponsesStreamReader {
 public:
  // The text deltas this piece completes, in order; a failure ends the stream.
  ChatResult<std::vector<std::string>> feed(std::string_view piece);
  // The final response, or CONNECTION_INTERRUPTED when none arrived.
  ChatResult<json::Value> finish();

 private:
  ChatResult<void> take_event(std::string_view event, std::vector<std::string>& deltas);

  std::string buffer_;
  std::size_t total_ = 0;
  std::uint64_t expected_ = 0;
  std::optional<json::Value> final_;
  std::size_t text_bytes_ = 0;
};

// The text of a final response's message items.
ChatResult<std::string> parse_response_output(const json::Value& response);

}  // namespace tavrin::chat
