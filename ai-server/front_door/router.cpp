/*
 * Joins a fixed table of routes and access rules to the handlers that are live, and sends each
 * request through the result. `build_router` indexes the table by path and method, attaches the
 * handlers and drops paths that have none. For each request the dispatcher then matches the path
 * and method, decodes the placeholder, checks the caller's scope from the head, reads the body if
 * the handler wants it whole, and runs the handler. The index is constant once built, so
 * concurrent requests share it without a lock.
 */
#include "ai-server/network/firewall_plans.hpp"
#include "ai-server/network/network_diagnostics.hpp"
#include "ai-server/front_door/router.hpp"

#include <array>
#include <map>
#include <unordered_map>

#include "ai-core/json/json.hpp"
#include "ai-server/admin/admin.hpp"
#include "ai-server/admin/catalog_api.hpp"
#include "ai-server/admin/installations_api.hpp"
#include "ai-server/admin/installed_api.hpp"
#include "ai-server/admin/profiles_api.hpp"
#include "ai-server/admin/security_api.hpp"
#include "ai-server/component_storage/component_storage_api.hpp"
#include "ai-server/console/console_files.hpp"
#include "ai-server/engine/backend_verification.hpp"
#include "ai-server/engine/calibration.hpp"
#include "ai-server/engine/hardware_history.hpp"
#include "ai-server/engine/model_discovery.hpp"
#include "ai-server/files/files_api.hpp"
#include "ai-server/front_door/openapi_document.hpp"
#include "ai-server/front_door/security_headers.hpp"
#include "ai-server/jobs/model_list.hpp"
#include "ai-server/inference/responses.hpp"
#include "ai-server/jobs/jobs_api.hpp"
#include "ai-server/updates/update_api.hpp"
#include "ai-server/tls/tls_change.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

// Serves both the route table and `is_console_page`, which the guard uses to recognise page
// navigation. The size must equal the number of entries: more would not compile, and fewer would
// leave empty paths at the end.
constexpr std::array<std::string_view, 19> console_pages{
    "/",         "/overview",         "/models",          "/models/mine",     "/models/catalog",
    "/queue",    "/queue/history",    "/security",        "/settings",        "/settings/general",
    "/settings/server", "/settings/https", "/settings/storage", "/settings/security", "/login",
    "/updates",  "/updates/history",  "/about",           "/about/licenses"};

using enum Access;

