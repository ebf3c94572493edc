#pragma once
// The release check: which newer signed release the catalog offers on this
// server's channel, kept for 60 seconds per channel.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::server {

struct AppState;

inline constexpr std::chrono::seconds release_check_lifetime{60};

// "development" with prereleases or when the installed version has a
// pre-release part; else "stable".
std::string default_update_channel(bool prereleases);

// {data, installed_version, channel}: `data` holds no entry or the one
// offered release {id, version, notes, size, target, channel}. Without
// bypass_cache a result of the same channel under 60 seconds old answers.
// Failures are answered 503 through update_error.
boost::asio::awaitable<Result<json::Value>> check_for_update(const AppState& state, bool bypass_cache);

}  // namespace tavrin::server
