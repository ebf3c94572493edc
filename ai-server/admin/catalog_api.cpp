#include "ai-server/admin/catalog_api.hpp"

#include "ai-core/config/management_bodies.hpp"
#include "ai-server/catalog/distribution.hpp"
#include "ai-server/catalog/installation.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

asio::awaitable<HttpResponse> get_catalog(RouteInput input) {
  const AppState& state = input.state;
  std::optional<Catalog> catalog;
  {
    std::lock_guard lock(state.shared->mutex);
    catalog = state.shared->value.catalog;
  }
  if (!catalog) {
    auto loaded = co_await load_catalog(state);
    if (!loaded) co_return api_error_response(loaded.error());
    catalog = std::move(*loaded);
  }
  json::Object body;
  body["catalog"] = catalog_to_json_value(*catalog);
  body["platform"] = own_platform;
  body["architecture"] = own_architecture();
  co_return json_response(200, json::write_compact(body));
}

asio::awaitable<HttpResponse> refresh_catalog(RouteInput input) {
  auto loaded = co_await load_catalog(input.state);
  if (!loaded) co_return api_error_response(loaded.error());
  json::Object body;
  body["catalog"] = catalog_to_json_value(*loaded);
  co_return json_response(200, json::write_compact(body));
}

asio::awaitable<HttpResponse> preview_installation(RouteInput input, installations::Install body) {
  auto plan = co_await plan_installation(input.state, std::move(body.offer), std::move(body.engine));
  if (!plan) co_return api_error_response(plan.error());
  co_return json_response(200, json::write_compact(plan->preview));
}

void add_catalog_routes(std::vector<RouteBinding>& routes) {
  routes.push_back({"GET", "/api/v1/catalog", plain_handler(&get_catalog)});
  routes.push_back({"POST", "/api/v1/catalog/refresh", plain_handler(&refresh_catalog)});
  routes.push_back({"POST", "/api/v1/installations/preview",
                    json_handler<installations::Install>(&preview_installation)});
}

}  // namespace tavrin::server
