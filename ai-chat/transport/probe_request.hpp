#pragma once
// The probe: one short, non-streamed question to one model of a server, with
// the client key, counted first; the administration's model test.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "ai-chat/application/chat_error.hpp"
#include "ai-chat/transport/server_client.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::chat {

inline constexpr unsigned probe_output_tokens = 64;

// {"text", "status", "input_tokens", "model"}; with `cancel`, a cancellation
// ends whichever request waits with REQUEST_CANCELLED.
boost::asio::awaitable<ChatResult<json::Value>> run_probe_request(const ServerClient& client, std::string model,
                                                                  std::string text, CancelToken* cancel = nullptr);

}  // namespace tavrin::chat
