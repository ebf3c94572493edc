#pragma once
// The API's OpenAPI document, built with the program: GET /api/v1/openapi.json.
#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <vector>

#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

// The document's bytes, as the build wrote them.
std::string_view openapi_document();

// 200, Content-Type application/json and the document, borrowed: whoever asks.
boost::asio::awaitable<HttpResponse> serve_openapi_document(RouteInput input);

// The handler, for `live_routes`.
void add_openapi_route(std::vector<RouteBinding>& routes);

}  // namespace tavrin::server
