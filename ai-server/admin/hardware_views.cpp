/*
 * Builds two read-only answers: the machine's hardware with a model recommendation, and the
 * current generation rate. The hardware handler collects a snapshot off the coroutine's thread,
 * derives the recommendation from it, then extends the same object with the engine's status. The
 * generation handler turns the shared tracker into JSON under its mutex and writes the text after
 * releasing it.
 */
#include "ai-server/admin/hardware_views.hpp"

#include <cmath>
#include <mutex>

#include "ai-platform/blocking_pool.hpp"
#include "ai-platform/hardware_inventory.hpp"
#include "ai-server/engine/engine_slot.hpp"

namespace tavrin::server {

namespace {

// The comparison is strict: a sample 1.9 seconds old still counts, one of exactly 2 seconds does
// not.
constexpr std::chrono::seconds sample_lifetime{2};


// A whole, non-negative JSON number; anything else is 0.
std::uint64_t unsigned_or_zero(const json::Value* value) {
  if (!value) return 0;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return 0;
}

}  // namespace

ModelRecommendation recommendation_of_snapshot(const json::Value& snapshot) {
  static const json::Value no_accelerators = json::Array();
  const json::Value* accelerators = json::member(snapshot, "accelerators");
  const json::Value* gpu = json::member(snapshot, "discovery") ? json::member(*json::member(snapshot, "discovery"), "gpu") : nullptr;
  // Only the exact string "complete" counts; a missing member, another type or another word gives
  // false.
  const bool gpu_complete = gpu && gpu->is_string() && gpu->get_string() == "complete";
  return ram_class_table_value(accelerators ? *accelerators : no_accelerators, gpu_complete,
                               unsigned_or_zero(json::member(snapshot, "memory_bytes")),
                               unsigned_or_zero(json::member(snapshot, "available_memory_bytes")));
}

// Reads the tracker without locking, so the caller holds its mutex. While active, 42.5 tokens per
// second measured 1.5 seconds ago is shown as 42.5; at 2 seconds both members become null.
json::Value generation_view(const GenerationTracker& tracker, std::chrono::steady_clock::time_point now) {
  const bool current = tracker.active && tracker.measured_at &&
                       (now - *tracker.measured_at < sample_lifetime || *tracker.measured_at > now);
  // JSON has no form for NaN or infinity, hence the finite test.
  const bool rate = current && tracker.tokens_per_second && std::isfinite(*tracker.tokens_per_second);
  json::Object view;
  view.emplace("tokens_per_second", rate ? json::Value(*tracker.tokens_per_second) : json::Value(nullptr));
  view.emplace("phase", rate && tracker.phase ? json::Value(phase_word(*tracker.phase)) : json::Value(nullptr));
  return view;
}

boost::asio::awaitable<HttpResponse> get_hardware(RouteInput input) {
  auto inventory = platform::run_blocking([] { return platform::collect_hardware_snapshot(); });
  auto collected = co_await std::move(inventory);
  // The object test also guards as_object below, which needs an object.
  if (!collected || !collected->is_object()) co_return api_error_response(storage_unavailable_error());
  // Must precede the move in the next statement, which empties the snapshot.
  const ModelRecommendation recommendation = recommendation_of_snapshot(*collected);
  json::Object hardware = std::move(collected->as_object());
  // insert_or_assign makes these two values win over members of the same name in the snapshot.
  hardware.insert_or_assign("runtime", engine_status(input.state.engine->engine));
  hardware.insert_or_assign("model_recommendation", hardware_capacity_value(recommendation));
  co_return json_response(200, json::write_compact(hardware));
}

boost::asio::awaitable<HttpResponse> get_generation(RouteInput input) {
  json::Value view;
  {
    std::lock_guard lock(input.state.generation->mutex);
    view = generation_view(input.state.generation->value, std::chrono::steady_clock::now());
  }
  co_return json_response(200, json::write_compact(view));
}

}  // namespace tavrin::server
