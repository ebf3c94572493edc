#pragma once
// POST /v1/responses and POST /v1/responses/input_tokens: a Responses
// request run as a job of the queue under the open-request guard, answered
// as the finished object, as its event stream, or as a token count.
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "ai-core/json/json.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

boost::asio::awaitable<HttpResponse> handle_responses(RouteInput input, json::Value body);
boost::asio::awaitable<HttpResponse> handle_input_tokens(RouteInput input, json::Value body);

void add_responses_routes(std::vector<RouteBinding>& routes);

}  // namespace tavrin::server
