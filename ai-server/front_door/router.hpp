#pragma once
// The server's router: every request passes the security headers, then the
// request guard, then the route table: its row's scope is checked on the head,
// and only then does a route that takes a body read it, within its limit;
// failures answer the JSON error form.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/front_door/body_decoding.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/front_door/request_identity.hpp"
#include "ai-server/tls/https_rules.hpp"
#include "ai-server/front_door/security.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

// {"error":{"code","message","type"}} with the error's status, and
// Retry-After where the error knows when to try again.
HttpResponse api_error_response(const ApiError& error);

// A JSON document with its status.
HttpResponse json_response(std::uint16_t status, std::string body);

template <class T>
HttpResponse json_record_response(std::uint16_t status, const T& record) {
  return json_response(status, json::to_compact(record));
}

// 404 {"error":{"code":"NOT_FOUND"}}: the code alone.
HttpResponse not_found_fallback();

// Exactly the 19 page paths of the web console.
bool is_console_page(std::string_view path);

// The scope a route's caller needs, checked on the head before the handler
// runs or any body is read. `by_handler`: the handler picks it from what it
// finds (or checks none of its own).
enum class Access { none, inference, read, download, configure, admin, by_handler };

struct RouteRow {
  std::string_view method;
  std::string_view path;  // literal segments and at most one {id} or {*path}
  Access access;
  std::string_view operation;  // the OpenAPI operation, empty when not documented
  // A `by_handler` route: what every caller needs, checked on the head
  // before its body is read; the handler asks for more from what it finds.
  Access on_head = Access::none;
};

// Every route of the server: the API, the OpenAPI document, the console
// pages and the console assets.
std::span<const RouteRow> route_table();

// What a handler receives. The state is the router's, which outlives every
// request it answers; work that outlives the request takes a copy.
struct RouteInput {
  const AppState& state;
  Auth auth;
  std::string param;  // the percent-decoded placeholder, empty without one
  HttpRequest request;
  Access access = Access::none;
};

using HandlerFunction = std::function<boost::asio::awaitable<HttpResponse>(RouteInput)>;

// Looks at a request's head before its body is read, given the most of the
// body its route reads: an error refuses it unread; otherwise the most that
// is read, which may be less.
using HeadCheck = std::function<Result<std::size_t>(const AppState&, const HttpRequest&, std::size_t limit)>;

struct RouteHandler {
  // What the router does with the request body before the handler runs.
  enum class Body {
    none,    // never read: the answer closes the connection (HTTP/1.1) or resets the stream (HTTP/2)
    whole,   // read whole, up to `body_limit` and within the server's budget
    pieces,  // left to the handler, which takes it piece by piece (`HttpRequest::read_chunk`)
  };
  HandlerFunction run;
  Body body = Body::none;
  std::size_t body_limit = body_limit_bytes;
  HeadCheck head_check;
};

// A plain 4xx answer for a body the handler cannot read; the request guard
// gives it the JSON error form.
HttpResponse body_rejection_response(const BodyRejection& rejection);

// 503 REQUEST_BODIES_BUSY: the server holds all the request bodies it may;
// Retry-After says when the body's place in line comes.
HttpResponse bodies_busy_response(std::chrono::seconds retry_after);

// When a body's share of the server's budget goes: once it is decoded, or,
// for a job's request, once the job is admitted (or refused), so that the
// decoded value and admission's copies of it count until the job queue's own
// memory account takes the request on; never while the job waits or runs.
enum class BodyHoldEnds { decoded, admitted };

// The request's body decoded as T (JSON media type, record rules); a large
// one on the blocking pool. The body's text goes once it is decoded, and
// with `BodyHoldEnds::decoded` its share of the server's budget too.
template <class T>
boost::asio::awaitable<std::expected<T, BodyRejection>> decode_request_body(
    HttpRequest& request, BodyHoldEnds hold_ends = BodyHoldEnds::decoded) {
  using Decoded = std::expected<T, BodyRejection>;
  if (request.body_too_large) co_return std::unexpected(BodyRejection{BodyRejection::Kind::too_large, {}});
  const auto content_type = request.header("content-type");
  Decoded decoded = std::unexpected(BodyRejection{BodyRejection::Kind::unreadable, {}});
  request.decoded_body_bytes = request.body.size();
  if (request.body.size() <= pooled_decoding_bytes) {
    decoded = decode_json_body<T>(content_type, request.body);
    std::string().swap(request.body);
  } else {
    std::optional<std::string> type;
    if (content_type) type.emplace(*content_type);
    // The text goes with the work, and is freed on the pool too.
    auto work = [type = std::move(type), body = std::move(request.body)]() -> Decoded {
      return decode_json_body<T>(type, body);
    };
    request.body.clear();
    auto pooled = run_body_work(std::move(work));
    auto outcome = co_await std::move(pooled);
    if (outcome) decoded = std::move(*outcome);
  }
  if (hold_ends == BodyHoldEnds::decoded || !decoded) request.body_hold.reset();
  co_return decoded;
}

// A handler that takes no body.
RouteHandler plain_handler(HandlerFunction run);
// A handler that reads its own body piece by piece as it arrives.
RouteHandler streamed_body_handler(HandlerFunction run);

// The body, read by the router once the head has passed, decoded as T (JSON
// media type, `limit`, record rules), then the handler.
template <class T>
RouteHandler json_handler(std::function<boost::asio::awaitable<HttpResponse>(RouteInput, T)> run,
                          std::size_t limit = body_limit_bytes, BodyHoldEnds hold_ends = BodyHoldEnds::decoded) {
  HandlerFunction wrapped = [run = std::move(run),
                             hold_ends](RouteInput input) -> boost::asio::awaitable<HttpResponse> {
    if (input.request.body_over_budget) co_return bodies_busy_response(input.request.body_retry_after);
    auto decoding = decode_request_body<T>(input.request, hold_ends);
    std::expected<T, BodyRejection> body = co_await std::move(decoding);
    if (!body) co_return body_rejection_response(body.error());
    // Named first: g++ 12 miscompiles this call awaited in place.
    auto answer = run(std::move(input), std::move(*body));
    co_return co_await std::move(answer);
  };
  return RouteHandler{std::move(wrapped), RouteHandler::Body::whole, limit, {}};
}

// The query string decoded as T, then the handler; a query the reader
// cannot map is refused.
template <class T>
RouteHandler query_handler(std::function<boost::asio::awaitable<HttpResponse>(RouteInput, T)> run) {
  HandlerFunction wrapped = [run = std::move(run)](RouteInput input) -> boost::asio::awaitable<HttpResponse> {
    std::expected<T, BodyRejection> query = decode_query<T>(input.request.target);
    if (!query) co_return body_rejection_response(query.error());
    auto work = run(std::move(input), std::move(*query));
    co_return co_await std::move(work);
  };
  return RouteHandler{std::move(wrapped)};
}

struct RouteBinding {
  std::string_view method;
  std::string_view path;
  RouteHandler handler;
};

// The handlers built so far; a row without one answers as an unknown path.
std::vector<RouteBinding> live_routes();

// Matches a request against the table and runs the bound handler.
class RouteDispatch {
 public:
  RouteDispatch(std::span<const RouteRow> table, std::vector<RouteBinding> bindings);
  ~RouteDispatch();
  boost::asio::awaitable<HttpResponse> operator()(const AppState& state, HttpRequest request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The complete router over a copy of the shared state; one per listening socket.
Router build_router(AppState state);
Router build_router(AppState state, HttpsRules https);

}  // namespace tavrin::server