// The access rule of every route, in one place.
constexpr RouteRow api_routes[] = {
    {"GET", "/health", none, "health"},
    {"GET", "/api/v1/status", read, "status"},
    {"GET", "/api/v1/capabilities", inference, "capabilities"},
    {"GET", "/api/v1/inference/models", inference, "inferenceModels"},
    {"GET", "/api/v1/hardware", read, "hardware"},
    {"GET", "/api/v1/hardware/history", read, "resourceHistory"},
    {"POST", "/api/v1/network/diagnostics", admin, "networkDiagnostics"},
    {"POST", "/api/v1/network/firewall-plan", admin, "firewallPlan"},
    {"GET", "/api/v1/models/{id}/backends", read, "backendAvailability"},
    {"GET", "/api/v1/generation", read, "generation"},
    {"GET", "/api/v1/settings", admin, "settings"},
    {"PUT", "/api/v1/settings", admin, "saveSettings"},
    {"GET", "/api/v1/security", none, "securityStatus"},
    {"POST", "/api/v1/component-storage/recover", configure, "recoverComponentStorage"},
    {"GET", "/api/v1/component-storage", read, "componentStorage"},
    {"PUT", "/api/v1/component-storage", configure, "changeComponentStorage"},
    {"POST", "/api/v1/component-storage/preview", configure, "previewComponentStorage"},
    {"POST", "/api/v1/security/login", none, "login"},
    {"POST", "/api/v1/component-storage/folders", admin, "serverFolders"},
    {"POST", "/api/v1/component-storage/folders/create", admin, "createServerFolder"},
    {"POST", "/api/v1/security/logout", none, "logout"},
    {"PUT", "/api/v1/security/password", admin, "setPassword"},
    {"GET", "/api/v1/clients", admin, "clients"},
    {"POST", "/api/v1/clients", admin, "createClient"},
    {"DELETE", "/api/v1/clients/{id}", admin, "revokeClient"},
    {"GET", "/api/v1/installed", read, "installed"},
    {"DELETE", "/api/v1/installed/{id}", download, "removeComponent"},
    {"GET", "/api/v1/models/{id}/profile", read, "profile"},
    {"PUT", "/api/v1/models/{id}/profile", configure, "saveProfile"},
    {"POST", "/api/v1/engine/unload", configure, "unload"},
    {"POST", "/api/v1/models/{id}/calibration", configure, "calibrateGpuLayers"},
    {"GET", "/api/v1/catalog", read, "catalog"},
    {"POST", "/api/v1/catalog/refresh", read, "refreshCatalog"},
    {"POST", "/api/v1/installations", download, "install"},
    {"POST", "/api/v1/installations/preview", download, "previewInstallation"},
    {"GET", "/api/v1/operations", read, "operations"},
    // install needs download; storage and calibration need configure; any other kind admin.
    {"DELETE", "/api/v1/operations/{id}", by_handler, "cancelOperation"},
    {"PUT", "/api/v1/tls", admin, "changeTls"},
    {"GET", "/api/v1/releases", admin, "releases"},
    {"GET", "/api/v1/updates", admin, "updateStatus"},
    {"POST", "/api/v1/updates", admin, "requestUpdate"},
    {"DELETE", "/api/v1/updates/{id}", admin, "cancelUpdate"},
    {"GET", "/api/v1/jobs", admin, "jobs"},
    // inference; a submission of kind test or calibration also needs configure.
    {"POST", "/api/v1/jobs", by_handler, "submitJob", inference},
    {"GET", "/api/v1/jobs/{id}", inference, "job"},
    {"DELETE", "/api/v1/jobs/{id}", inference, "cancelJob"},
    {"GET", "/api/v1/jobs/{id}/events", inference, "jobEvents"},
    {"DELETE", "/api/v1/admin/jobs/{id}", admin, "cancelJobAsAdmin"},
    {"GET", "/v1/models", inference, "openaiModels"},
    // The uploaded-file handlers apply their own owner rules.
    {"POST", "/v1/files", by_handler, "createOpenAIFile"},
    {"GET", "/v1/files/{id}", by_handler, "retrieveOpenAIFile"},
    {"DELETE", "/v1/files/{id}", by_handler, "deleteOpenAIFile"},
    {"POST", "/v1/chat/completions", inference, "chatCompletions"},
    {"POST", "/v1/responses", inference, "createResponse"},
    {"POST", "/v1/responses/input_tokens", inference, "countResponseInputTokens"},
    {"GET", "/api/v1/openapi.json", none, ""},
};

// `RouteDispatch` keeps pointers to these rows, so the vector is built once, on first use, and is
// not changed afterwards.
const std::vector<RouteRow>& all_routes() {
  static const std::vector<RouteRow> rows = [] {
    std::vector<RouteRow> out(std::begin(api_routes), std::end(api_routes));
    for (auto page : console_pages) out.push_back({"GET", page, none, ""});
    out.push_back({"GET", "/assets/{*path}", none, ""});
    return out;
  }();
  return rows;
}

// Every scope other than `inference` belongs to the management side.
ScopeSide side_of(Access access) { return access == inference ? ScopeSide::inference : ScopeSide::management; }

