/*
 * Answers catalog reads and refreshes and previews installations for management clients. A read
 * copies the catalog out of the shared state and loads one only when none is there, while a
 * refresh goes straight to loading. Both then add the source's listing to the catalog's JSON. A
 * failed load or plan is passed on as an API error response.
 */
#include "ai-server/admin/catalog_api.hpp"

#include "ai-core/config/management_bodies.hpp"
#include "ai-server/catalog/catalog_source.hpp"
#include "ai-server/catalog/distribution.hpp"
#include "ai-server/catalog/installation.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

asio::awaitable<HttpResponse> get_catalog(RouteInput input) {
  const AppState& state = input.state;
  std::optional<Catalog> catalog;
  {
    // The inner block drops the lock before the co_await below. Held across a suspension, it would
    // block other users of the shared data for the whole load, and the coroutine could resume on a
    // thread that does not own the mutex.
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
  body["listing"] = catalog_listing_value(catalog_source(state).listing());
  co_return json_response(200, json::write_compact(body));
}

asio::awaitable<HttpResponse> refresh_catalog(RouteInput input, catalog::Refresh body) {
  // Both fields are moved out of body, which must not be read for them afterwards.
  CatalogQuery query{true, std::move(body.search), std::move(body.repositories)};
  auto loading = load_catalog(input.state, std::move(query));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return api_error_response(loaded.error());
  json::Object answer;
  answer["catalog"] = catalog_to_json_value(*loaded);
  answer["listing"] = catalog_listing_value(catalog_source(input.state).listing());
  co_return json_response(200, json::write_compact(answer));
}

namespace {

// The refresh's body is optional: none is an empty query.
RouteHandler refresh_handler() {
  HandlerFunction run = [](RouteInput input) -> asio::awaitable<HttpResponse> {
    catalog::Refresh body;
    // Comes before the look at the body, so that a request turned away for the body budget gets
    // the busy answer with its retry time and is not taken for one sent without a body.
    if (input.request.body_over_budget) co_return bodies_busy_response(input.request.body_retry_after);
    // The too-large flag counts even when the body is empty: such a request must reach the decoder
    // and not pass as an empty query.
    if (!input.request.body.empty() || input.request.body_too_large) {
      auto decoding = decode_request_body<catalog::Refresh>(input.request);
      auto decoded = co_await std::move(decoding);
      if (!decoded) co_return body_rejection_response(decoded.error());
      body = std::move(*decoded);
    }
    // Named first: g++ 12 miscompiles this call awaited in place.
    auto answer = refresh_catalog(std::move(input), std::move(body));
    co_return co_await std::move(answer);
  };
  return RouteHandler{std::move(run), RouteHandler::Body::whole, body_limit_bytes, {}};
}

}  // namespace

// A plan that carries a refusal reason still answers 200 with its preview here; it is the start of
// an installation that turns the reason into an error.
asio::awaitable<HttpResponse> preview_installation(RouteInput input, installations::Install body) {
  auto plan = co_await plan_installation(input.state, std::move(body.offer), std::move(body.engine));
  if (!plan) co_return api_error_response(plan.error());
  co_return json_response(200, json::write_compact(plan->preview));
}

void add_catalog_routes(std::vector<RouteBinding>& routes) {
  routes.push_back({"GET", "/api/v1/catalog", plain_handler(&get_catalog)});
  routes.push_back({"POST", "/api/v1/catalog/refresh", refresh_handler()});
  routes.push_back({"POST", "/api/v1/installations/preview",
                    json_handler<installations::Install>(&preview_installation)});
}

}  // namespace tavrin::server
