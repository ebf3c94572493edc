#pragma once
// GET /api/v1/models/{id}/backends: which of cpu, cuda and vulkan a model
// could use with its engine, and on which devices, without loading it.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/config/management_bodies.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

// How long an engine check stands for the same engine package and layout.
inline constexpr std::chrono::seconds backend_check_lifetime{15};

// The answer object: INVALID_ENGINE (400), COMPONENT_STORAGE_BUSY (503) or
// UNKNOWN_MODEL (404). A failing engine check is no error: it shows in the
// entries' reasons.
boost::asio::awaitable<Result<json::Value>> verify_model_backends(const AppState& state, std::string model_id,
                                                                  std::optional<std::string> engine);

boost::asio::awaitable<HttpResponse> get_model_backends(RouteInput input, BackendsQuery query);

}  // namespace tavrin::server
