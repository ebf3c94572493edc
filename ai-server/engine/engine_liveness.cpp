#include "ai-server/engine/engine_liveness.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "ai-platform/interval_timer.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The engine's metrics are a few hundred bytes; more is no answer of it.
constexpr std::uint64_t metrics_limit = 65'536;
// How often an engine that answers that it still holds an abandoned request
// is asked again.
constexpr milliseconds settle_look{5};
// How soon an engine that showed nothing, or gave no answer, is asked again.
constexpr milliseconds ask_again{1000};
// The least time an answer is given: a limit that has passed still asks once.
constexpr milliseconds least_limit{100};

milliseconds until(Clock::time_point deadline) {
  return std::max(least_limit, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

platform::JobChild::Hold hold_of(const RunningEngine& engine) {
  return engine.process ? engine.process->hold() : platform::JobChild::Hold::none;
}

// Its health route answers 2xx: an engine that says it is unwell is not kept.
asio::awaitable<bool> health_answered(const RunningEngine& engine, milliseconds limit) {
  EngineHttpRequest request;
  request.path = "/health";
  request.api_key = engine.api_key;
  request.time_limit = limit;
  auto reply = co_await send_engine_request(engine.base_url, std::move(request));
  co_return reply && reply->status() >= 200 && reply->status() <= 299;
}

}  // namespace

asio::awaitable<std::optional<EngineLoad>> ask_engine_load(const RunningEngine& engine, milliseconds limit) {
  EngineHttpRequest request;
  request.path = "/metrics";
  request.api_key = engine.api_key;
  request.time_limit = limit;
  auto reply = co_await send_engine_request(engine.base_url, std::move(request));
  if (!reply || reply->status() < 200 || reply->status() > 299) co_return std::nullopt;
  auto text = co_await read_capped_body(*reply, metrics_limit);
  if (!text) co_return std::nullopt;
  co_return parse_engine_metrics(*text);
}

asio::awaitable<void> until_engine_stalls(const RunningEngine& engine, EngineTimes times, milliseconds tick) {
  const std::shared_ptr<EngineProgress> progress = engine.progress;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<EngineLoad> last;
  for (;;) {
    // Not redirected: a cancelled wait ends the watch.
    timer.expires_after(tick);
    co_await timer.async_wait(asio::use_awaitable);
    if (progress->awaiting == 0 || !engine.process) {
      last.reset();
      continue;
    }
    const Clock::time_point since = progress->progressed_at();
    if (Clock::now() - since < times.quiet_limit) continue;
    const platform::JobChild::Hold hold = hold_of(engine);
    if (hold == platform::JobChild::Hold::stopped) co_return;
    if (hold == platform::JobChild::Hold::traced) {
      progress->shown_at = Clock::now();
      continue;
    }
    const Clock::time_point deadline = since + times.progress_limit;
    if (Clock::now() >= deadline) co_return;
    const Clock::time_point bytes_before = progress->last_byte_at;
    const std::optional<EngineLoad> load = co_await ask_engine_load(engine, until(deadline));
    // Bytes that came meanwhile, or a request that ended (its engine perhaps
    // replaced), tell more than the answer.
    if (progress->last_byte_at != bytes_before || progress->awaiting == 0) continue;
    if (load && engine_progressed(*load, last)) {
      // Asked again once another quiet limit has passed.
      progress->shown_at = Clock::now();
    } else {
      co_await platform::pause(std::min(ask_again, until(deadline)));
    }
    if (load) last = load;
  }
}

asio::awaitable<bool> engine_settled(RunningEngine& engine, EngineTimes times) {
  // A process half started (no identity yet) or gone is not kept.
  if (!engine.process || engine.identity_key.empty() || engine.process->exit_status()) co_return false;
  auto exited = engine.process->try_wait();
  if (!exited || *exited) co_return false;
  const platform::JobChild::Hold hold = hold_of(engine);
  if (hold != platform::JobChild::Hold::none) co_return hold == platform::JobChild::Hold::traced;
  if (!co_await health_answered(engine, times.settle_limit)) co_return false;
  const Clock::time_point deadline = std::max(engine.progress->progressed_at() + times.progress_limit,
                                              Clock::now() + times.settle_limit);
  Clock::time_point shown = Clock::now();
  std::optional<EngineLoad> last;
  while (Clock::now() < deadline) {
    const std::optional<EngineLoad> load = co_await ask_engine_load(engine, until(deadline));
    if (!load) co_return false;
    if (load->requests_processing == 0) co_return true;
    if (last && load->decodes != last->decodes) shown = Clock::now();
    if (Clock::now() - shown > times.settle_limit) co_return false;
    last = load;
    co_await platform::pause(settle_look);
  }
  co_return false;
}

}  // namespace tavrin::server
