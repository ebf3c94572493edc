#pragma once
// GET and PUT /api/v1/settings: the settings in force, and their whole
// replacement under the revision rule and the network configuration lock.
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "ai-core/config/settings.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

// How long a save waits for the network configuration lock, and how often it looks.
inline constexpr std::chrono::milliseconds settings_lock_wait{10'000};
inline constexpr std::chrono::milliseconds settings_lock_retry{50};

boost::asio::awaitable<HttpResponse> get_settings(RouteInput input);

// {"settings": the saved settings, "listener_change": "applied_after_response"}.
// The checks run in this order: the settings rules, the lock, the HTTPS
// configuration in force, the revision, the default model.
boost::asio::awaitable<HttpResponse> save_settings(RouteInput input, Settings body);

}  // namespace tavrin::server
