#include "ai-server/engine/engine_liveness.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "ai-platform/interval_timer.hpp"
#include "ai-platform/process_activity.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The engine's metrics are a few hundred bytes; more is no answer of it.
constexpr std::uint64_t metrics_limit = 65'536;
// How soon an engine that showed nothing, or gave no answer, is asked again.
constexpr milliseconds ask_again{1000};
// The least time an answer is given: a limit that has passed still asks once.
constexpr milliseconds least_limit{100};
// The longest time between two looks at the engine's process during a run,
// and the least share of a CPU it must use between two to count as
// computing: its threads that answer the server's polls use far less.
constexpr milliseconds longest_look{1000};
constexpr double computing_share = 0.05;
// How often a settling engine's process is looked at; after an unstreamed
// answer, how long it must use no CPU before it is asked whether it let the
// request go, and how far apart it is asked (more than the second the
// answer's task waits for a result).
constexpr milliseconds settle_look{25};
constexpr milliseconds idle_window{100};
constexpr milliseconds metrics_spacing{1500};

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

// Looks at the engine's process every `tick`, as often as `look` allows, and
// ends once the engine has stalled.
asio::awaitable<void> watch_progress(const RunningEngine& engine, EngineTimes times, milliseconds tick) {
  const std::shared_ptr<EngineProgress> progress = engine.progress;
  const milliseconds look = std::clamp(times.quiet_limit, tick, longest_look);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<platform::JobMeter> meter;
  std::optional<platform::ProcessActivity> sampled;
  Clock::time_point sampled_at{};
  for (;;) {
    // Not redirected: a cancelled wait ends the watch.
    timer.expires_after(tick);
    co_await timer.async_wait(asio::use_awaitable);
    if (progress->awaiting == 0 || !engine.process) {
      meter.reset();
      continue;
    }
    const Clock::time_point now = Clock::now();
    const pid_t pid = engine.process->pid();
    if (!meter || meter->leader() != pid) {
      meter.emplace(pid);
      sampled.reset();
      sampled_at = {};
    }
    if (now - sampled_at >= look) {
      const auto activity = meter->read();
      const auto window = std::chrono::duration_cast<milliseconds>(now - sampled_at);
      if (activity && sampled && platform::computed_between(*sampled, *activity, window, computing_share))
        progress->computed_at = now;
      if (activity && sampled && platform::read_between(*sampled, *activity)) progress->read_at = now;
      sampled = activity;
      sampled_at = now;
    }
    const bool quiet = now - progress->progressed_at() >= times.quiet_limit;
    // Once its rates are known, a decode far longer than they allow has
    // stalled, however its threads spin.
    const bool overdue = progress->decode_limit && now - progress->decoded_at() >= *progress->decode_limit;
    if (!quiet && !overdue) continue;
    const platform::JobChild::Hold hold = hold_of(engine);
    if (hold == platform::JobChild::Hold::stopped) co_return;
    if (hold == platform::JobChild::Hold::traced) {
      progress->shown_at = now;
      continue;
    }
    if (overdue || now - progress->progressed_at() >= times.progress_limit) co_return;
  }
}

