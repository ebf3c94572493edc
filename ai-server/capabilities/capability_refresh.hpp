#pragma once
// The background refresh of capability knowledge: one pass at start, then
// every 900 s while passes succeed, a back-off of 30 s doubling to 900 s
// while they fail, and at once when an installation wakes it.
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

#include "ai-server/startup/state.hpp"

namespace tavrin::server {

inline constexpr std::chrono::seconds refresh_success_wait{900};
inline constexpr std::chrono::seconds refresh_first_backoff{30};
inline constexpr std::chrono::seconds refresh_longest_backoff{900};
inline constexpr std::size_t revision_walk_steps = 128;

enum class RefreshWaitEnd { shutdown, wake, elapsed };

// What a wait between passes is made of; tests replace both.
struct RefreshTiming {
  // Ends on the shutdown token, `capability_wake` or the time; tells which
  // events were ready.
  struct Ready {
    bool shutdown = false;
    bool wake = false;
    bool elapsed = false;
  };
  std::function<boost::asio::awaitable<Ready>(const AppState& state, std::chrono::seconds wait)> wait;
  // The order in which ready events are looked at, fresh each time.
  std::function<std::array<RefreshWaitEnd, 3>()> order;
};

RefreshTiming default_refresh_timing();

// The first ready event in `order`.
RefreshWaitEnd first_ready(const RefreshTiming::Ready& ready, const std::array<RefreshWaitEnd, 3>& order);

// One pass over the installed models of the file distribution: true when
// each succeeded. A model's failure is recorded on its entry and in the
// diagnostic log; shutdown ends the pass and leaves the model in progress.
boost::asio::awaitable<bool> refresh_capability_knowledge(const AppState& state);

// Returns when the shutdown token is cancelled.
boost::asio::awaitable<void> capability_refresh_task(AppState state, RefreshTiming timing = default_refresh_timing());

}  // namespace tavrin::server
