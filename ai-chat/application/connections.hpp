#pragma once
// Connection tests, tickets, and the save that makes a tested connection the
// current one (its key in the vault on request).
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "ai-chat/application/backend.hpp"
#include "ai-chat/application/chat_records.hpp"

namespace tavrin::chat {

struct ConnectionTestRequest {
  std::string url;
  std::optional<std::string> key;
  bool keep_key = false;
  std::optional<std::string> base_ticket;
};

// {"ticket", "discovery", "connection"}.
boost::asio::awaitable<ChatResult<json::Value>> test_connection(Backend& backend, ConnectionTestRequest request);
// The snapshot; `preferences` in place of the stored ones when given.
boost::asio::awaitable<ChatResult<json::Value>> save_tested_connection(Backend& backend, std::string ticket,
                                                                       bool remember,
                                                                       std::optional<Preferences> preferences);
void drop_test(Backend& backend, std::string_view ticket);

}  // namespace tavrin::chat
