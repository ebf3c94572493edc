/*
 * Measures the engine's rate while a completion runs. Beginning a measurement raises a number in
 * the shared tracker and spawns a task that, on each tick, asks the engine for its slots, works
 * out a rate and publishes it to the tracker and the resource history. Task and guard both carry
 * that number, and they touch the tracker's figures only while it still matches, so an older
 * measurement ending late leaves a newer one alone.
 */
#include "ai-server/engine/generation_metrics.hpp"

#include <boost/asio/this_coro.hpp>

#include <string>
#include <utility>

#include "ai-platform/interval_timer.hpp"
#include "ai-server/engine/engine_client.hpp"
#include "ai-server/engine/resource_telemetry.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

// The engine's slot listing, or nothing when the poll fails in any way.
asio::awaitable<std::optional<json::Value>> poll_slots(const std::string& base_url, const std::string& api_key) {
  EngineHttpRequest request;
  request.method = boost::beast::http::verb::get;
  request.path = "/slots";
  request.api_key = api_key;
  request.time_limit = slots_time_limit;
  auto reply = co_await send_engine_request(base_url, std::move(request));
  if (!reply || reply->status() < 200 || reply->status() > 299) co_return std::nullopt;
  auto value = co_await read_capped_json_response(*reply, slots_reply_limit);
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

std::string_view metric_name(GenerationPhase phase) {
  return phase == GenerationPhase::generation ? "engine_generation" : "engine_prompt_processing";
}

// One tick's outcome; false when the measurement is no longer this task's.
bool publish_tick(Locked<GenerationTracker>& tracker, ResourceTelemetry& telemetry, std::uint64_t generation,
                  const std::optional<SlotRate>& rate, std::chrono::steady_clock::time_point now,
                  std::uint64_t unix_now) {
  // Held to the end of the function, so the guard's end or a newer begin cannot come between the
  // check below and the writes.
  std::lock_guard lock(tracker.mutex);
  GenerationTracker& t = tracker.value;
  // A newer begin changes the number, while the guard's own end only clears `active`, so both are
  // checked. A task numbered 4 stops once the tracker says 5.
  if (t.generation != generation || !t.active) return false;
  // No rate clears the old figures rather than leaving them stale, adds nothing to the history,
  // and lets the polling go on.
  if (!rate) {
    t.tokens_per_second.reset();
    t.phase.reset();
    t.measured_at.reset();
    return true;
  }
  t.tokens_per_second = rate->tokens_per_second;
  t.phase = rate->phase;
  t.measured_at = now;
  std::lock_guard history(telemetry.history.mutex);
  resource_history::record_metric(telemetry.history.value, unix_now, metric_name(rate->phase),
                                  rate->tokens_per_second);
  return true;
}

asio::awaitable<void> generation_metrics_task(std::shared_ptr<Locked<GenerationTracker>> tracker,
                                              std::shared_ptr<ResourceTelemetry> telemetry, UnixClock clock,
                                              std::string base_url, std::string api_key, std::uint64_t generation) {
  platform::IntervalTimer interval(co_await asio::this_coro::executor, generation_poll_period);
  SlotSampler sampler;
  while (true) {
    co_await interval.tick();
    const std::optional<json::Value> sample = co_await poll_slots(base_url, api_key);
    // Taken after the reply has arrived. The rate is timed on this steady clock, the history on
    // the wall clock.
    const auto now = std::chrono::steady_clock::now();
    const std::optional<SlotRate> rate = parse_slots(sampler, sample ? &*sample : nullptr, now);
    if (!publish_tick(*tracker, *telemetry, generation, rate, now, clock())) co_return;
  }
}

void clear_figures(GenerationTracker& tracker) {
  tracker.tokens_per_second.reset();
  tracker.phase.reset();
  tracker.measured_at.reset();
}

}  // namespace

GenerationMetricsGuard::GenerationMetricsGuard(std::shared_ptr<Locked<GenerationTracker>> tracker,
                                               platform::TaskHandle task, std::uint64_t generation)
    : tracker_(std::move(tracker)), task_(std::move(task)), generation_(generation) {}

// The moved-from guard is left with a null tracker, which makes its own end() do nothing.
GenerationMetricsGuard::GenerationMetricsGuard(GenerationMetricsGuard&& other) noexcept
    : tracker_(std::move(other.tracker_)), task_(std::move(other.task_)), generation_(other.generation_) {}

GenerationMetricsGuard& GenerationMetricsGuard::operator=(GenerationMetricsGuard&& other) noexcept {
  if (this != &other) {
    // The measurement held so far is ended before the new one is taken over; without the self
    // check, assigning a guard to itself would end it.
    end();
    tracker_ = std::move(other.tracker_);
    task_ = std::move(other.task_);
    generation_ = other.generation_;
  }
  return *this;
}

GenerationMetricsGuard::~GenerationMetricsGuard() { end(); }

void GenerationMetricsGuard::end() {
  if (!tracker_) return;
  // Should a tick still reach publish_tick after the abort, the cleared `active` turns it away.
  task_.abort();
  {
    std::lock_guard lock(tracker_->mutex);
    // A newer measurement that has begun meanwhile keeps its figures.
    if (tracker_->value.generation == generation_) {
      tracker_->value.active = false;
      clear_figures(tracker_->value);
    }
  }
  tracker_.reset();
}

asio::awaitable<GenerationMetricsGuard> begin_generation_metrics(const AppState& state, std::string_view base_url,
                                                                 std::string_view api_key) {
  std::shared_ptr<Locked<GenerationTracker>> tracker = state.generation;
  std::uint64_t generation = 0;
  {
    // Done before the task is spawned, so its first tick finds its own number and an active
    // tracker.
    std::lock_guard lock(tracker->mutex);
    generation = ++tracker->value.generation;
    tracker->value.active = true;
    clear_figures(tracker->value);
  }
  const auto executor = co_await asio::this_coro::executor;
  // The address and key are copied into the task, which can outlive the views passed in here.
  platform::TaskHandle task = platform::TaskHandle::spawn(
      executor, generation_metrics_task(tracker, state.telemetry, state.clock, std::string(base_url),
                                        std::string(api_key), generation));
  co_return GenerationMetricsGuard(std::move(tracker), std::move(task), generation);
}

}  // namespace tavrin::server
