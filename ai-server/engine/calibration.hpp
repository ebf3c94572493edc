#pragma once
// GPU-layer calibration: the request that reserves the engine for it, the
// run that tries layer counts on the GPU as an operation, and the trial of
// one count.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/config/management_bodies.hpp"
#include "ai-core/engine/calibration_rules.hpp"
#include "ai-core/engine/inference_target.hpp"
#include "ai-server/engine/engine_slot.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

// POST /api/v1/models/{id}/calibration: checks the draft profile against the
// installed model and engine and the server's work, takes the engine slot
// and the maintenance flag, registers an operation of kind "calibration",
// starts its run and answers 202 {"id"} at once. A refusal changes nothing.
boost::asio::awaitable<HttpResponse> start_model_calibration(RouteInput input, calibration::Request request);

// One trial under the slot's lock held by the run: the engine started for
// `target`, one tiny completion, the engine stopped. True when it answered on
// exactly the target's device, false when the log showed out of memory or
// more buffer memory than the device's budget, else a calibration code.
boost::asio::awaitable<Result<bool>> calibration_test_request(AppState& state, RunningEngine& engine,
                                                              std::string_view id, const InferenceTarget& target,
                                                              const MemoryBudgets& budgets);

}  // namespace tavrin::server
