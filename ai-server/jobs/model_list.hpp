#pragma once
// GET /v1/models: the installed models in the OpenAI list form.
#include <boost/asio/awaitable.hpp>

#include "ai-core/json/json.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

// {"object":"list","data":[{"id","object":"model","created":0,"owned_by":"local"}]},
// one entry per installed model in the installed list's order; engines left out.
json::Value openai_model_list(const AppState& state);

// The router checks the inference scope before this runs.
boost::asio::awaitable<HttpResponse> list_openai_models(RouteInput input);

}  // namespace tavrin::server
