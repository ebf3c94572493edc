#include "ai-server/router.hpp"

namespace tavrin::server {

HttpResponse api_error_response(const ApiError& error) {
  HttpResponse response;
  response.status = error.status;
  response.set_header("content-type", "application/json");
  response.body = api_error_body(error);
  return response;
}

Router build_router(AppState state) {
  // Routes join as their subsystems are built; an unknown path is not found.
  return [state = std::move(state)](HttpRequest) -> boost::asio::awaitable<HttpResponse> {
    co_return api_error_response(ApiError{"NOT_FOUND", 404});
  };
}

}  // namespace tavrin::server