// Asks the engine's metrics once a quiet limit has passed without progress;
// once its decodes are limited, without a decode seen ending, however its
// process computes. An ask waits for as long as the decode that runs: the
// watch beside it judges meanwhile. Runs until cancelled.
asio::awaitable<void> ask_while_quiet(const RunningEngine& engine, EngineTimes times, milliseconds tick) {
  const std::shared_ptr<EngineProgress> progress = engine.progress;
  std::optional<EngineLoad> last;
  for (;;) {
    co_await platform::pause(tick);
    if (progress->awaiting == 0 || !engine.process) {
      last.reset();
      continue;
    }
    const std::optional<milliseconds> decode_limit = progress->decode_limit;
    const Clock::time_point since = decode_limit ? progress->decoded_at() : progress->progressed_at();
    if (Clock::now() - since < times.quiet_limit) continue;
    const Clock::time_point bytes_before = progress->last_byte_at;
    const milliseconds limit = std::max(times.progress_limit, decode_limit.value_or(milliseconds(0)));
    const std::optional<EngineLoad> load = co_await ask_engine_load(engine, limit);
    // Bytes that came meanwhile, or a request that ended (its engine perhaps
    // replaced), tell more than the answer.
    if (progress->last_byte_at != bytes_before || progress->awaiting == 0) continue;
    if (load && engine_progressed(*load, last))
      progress->shown_at = Clock::now();  // asked again once another quiet limit has passed
    else
      co_await platform::pause(ask_again);
    if (load) last = load;
  }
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

asio::awaitable<void> limit_decodes(RunningEngine& engine, std::uint64_t prompt_tokens, std::uint32_t batch,
                                    EngineTimes times) {
  engine.progress->decode_limit.reset();
  // It holds no request: it answers at once.
  const std::optional<EngineLoad> load = co_await ask_engine_load(engine, times.settle_limit);
  const std::optional<EngineRates> own = load && load->work ? measured_rates(*load->work) : std::nullopt;
  if (own) engine.rates = KnownRates{engine.identity_key, *own};
  if (!engine.rates || engine.rates->identity_key != engine.identity_key) co_return;
  engine.progress->decode_limit = decode_limit(engine.rates->rates, prompt_tokens, batch, times.progress_limit);
}

asio::awaitable<void> until_engine_stalls(const RunningEngine& engine, EngineTimes times, milliseconds tick) {
  auto watch = watch_progress(engine, times, tick);
  auto ask = ask_while_quiet(engine, times, tick);
  auto race = std::move(watch) || std::move(ask);
  co_await std::move(race);
}

asio::awaitable<bool> engine_settled(RunningEngine& engine, EngineTimes times, bool unstreamed_left) {
  // A process half started (no identity yet) or gone is not kept.
  if (!engine.process || engine.identity_key.empty() || engine.process->exit_status()) co_return false;
  auto exited = engine.process->try_wait();
  if (!exited || *exited) co_return false;
  const platform::JobChild::Hold hold = hold_of(engine);
  if (hold != platform::JobChild::Hold::none) co_return hold == platform::JobChild::Hold::traced;
  if (!co_await health_answered(engine, times.settle_limit)) co_return false;
  const Clock::time_point deadline = std::max(engine.progress->progressed_at() + times.progress_limit,
                                              Clock::now() + times.settle_limit);
  platform::JobMeter meter(engine.process->pid());
  std::optional<platform::ProcessActivity> sampled = meter.read();
  // A stream's task sees its client gone at its next token, a refused
  // request has none: the engine is asked at once, and as often as it is
  // looked at. An unstreamed answer's task looks only after a second without
  // an answer of the loop: the engine is asked once its process is idle
  // (still at work on the answer, or just done with it, asking would put off
  // that look), and seldom.
  const milliseconds idle = unstreamed_left ? idle_window : milliseconds(0);
  const milliseconds spacing = unstreamed_left ? metrics_spacing : settle_look;
  Clock::time_point shown = Clock::now();
  Clock::time_point computed = shown;
  std::optional<Clock::time_point> asked;
  std::optional<EngineLoad> last;
  while (Clock::now() < deadline) {
    Clock::time_point now = Clock::now();
    if (asked || unstreamed_left) {
      co_await platform::pause(settle_look);
      const auto activity = meter.read();
      if (!activity) co_return false;
      now = Clock::now();
      // Any CPU time at all, a thread running or storage read: no one asks
      // it anything meanwhile.
      if (!sampled || activity->cpu_time != sampled->cpu_time || activity->running > 0 ||
          platform::read_between(*sampled, *activity))
        computed = shown = now;
      sampled = activity;
    }
    if (now - computed >= idle && (!asked || now - *asked >= spacing)) {
      asked = now;
      const std::optional<EngineLoad> load = co_await ask_engine_load(engine, until(deadline));
      if (!load) co_return false;
      if (load->requests_processing == 0) co_return true;
      now = Clock::now();
      if (last && load->decodes != last->decodes) shown = now;
      last = load;
    }
    if (now - shown > times.settle_limit) co_return false;
  }
  co_return false;
}

}  // namespace tavrin::server