// `none` and `by_handler` have no word of their own; the dispatcher never asks for `none`, and
// replaces `by_handler` with the row's `on_head`.
std::string_view scope_word(Access access) {
  switch (access) {
    case inference: return "inference";
    case read: return "read";
    case download: return "download";
    case configure: return "configure";
    case admin: return "admin";
    default: return "";
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded; anything else kept. Nothing when the result is not UTF-8.
std::optional<std::string> percent_decode_text(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Both digits must lie inside the text: "%41" gives 4 * 16 + 1 = 65, the letter A, while a
    // trailing "%4" or a "%zz" is kept as written.
    if (raw[i] == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 && hex_digit(raw[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2])));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  // Checked on the whole result, since one character may come from several escapes: "%C3%A9" is
  // valid together, while "%FF" alone is refused.
  if (!json::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// The body stays empty and no type is declared, so the guard gives a 4xx made here its JSON form.
HttpResponse plain_status(unsigned status) {
  HttpResponse response;
  response.status = status;
  return response;
}

}  // namespace

HttpResponse api_error_response(const ApiError& error) {
  HttpResponse response;
  response.status = error.status;
  response.set_header("content-type", "application/json");
  response.body = api_error_body(error);
  // A wait of 0 seconds is sent as 1, so the client is never told to retry at once.
  if (error.retry_after) response.set_header("retry-after", std::to_string(std::max<std::uint64_t>(1, *error.retry_after)));
  return response;
}

HttpResponse json_response(std::uint16_t status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.set_header("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

HttpResponse not_found_fallback() { return json_response(404, R"({"error":{"code":"NOT_FOUND"}})"); }

bool is_console_page(std::string_view path) {
  for (auto page : console_pages)
    if (page == path) return true;
  return false;
}

std::span<const RouteRow> route_table() { return all_routes(); }

HttpResponse body_rejection_response(const BodyRejection& rejection) {
  HttpResponse response;
  response.status = rejection.status();
  response.set_header("content-type", "text/plain; charset=utf-8");
  response.body = rejection.diagnostic;
  return response;
}

HttpResponse bodies_busy_response(std::chrono::seconds retry_after) {
  ApiError busy = api_error_unavailable("REQUEST_BODIES_BUSY");
  // Raised to at least 1 while still signed: a negative count cast directly would become an
  // enormous wait.
  busy.retry_after = static_cast<std::uint64_t>(std::max<std::int64_t>(1, retry_after.count()));
  return api_error_response(busy);
}

RouteHandler plain_handler(HandlerFunction run) { return RouteHandler{std::move(run)}; }

// With `pieces` the dispatcher does not read the body beforehand; that is left to the handler.
RouteHandler streamed_body_handler(HandlerFunction run) {
  return RouteHandler{std::move(run), RouteHandler::Body::pieces};
}

// Each binding must repeat its table row's method and path, since `RouteDispatch` ignores a
// binding without a row. A new endpoint therefore needs both a row in `api_routes` and a binding
// here or in one of the `add_` functions.
std::vector<RouteBinding> live_routes() {
  std::vector<RouteBinding> routes;
  routes.push_back({"GET", "/health", plain_handler(&get_health)});
  routes.push_back({"GET", "/api/v1/inference/models", query_handler<InferenceModelsQuery>(&list_inference_models)});
  routes.push_back({"GET", "/api/v1/models/{id}/backends", query_handler<BackendsQuery>(&get_model_backends)});
  routes.push_back(
      {"POST", "/api/v1/models/{id}/calibration", json_handler<calibration::Request>(&start_model_calibration)});
  routes.push_back({"GET", "/api/v1/hardware/history", plain_handler(&get_hardware_history)});
  add_component_storage_routes(routes);
  routes.push_back({"GET", "/v1/models", plain_handler(&list_openai_models)});
  add_job_routes(routes);
  add_file_routes(routes);
  routes.push_back({"POST", "/api/v1/network/diagnostics", json_handler<DiagnosticRequest>(&run_network_diagnostics)});
  routes.push_back({"POST", "/api/v1/network/firewall-plan", json_handler<PlanRequest>(&create_firewall_plan)});
  add_catalog_routes(routes);
  add_responses_routes(routes);
  add_admin_routes(routes);
  add_update_routes(routes);
  add_installation_routes(routes);
  add_security_routes(routes);
  add_installed_routes(routes);
  add_profile_routes(routes);
  add_tls_routes(routes);
  add_openapi_route(routes);
  add_console_routes(routes);
  return routes;
}

// ---------------------------------------------------------------- dispatch

struct RouteDispatch::Impl {
  // The table supplies `row` and a binding supplies `handler`. Bindings attach only to existing
  // entries, so `row` is set wherever a handler is; a row without a handler is a known but not yet
  // live method.
  struct Method {
    const RouteRow* row = nullptr;
    std::optional<RouteHandler> handler;
  };
  struct PathRoute {
    std::string prefix;  // the whole path for a literal route
    std::string suffix;
    bool placeholder = false;
    bool rest = false;  // {*path}: slashes allowed
    // The transparent comparison lets a `string_view` be looked up without building a string.
    std::map<std::string, Method, std::less<>> methods;
  };
  // Looked up by the request's path as it stands, without a copy.
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const noexcept { return std::hash<std::string_view>{}(path); }
  };
  std::unordered_map<std::string, PathRoute, PathHash, std::equal_to<>> literal;
  // Searched in the order in which the table first names each pattern.
  std::vector<PathRoute> patterned;

  // Finds or creates the entry for a pattern with at most one placeholder.
  // "/api/v1/models/{id}/backends" splits into prefix "/api/v1/models/" and suffix "/backends". A
  // later call may grow `patterned` and move its entries, so the returned reference must be used
  // before the next call.
  PathRoute& route_for(std::string_view pattern) {
    const auto open = pattern.find('{');
    if (open == std::string_view::npos) {
      auto& route = literal[std::string(pattern)];
      route.prefix = pattern;
      return route;
    }
    const auto close = pattern.find('}', open);
    // The placeholder's name plays no part: GET and DELETE on "/api/v1/jobs/{id}" meet in one
    // entry with two methods.
    for (auto& route : patterned)
      if (route.prefix == pattern.substr(0, open) && route.suffix == pattern.substr(close + 1)) return route;
    PathRoute& route = patterned.emplace_back();
    route.prefix = pattern.substr(0, open);
    route.suffix = pattern.substr(close + 1);
    route.placeholder = true;
    route.rest = pattern.substr(open, close - open + 1) == "{*path}";
    return route;
  }

  // A known path asked with a method it does not take: the methods it does
  // take, as a 405 must name them (RFC 9110 section 15.5.6).
  static HttpResponse method_not_allowed(const PathRoute& route) {
    std::string allowed;
    for (const auto& [name, method] : route.methods) {
      // Methods that are in the table but have no handler are left out, as asking for them gives
      // 404.
      if (!method.handler) continue;
      if (!allowed.empty()) allowed.append(", ");
      allowed.append(name);
      // The dispatcher answers HEAD through the GET handler, so HEAD is allowed wherever GET is.
      // The map keeps names sorted: GET and POST give "GET, HEAD, POST".
      if (name == "GET") allowed.append(", HEAD");
    }
    HttpResponse response = plain_status(405);
    response.set_header("allow", std::move(allowed));
    return response;
  }

  // The route and the raw placeholder text.
  std::pair<const PathRoute*, std::string_view> match(std::string_view path) const {
    // Literal paths win over patterns and have no placeholder text.
    if (auto found = literal.find(path); found != literal.end()) return {&found->second, {}};
    for (const auto& route : patterned) {
      // The placeholder must hold at least one character, so "/v1/files/" matches no file. The
      // test also keeps the subtraction below from wrapping: "/api/v1/models/backends" has 23
      // characters and both starts and ends correctly, but prefix and suffix need 15 + 9 = 24,
      // sharing a slash otherwise.
      if (path.size() <= route.prefix.size() + route.suffix.size()) continue;
      if (!path.starts_with(route.prefix) || !path.ends_with(route.suffix)) continue;
      const std::string_view middle =
          path.substr(route.prefix.size(), path.size() - route.prefix.size() - route.suffix.size());
      // For "/api/v1/jobs/j1/events" the pattern "/api/v1/jobs/{id}" would take "j1/events";
      // skipping it lets the search reach the events route. The text is still raw here, so "%2F"
      // does not count as a slash.
      if (!route.rest && middle.find('/') != std::string_view::npos) continue;
      return {&route, middle};
    }
    return {nullptr, {}};
  }
};

RouteDispatch::RouteDispatch(std::span<const RouteRow> table, std::vector<RouteBinding> bindings)
    : impl_(std::make_unique<Impl>()) {
  // Stores the address of each row, so the table behind the span must outlive the dispatcher;
  // `route_table` returns static storage.
  for (const auto& row : table) impl_->route_for(row.path).methods[std::string(row.method)].row = &row;
  for (auto& binding : bindings) {
    // A binding whose path is not in the table creates an entry without methods, which the
    // clean-up below removes.
    auto& route = impl_->route_for(binding.path);
    auto method = route.methods.find(binding.method);
    // Only rows of the table can be bound.
    if (method != route.methods.end()) method->second.handler = std::move(binding.handler);
  }
  // A path none of whose methods is live yet is an unknown path.
  std::erase_if(impl_->literal, [](const auto& entry) {
    for (const auto& [name, method] : entry.second.methods)
      if (method.handler) return false;
    return true;
  });
  std::erase_if(impl_->patterned, [](const auto& route) {
    for (const auto& [name, method] : route.methods)
      if (method.handler) return false;
    return true;
  });
}

// Defined here, where `Impl` is complete, as `unique_ptr` needs the full type to destroy it.
RouteDispatch::~RouteDispatch() = default;

// A coroutine that uses both `this` and `state` by reference after suspending, so both must live
// until it finishes.
asio::awaitable<HttpResponse> RouteDispatch::operator()(const AppState& state, HttpRequest request) const {
  const auto [route, raw_param] = impl_->match(request.path());
  if (!route) co_return not_found_fallback();
  // Only the lookup treats HEAD as GET; `request.method` still says HEAD for the handler and the
  // layers outside.
  const std::string_view method = request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
  const auto found = route->methods.find(method);
  // A method absent from the table gives 405 with the allowed ones; a method that has a row but no
  // handler gives 404, like an unknown path.
  if (found == route->methods.end()) co_return Impl::method_not_allowed(*route);
  if (!found->second.handler) co_return not_found_fallback();
  const RouteHandler& handler = *found->second.handler;
  std::string param;
  if (route->placeholder) {
    auto decoded = percent_decode_text(raw_param);
    if (!decoded) co_return plain_status(400);
    // `raw_param` is a view tied to the request's path, so the parameter gets its own string
    // before the request is moved into the handler's input.
    param = std::move(*decoded);
  }
  // The guard fills in `auth` before calling the dispatcher; without it no scope can be judged, so
  // the request stops here.
  if (!request.auth) co_return internal_error_response();
  const RouteRow& row = *found->second.row;
  const Access access = row.access;
  // The scope needs only the head: nothing of a refused caller's body is
  // read, and the answer ends the connection or the stream.
  if (const Access on_head = access == by_handler ? row.on_head : access; on_head != none) {
    // For POST "/api/v1/jobs" this asks for `inference`, the row's `on_head`; what more the job's
    // kind needs can be judged only once the body is known.
    if (auto verdict = require_scope(*request.auth, state, scope_word(on_head), side_of(on_head)); !verdict)
      co_return api_error_response(verdict.error());
  }
  std::size_t limit = handler.body_limit;
  // The head check can refuse the request from its headers alone, or replace the handler's default
  // body limit with one for this request.
  if (handler.head_check) {
    auto verdict = handler.head_check(state, request, limit);
    if (!verdict) co_return api_error_response(verdict.error());
    limit = *verdict;
  }
  // The head has passed the guard and the scope, and names a live route
  // that takes a body: only now is it read.
  if (handler.body == RouteHandler::Body::whole) {
    const bool whole = co_await request.read_body(limit);
    if (!whole) co_return plain_status(400);
  }
  // Braced initialisers run left to right, so `request.auth` is read before the request is moved
  // from.
  RouteInput input{state, *request.auth, std::move(param), std::move(request), access};
  co_return co_await handler.run(std::move(input));
}

// ---------------------------------------------------------------- the router

Router build_router(AppState state) { return build_router(std::move(state), https_request_rules()); }

// Layers are built from the inside out: the dispatcher, the `inner` router that calls it, then the
// door that the outer layers share.
Router build_router(AppState state, HttpsRules https) {
  auto dispatch = std::make_shared<const RouteDispatch>(route_table(), live_routes());
  // The lambda copies `state`, so it must be made before the next line moves `state` into the
  // door.
  Router inner = [dispatch, state](HttpRequest request) { return (*dispatch)(state, std::move(request)); };
  auto door = std::make_shared<const FrontDoor>(FrontDoor{std::move(state), std::move(https), std::move(inner)});
  // The router outlives every answer it has begun, so a request borrows the door.
  return [door](HttpRequest request) { return security_headers(*door, std::move(request)); };
}

}  // namespace tavrin::server
