#include "ai-server/engine/engine_liveness.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tavrin::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

asio::awaitable<bool> health_answered(const RunningEngine& engine, std::chrono::milliseconds limit) {
  EngineHttpRequest request;
  request.path = "/health";
  request.api_key = engine.api_key;
  request.time_limit = limit;
  auto reply = co_await send_engine_request(engine.base_url, std::move(request));
  co_return reply.has_value();
}

}  // namespace

asio::awaitable<void> until_engine_hung(const RunningEngine& engine, EngineTimes times,
                                        std::chrono::milliseconds tick) {
  const std::shared_ptr<const EngineProgress> progress = engine.progress;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::time_point answered_at{};
  for (;;) {
    // Not redirected: a cancelled wait ends the watch.
    timer.expires_after(tick);
    co_await timer.async_wait(asio::use_awaitable);
    if (progress->awaiting == 0 || !engine.process) continue;
    const Clock::time_point quiet_since = std::max(progress->last_byte_at, answered_at);
    if (Clock::now() - quiet_since < times.quiet_limit) continue;
    if (engine.process->stopped()) co_return;
    const Clock::time_point before = progress->last_byte_at;
    const bool answered = co_await health_answered(engine, times.health_limit);
    if (answered) {
      answered_at = Clock::now();
      continue;
    }
    // Bytes that came meanwhile, or a request that ended (its engine perhaps
    // replaced), show no hang.
    if (progress->last_byte_at != before || progress->awaiting == 0) continue;
    co_return;
  }
}

}  // namespace tavrin::server
