#pragma once
// The shape a read action's reply must have before the front end sees it.
#include <string_view>

#include "ai-chat/application/chat_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::chat {

inline constexpr std::size_t max_listed_backends = 16;
inline constexpr std::size_t max_backend_devices = 256;
inline constexpr std::size_t max_offer_entries = 10'000;

// The reply unchanged, or SERVER_INCOMPATIBLE; extra members are never refused.
ChatResult<json::Value> check_management_reply(std::string_view action, json::Value reply);

}  // namespace tavrin::chat
