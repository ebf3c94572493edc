#pragma once
// Server administration from the chat window: one action per request, run
// against the chosen connection's server through its management routes.
#include <boost/asio/awaitable.hpp>

#include "ai-chat/application/backend.hpp"

namespace tavrin::chat {

inline constexpr std::uint64_t max_idle_timeout_seconds = 86'400;
inline constexpr std::uint64_t min_idle_timeout_seconds = 10;

// The request object of op "management": "action", "args", "use_admin",
// "ticket" or "connection_id", and "reference" for the journal actions.
boost::asio::awaitable<ChatResult<json::Value>> run_management_action(BackendHandle backend,
                                                                      const json::Object& request);

}  // namespace tavrin::chat
