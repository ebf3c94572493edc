/*
 * Answers requests for the API description with bytes that are looked up once, kept for the life
 * of the process and lent to each response.
 */
#include "ai-server/front_door/openapi_document.hpp"

#include "embedded/openapi.hpp"

namespace tavrin::server {

std::string_view openapi_document() {
  // The lookup result is used directly, so the embedded set must hold this name.
  static const std::string_view bytes = embedded::openapi().find("openapi.json")->bytes;
  return bytes;
}

boost::asio::awaitable<HttpResponse> serve_openapi_document(RouteInput) {
  HttpResponse response;
  response.status = 200;
  response.set_header("content-type", "application/json");
  response.static_body = openapi_document();
  co_return response;
}

void add_openapi_route(std::vector<RouteBinding>& routes) {
  // Decompressed while the server starts, not by the first request.
  (void)openapi_document();
  routes.push_back({"GET", "/api/v1/openapi.json", plain_handler(&serve_openapi_document)});
}

}  // namespace tavrin::server
