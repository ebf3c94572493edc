#pragma once
// GET /api/v1/inference/models: what each installed model supports and how
// a request for it would resolve, without loading anything.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/config/management_bodies.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

// "supported", "unsupported" or "unknown" for a capability name, from the
// installed package alone.
std::string_view offer_capability_support(const Offer& model, std::string_view name);

// {data, discovery_loads_model, discovery_proves_inference}: one entry per
// installed model (or the one the query names), in installed order.
// INVALID_MODEL_DISCOVERY or MODEL_NOT_INSTALLED (400). Takes the
// shared-data lock and never waits.
Result<json::Value> discover_inference_models(const AppState& state, const InferenceModelsQuery& query);

boost::asio::awaitable<HttpResponse> list_inference_models(RouteInput input, InferenceModelsQuery query);

}  // namespace tavrin::server
