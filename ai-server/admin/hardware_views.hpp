#pragma once
// GET /api/v1/hardware (the machine, the resident engine and the model class
// it can carry) and GET /api/v1/generation (the engine's current rate).
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include "ai-core/admin/hardware_capacity.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/engine/generation_metrics.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

// The recommendation from the snapshot's accelerators, GPU discovery and
// memory figures; a member that does not fit counts as absent (0, none).
ModelRecommendation recommendation_of_snapshot(const json::Value& snapshot);

// {"tokens_per_second","phase"}: the last sample while a completion runs and
// it is under 2 seconds old (or stamped later than `now`); null otherwise,
// and the phase never without a finite rate.
json::Value generation_view(const GenerationTracker& tracker, std::chrono::steady_clock::time_point now);

// The inventory runs on the blocking pool; STORAGE_UNAVAILABLE (500) when it
// does not end normally.
boost::asio::awaitable<HttpResponse> get_hardware(RouteInput input);
boost::asio::awaitable<HttpResponse> get_generation(RouteInput input);

}  // namespace tavrin::server
