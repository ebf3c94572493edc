/*
 * Exercises the way from a request to its answer in two layers. RouteDispatch is first driven
 * alone: with handlers that echo the matched parameter, to pin down path matching, then with body
 * sources and budgets that record what was read or held, to show when a body is touched. Door then
 * runs the complete router with replaceable HTTPS rules, to check the headers and error bodies
 * around an answer. A request is moved into the coroutine under test, so recordings come back
 * through shared pointers that the test keeps.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <set>

#include "ai-core/json/json.hpp"
#include "ai-server/front_door/body_budget.hpp"
#include "ai-server/front_door/event_stream.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/front_door/security_headers.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::server;
using namespace tavrin::testing;
namespace asio = boost::asio;

// Expected both from the dispatcher alone and from the complete router, so a route without a
// handler cannot be told from a path that does not exist.
const std::string not_found_body = R"({"error":{"code":"NOT_FOUND"}})";

// A handler that answers what it was given: its placeholder and its method.
RouteHandler echo() {
  // The parameter goes out as a JSON value, so decoded text with spaces, slashes or bytes beyond
  // ASCII comes back unchanged through param_of.
  return plain_handler([](RouteInput input) -> asio::awaitable<HttpResponse> {
    co_return json_response(200, "{\"param\":" + json::write_compact(json::Value(input.param)) + "}");
  });
}

// Joins the real route table to a handful of echo handlers. The table decides which paths and
// methods exist, the bindings only which of them can answer; the gaps left between the two are
// part of what the matching test checks.
struct Dispatcher {
  AppState state = make_test_state(temp_folder("dispatch"));
  RouteDispatch dispatch{route_table(),
                         [] {
                           std::vector<RouteBinding> b;
                           b.push_back({"GET", "/health", echo()});
                           b.push_back({"GET", "/overview", echo()});
                           b.push_back({"DELETE", "/api/v1/clients/{id}", echo()});
                           b.push_back({"GET", "/api/v1/jobs/{id}", echo()});
                           b.push_back({"GET", "/api/v1/jobs/{id}/events", echo()});
                           b.push_back({"GET", "/assets/{*path}", echo()});
                           b.push_back({"GET", "/api/v1/settings", echo()});  // PUT stays unbuilt
                           b.push_back({"GET", "/no/such/row", echo()});      // not in the table: ignored
                           return b;
                         }()};

  HttpResponse send(std::string method, std::string target) {
    HttpRequest request = make_request(std::move(method), std::move(target));
    // An identity without scopes is enough here, as the expected 200 answers show. The access test
    // sets a password hash and expects 401 for the same identity.
    request.auth = Auth{"ip:127.0.0.1", {}, false, false, true};
    return run_sync(dispatch(state, std::move(request)));
  }
};

// A body that is not JSON comes back in angle brackets, so the comparison fails and shows the raw
// answer in its message.
std::string param_of(const HttpResponse& response) {
  auto value = json::parse_value(response.body);
  return value ? std::string(value->at("param").as_string()) : "<" + response.body + ">";
}

// The path is split before it is decoded. In a%20b%2Fc the escaped slash stays inside the one id,
// giving "a b/c", while the plain slash in a/b makes an extra segment and matches nothing. {id}
// needs exactly one segment that is not empty; {*path} may span several, as js/app.js does, but
// must not be empty either.
TEST(Router, MatchesExactRawPaths) {
  Dispatcher d;
  // A method the table lacks gives 405 when the path has a bound handler, as PATCH on settings
  // does. PUT on settings is in the table but has no handler, so it gives 404. No method of
  // /api/v1/status is bound here, so POST gives 404 there too, not 405.
  struct Case {
    std::string method;
    std::string target;
    // Two odd escapes end differently: the lone percent sign in "100%" is kept as it stands, while
    // %FF decodes to a byte that is not valid UTF-8 and gives 400.
    unsigned status;
    std::optional<std::string> param;  // for 200
  } cases[] = {
      {"GET", "/health", 200, ""},
      {"GET", "/health?verbose=1", 200, ""},
      {"HEAD", "/health", 200, ""},
      {"GET", "/overview", 200, ""},
      {"GET", "/overview/", 404, std::nullopt},
      {"GET", "/Overview", 404, std::nullopt},
      {"GET", "/API/v1/status", 404, std::nullopt},
      {"GET", "/api/v1/clients/abc", 405, std::nullopt},
      {"DELETE", "/api/v1/clients/abc", 200, "abc"},
      {"DELETE", "/api/v1/clients/a%20b%2Fc", 200, "a b/c"},
      {"DELETE", "/api/v1/clients/caf%C3%A9", 200, "caf\xc3\xa9"},
      {"DELETE", "/api/v1/clients/%FF", 400, std::nullopt},
      {"DELETE", "/api/v1/clients/100%", 200, "100%"},
      {"DELETE", "/api/v1/clients/", 404, std::nullopt},
      {"DELETE", "/api/v1/clients/a/b", 404, std::nullopt},
      {"GET", "/api/v1/jobs/j1/events", 200, "j1"},
      {"GET", "/api/v1/jobs/j1", 200, "j1"},
      {"GET", "/assets/js/app.js", 200, "js/app.js"},
      {"GET", "/assets/", 404, std::nullopt},
      {"POST", "/health", 405, std::nullopt},
      {"OPTIONS", "/health", 405, std::nullopt},
      {"PATCH", "/api/v1/settings", 405, std::nullopt},
      // Rows whose handlers are not built yet answer as unknown paths do.
      {"PUT", "/api/v1/settings", 404, std::nullopt},
      {"GET", "/api/v1/status", 404, std::nullopt},
      {"POST", "/api/v1/status", 404, std::nullopt},
      {"GET", "/no/such/row", 404, std::nullopt},
      {"GET", "http://localhost:32180/health", 200, ""},
  };
  for (const auto& c : cases) {
    const HttpResponse response = d.send(c.method, c.target);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(response.body, not_found_body) << c.target;
      EXPECT_EQ(response.header("content-type"), "application/json") << c.target;
    }
    if (c.status == 405 || c.status == 400) {
      // The dispatcher leaves these bodies empty. The complete router answers a wrong method with
      // an error body, which EveryAnswerCarriesTheFixedHeaders checks.
      EXPECT_TRUE(response.body.empty()) << c.target;
    }
    // An empty string still demands an answer with an empty parameter; only nullopt skips the
    // check. HEAD is checked this way too, so the dispatcher must keep the body that the GET
    // handler wrote.
    if (c.param) {
      EXPECT_EQ(param_of(response), *c.param) << c.method << " " << c.target;
    }
  }
}

// Fixes the size of the route table, so adding or removing a row means changing these numbers on
// purpose. The sets and the map hold views, so the table's text must outlive the loop.
TEST(Router, RouteTableShape) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::set<std::string_view> api_paths;
  std::map<std::string_view, int> methods;
  std::size_t pages = 0;
  for (const auto& row : route_table()) {
    // The insertion fails on a repeated pair of method and path. The same path under another
    // method is a different row and passes.
    EXPECT_TRUE(seen.insert({row.method, row.path}).second) << row.method << " " << row.path;
    if (is_console_page(row.path)) ++pages;
    else if (row.path != "/assets/{*path}") {
      // Whatever is neither a console page nor the assets row lands here, which includes /health
      // and the /v1 paths.
      api_paths.insert(row.path);
      ++methods[row.method];
    }
  }
  EXPECT_EQ(pages, 19u);
  // The 1 taken off is the assets row. The 56 rows left are the sum of the methods below, 24 + 20
  // + 5 + 7, and they share 48 paths, so 8 rows add a further method to a path already counted.
  EXPECT_EQ(seen.size() - pages - 1, 56u);
  EXPECT_EQ(api_paths.size(), 48u);
  EXPECT_EQ(methods, (std::map<std::string_view, int>{{"GET", 24}, {"POST", 20}, {"PUT", 5}, {"DELETE", 7}}));
}

TEST(Router, ConsolePages) {
  for (const char* page : {"/", "/overview", "/models/catalog", "/settings/security", "/about/licenses", "/login"})
    EXPECT_TRUE(is_console_page(page)) << page;
  // The match is exact: another letter case, a trailing slash or a query string makes it fail, so
  // a caller must cut off the query first.
  for (const char* other : {"/settings/", "/Settings", "", "/overview?x", "/assets/app.js", "/api/v1/status", "//"})
    EXPECT_FALSE(is_console_page(other)) << other;
}

struct Body {
  std::string name;
};
// Lists the members for Boost.Describe, which cannot see a member left out here. A new member of
// Body has to be added to this list as well.
BOOST_DESCRIBE_STRUCT(Body, (), (name))

// Tells whether the route read the body, and with what limit.
class RecordingSource final : public BodySource {
 public:
  // The flags are shared because the source travels with the request into the dispatcher and may
  // be gone before the test looks at them. The limit may be left null when only the fact of
  // reading matters.
  explicit RecordingSource(std::shared_ptr<bool> read, std::shared_ptr<std::size_t> limit = {})
      : read_(std::move(read)), limit_(std::move(limit)) {}
  asio::awaitable<bool> read(HttpRequest& request, std::size_t limit) override {
    *read_ = true;
    if (limit_) *limit_ = limit;
    // The same small object is delivered whatever length the request declared. It decodes as a
    // Body, so the clients route can succeed, while the live login and jobs routes parse it and
    // answer 422.
    request.body = R"({"name":"x"})";
    co_return true;
  }
  // Taking the body piece by piece counts as reading too, so a route cannot reach it this way
  // unnoticed.
  asio::awaitable<BodyChunk> next_chunk() override {
    *read_ = true;
    co_return BodyChunk{};
  }

 private:
  std::shared_ptr<bool> read_;
  std::shared_ptr<std::size_t> limit_;
};

TEST(Router, TheRowsAccessIsCheckedOnTheHeadBeforeAnyBodyIsRead) {
  AppState state = make_test_state(temp_folder("access"));
  // Works on a copy of the current snapshot and puts it back whole, so only the password hash
  // changes. With the hash set, the anonymous caller below is refused on the status route.
  Security security = *state.security_snapshot();
  security.password_hash = "$argon2id$set";
  state.shared->value.security.replace(security);
  // Returns the decoded name as the raw body, so an answer of "x" proves that the posted JSON
  // reached the handler as a Body.
  auto ok = [](RouteInput, Body body) -> asio::awaitable<HttpResponse> { co_return json_response(200, body.name); };
  std::vector<RouteBinding> bindings;
  bindings.push_back({"POST", "/api/v1/clients", json_handler<Body>(ok)});
  bindings.push_back({"GET", "/api/v1/status", plain_handler([](RouteInput) -> asio::awaitable<HttpResponse> {
                        co_return json_response(200, "{}");
                      })});
  bindings.push_back({"GET", "/health", plain_handler([](RouteInput) -> asio::awaitable<HttpResponse> {
                        co_return json_response(200, "{}");
                      })});
  RouteDispatch dispatch(route_table(), std::move(bindings));
  // The auth is optional so that the last check can send a request without an identity. too_large
  // marks the body as over the limit without building a large one.
  auto send = [&](std::string method, std::string target, std::string body, std::optional<Auth> auth,
                  bool too_large = false) {
    HttpRequest request = make_request(std::move(method), std::move(target), {{"Content-Type", "application/json"}});
    request.body = std::move(body);
    request.body_too_large = too_large;
    request.auth = std::move(auth);
    return run_sync(dispatch(state, std::move(request)));
  };
  const Auth anonymous{"ip:127.0.0.1", {}, false, false, true};
  const Auth reader{"key:k", {"read"}, false, true, true};

  EXPECT_EQ(error_code(send("GET", "/api/v1/status", "", anonymous)), "ACCESS_DENIED");
  EXPECT_EQ(send("GET", "/api/v1/status", "", anonymous).status, 401);
  EXPECT_EQ(send("GET", "/api/v1/status", "", reader).status, 200);
  EXPECT_EQ(send("GET", "/health", "", anonymous).status, 200);
  // A caller without the scope is refused whatever its body; one with it
  // has its body judged.
  const Auth admin{"administrator", {"admin"}, true, true};
  // Neither a broken body nor one marked too large changes the answer for an anonymous caller: it
  // stays 401, not 400 or 413, since access is settled first.
  EXPECT_EQ(send("POST", "/api/v1/clients", "{", anonymous).status, 401);
  EXPECT_EQ(send("POST", "/api/v1/clients", "", anonymous, true).status, 401);
  EXPECT_EQ(send("POST", "/api/v1/clients", R"({"name":"x"})", reader).status, 403);
  // Once access is granted, each fault of the body has its own status: 400 for text that is not
  // JSON, 422 for JSON that lacks the name, 413 for a body over the limit.
  EXPECT_EQ(send("POST", "/api/v1/clients", "{", admin).status, 400);
  EXPECT_EQ(send("POST", "/api/v1/clients", R"({"other":1})", admin).status, 422);
  EXPECT_EQ(send("POST", "/api/v1/clients", "", admin, true).status, 413);
  EXPECT_EQ(send("POST", "/api/v1/clients", R"({"name":"x"})", admin).body, "x");
  // The body still to come is not read for a refused caller.
  for (const auto& [auth, status] : {std::pair{anonymous, 401u}, std::pair{reader, 403u}, std::pair{admin, 200u}}) {
    auto read = std::make_shared<bool>(false);
    HttpRequest request = make_request("POST", "/api/v1/clients", {{"Content-Type", "application/json"}});
    // The request carries no body of its own, so the administrator's 200 depends on the route
    // asking this source for one.
    request.body_source = std::make_shared<RecordingSource>(read);
    request.auth = auth;
    EXPECT_EQ(run_sync(dispatch(state, std::move(request))).status, status);
    // Checks both directions: a refused caller must leave the source alone, and an accepted one
    // must have read it.
    EXPECT_EQ(*read, status == 200u) << status;
  }
  // Behind the guard every request has its identity; without one the route fails.
  EXPECT_EQ(send("GET", "/health", "", std::nullopt).status, 500);
}

// The live routes read a body only where they take one: the login route a
// small one, and only once the head has passed the route's scope and its
// own check. The rest is left unread, for the transport to refuse.
TEST(Router, TheLiveRoutesReadOnlyTheBodiesTheyTake) {
  AppState state = make_test_state(temp_folder("live-bodies"));
  Security security = *state.security_snapshot();
  security.password_hash = "$argon2id$set";
  state.shared->value.security.replace(security);
  Settings settings = state.settings();
  settings.require_client_keys = true;
  // The queue admits an estimate of 100,000 bytes at most; its routes read
  // an eighth more, for the text's white space and escapes.
  settings.max_memory_bytes = 25'169'920 + 5 * 100'000;
  state.shared->value.settings.replace(settings);
  const RouteDispatch dispatch(route_table(), live_routes());
  const Auth anonymous{"ip:127.0.0.1", {}, false, false, true};
  const Auth inference{"key:k", {"inference"}, false, true, true};
  const Auth admin{"administrator", {"admin"}, true, true};
  // These are declared lengths only. 12 is the true size of the object RecordingSource delivers;
  // 112500 is 100000 plus its eighth, 12500, the most the queue's routes accept; one byte more
  // must be refused from the header alone, before any reading.
  const std::string small = "12";
  const std::string most = "112500";
  const std::string past_the_queue = "112501";
  struct Case {
    std::string method;
    std::string path;
    Auth auth;
    std::string length;
    unsigned status;
    std::string code;  // of an error answer
    std::size_t limit;  // 0: the body is never read
  } cases[] = {
      {"GET", "/health", anonymous, small, 200, "", 0},
      {"GET", "/api/v1/security", anonymous, small, 200, "", 0},
      {"POST", "/api/v1/security/logout", anonymous, small, 200, "", 0},
      {"DELETE", "/api/v1/operations/x", anonymous, small, 401, "ACCESS_DENIED", 0},
      {"DELETE", "/api/v1/operations/x", admin, small, 400, "UNKNOWN_OPERATION", 0},
      {"POST", "/api/v1/jobs", anonymous, small, 401, "ACCESS_DENIED", 0},
      {"POST", "/api/v1/jobs", inference, past_the_queue, 413, "REQUEST_TOO_LARGE", 0},
      {"POST", "/v1/chat/completions", inference, past_the_queue, 413, "REQUEST_TOO_LARGE", 0},
      {"POST", "/v1/responses", inference, past_the_queue, 413, "REQUEST_TOO_LARGE", 0},
      {"POST", "/api/v1/security/login", anonymous, small, 422, "", 8 * 1024},
      {"POST", "/api/v1/jobs", inference, small, 422, "", 112'500},
      {"POST", "/api/v1/jobs", inference, most, 422, "", 112'500},
  };
  for (const auto& c : cases) {
    auto read = std::make_shared<bool>(false);
    auto limit = std::make_shared<std::size_t>(0);
    HttpRequest request =
        make_request(c.method, c.path, {{"Content-Type", "application/json"}, {"Content-Length", c.length}});
    request.body_source = std::make_shared<RecordingSource>(read, limit);
    request.auth = c.auth;
    const HttpResponse answer = run_sync(dispatch(state, std::move(request)));
    const std::string what = c.method + " " + c.path + " as " + c.auth.subject;
    EXPECT_EQ(answer.status, c.status) << what << ": " << answer.body;
    // The 422 answers leave the code empty and are checked by status alone.
    if (!c.code.empty()) {
      EXPECT_EQ(error_code(answer), c.code) << what;
    }
    EXPECT_EQ(*read, c.limit != 0) << what;
    // The recorded limit starts at 0 and changes only when read is called, so an unread body
    // matches the 0 in the table. For the queue's routes it is 112500 even when just 12 bytes are
    // declared.
    EXPECT_EQ(*limit, c.limit) << what;
  }
}

// A body's share of the server's budget goes once the body is decoded: a
// handler that then waits for its job holds none of it. A large body is
// decoded on the blocking pool, so that its connection's thread serves other
// clients meanwhile: what was posted after the request runs before its handler.
TEST(Router, ABodyHoldsNothingOnceDecodedAndALargeOneIsDecodedOnThePool) {
  AppState state = make_test_state(temp_folder("decoded"));
  // Declared before the loop's io_context and captured by reference, so it outlives the coroutines
  // that take from it and the handler that asks what is held.
  BodyBudget budget(64 * 1024 * 1024);
  auto order = std::make_shared<std::vector<std::string>>();
  auto held = std::make_shared<std::size_t>(0);
  std::vector<RouteBinding> bindings;
  bindings.push_back({"POST", "/api/v1/clients",
                      json_handler<Body>([&budget, order, held](RouteInput, Body) -> asio::awaitable<HttpResponse> {
                        // Records the order first and the held amount second. A held amount of 0
                        // would also be seen if the handler never ran, so the checks of status and
                        // order below are what give that 0 its meaning.
                        order->push_back("handler");
                        *held = budget.held();
                        co_return json_response(200, "{}");
                      })});
  const RouteDispatch dispatch(route_table(), std::move(bindings));
  for (const std::size_t name_bytes : {std::size_t{1000}, pooled_decoding_bytes}) {
    order->clear();
    HttpRequest request = make_request("POST", "/api/v1/clients", {{"Content-Type", "application/json"}});
    // The JSON around the name adds 11 bytes, so the second body is 11 bytes over
    // pooled_decoding_bytes and the first, at 1011 bytes, is the small case.
    request.body = R"({"name":")" + std::string(name_bytes, 'n') + R"("})";
    request.auth = Auth{"administrator", {"admin"}, true, true};
    auto status = std::make_shared<unsigned>(0);
    asio::io_context io;
    // The coroutine starts only when io.run() is called, by which time the "posted" task is queued
    // behind it. The detached token drops an exception, but status would then stay 0 and fail the
    // check for 200.
    asio::co_spawn(
        io,
        [&, status, request = std::move(request)]() mutable -> asio::awaitable<void> {
          auto taking = budget.take(request.body.size(), request.body_caller());
          BodyBudget::Turn turn = co_await std::move(taking);
          // The hold moves into the request, so the share of the budget now lives and ends with
          // the request's body instead of with this coroutine.
          request.body_hold = std::move(turn.hold);
          const HttpResponse answer = co_await dispatch(state, std::move(request));
          *status = answer.status;
        },
        asio::detached);
    asio::post(io, [order] { order->push_back("posted"); });
    io.run();
    // A small body is decoded without giving up the thread, so the handler runs first. A large one
    // suspends the coroutine while the pool decodes it, and the task already waiting in the queue
    // runs before the coroutine is resumed.
    const bool pooled = name_bytes >= pooled_decoding_bytes;
    EXPECT_EQ(*status, 200u) << name_bytes;
    const std::vector<std::string> expected =
        pooled ? std::vector<std::string>{"posted", "handler"} : std::vector<std::string>{"handler", "posted"};
    EXPECT_EQ(*order, expected) << name_bytes;
    EXPECT_EQ(*held, 0u) << name_bytes;
  }
}

// The router as the server builds it, with the HTTPS rules of a TLS subsystem.
struct Door {
  AppState state = make_test_state(temp_folder("door"));
  HttpsRules rules = plain_http_rules();

  // Builds a new router for each request, so rules and state that a test changes after creating
  // the Door take effect on its next send.
  HttpResponse send(HttpRequest request) { return run_sync(build_router(state, rules)(std::move(request))); }
};


void expect_fixed_headers(const HttpResponse& response, const std::string& what) {
  for (const auto& [name, value] : expected_fixed_headers) EXPECT_EQ(response.header(name), value) << what << ": " << name;
}

TEST(FrontDoor, EveryAnswerCarriesTheFixedHeaders) {
  Door door;
  // An empty optional lets the request go on to its route; a response in it is the answer, and the
  // route is not run.
  door.rules.redirect_or_require_https = [](const AppState&, bool, const HttpRequest& request)
      -> Result<std::optional<HttpResponse>> {
    if (request.path() != "/overview") return std::optional<HttpResponse>{};
    HttpResponse redirect;
    redirect.status = 307;
    redirect.set_header("location", "https://ai.example.org/overview");
    // The redirect brings headers of its own, so the check also covers an answer that was not
    // plain when the fixed headers were applied.
    redirect.set_header("cache-control", "max-age=60");
    return std::optional<HttpResponse>(std::move(redirect));
  };
  // The cases also fix the order of refusals. The guard comes before the routing: a POST to
  // /health without a JSON content type gets 415 rather than 405, and an unknown API path with a
  // bad host gets 400 rather than 404.
  struct Case {
    std::string what;
    HttpRequest request;
    unsigned status;
    std::string body;
  } cases[] = {
      {"unknown path", make_request("GET", "/no/such"), 404, not_found_body},
      {"health", make_request("GET", "/health"), 200, R"({"status":"ok","version":"1.0.4"})"},
      {"wrong method", make_request("POST", "/health", {{"Content-Type", "application/json"}}), 405,
       api_error_body(ApiError{"METHOD_NOT_ALLOWED", 405})},
      {"wrong method without json", make_request("POST", "/health"), 415, api_error_body(ApiError{"JSON_REQUIRED", 415})},
      {"guard refusal", make_request("GET", "/health", {{"Origin", "http://evil.example"}}), 403,
       api_error_body(ApiError{"INVALID_ORIGIN", 403})},
      {"guard refusal from afar", make_request("GET", "/health", {}, "192.168.1.20"), 403,
       api_error_body(ApiError{"LOCAL_ONLY", 403})},
      {"unknown API path still guarded", make_request("GET", "/api/v1/nothing", {{"Host", "evil"}}), 400,
       api_error_body(ApiError{"INVALID_HOST", 400})},
      {"redirect to HTTPS", make_request("GET", "/overview"), 307, ""},
  };
  for (auto& c : cases) {
    const HttpResponse response = door.send(c.request);
    EXPECT_EQ(response.status, c.status) << c.what;
    EXPECT_EQ(response.body, c.body) << c.what;
    expect_fixed_headers(response, c.what);
    EXPECT_FALSE(response.header("strict-transport-security")) << c.what;
  }
}

TEST(FrontDoor, StreamedAnswersCarryTheFixedHeaders) {
  AppState state = make_test_state(temp_folder("stream-headers"));
  GuardedRoute route(state);
  *route.answer = event_stream_response([](BodyWriter&) -> asio::awaitable<void> { co_return; });
  // The producer above returns without writing, since only the head of the answer matters here.
  route.answer->set_header("cache-control", "no-cache");
  const HttpResponse response = route.send_outer(make_request("GET", "/api/v1/jobs/j1/events"));
  EXPECT_EQ(response.header("content-type"), "text/event-stream");
  // The outer layers must add their headers without using up or dropping the stream.
  EXPECT_TRUE(response.stream);
  expect_fixed_headers(response, "event stream");
}

// Writes the TLS state file that the router goes by, so call it before sending. The mode is pasted
// into the JSON unescaped and must not contain quotes or backslashes.
void tls_state(AppState& state, bool enabled, std::string mode, bool hsts) {
  std::filesystem::create_directories(state.data_dir() / "tls");
  write_file(state.data_dir() / "tls/state.json",
             R"({"enabled":)" + std::string(enabled ? "true" : "false") + R"(,"config":{"mode":")" + mode +
                 R"(","domain":"ai.example.org","hsts_enabled":)" + (hsts ? "true" : "false") +
                 R"(,"hsts_max_age_seconds":31536000}})");
}

TEST(FrontDoor, StrictTransportSecurityOnHttpsForTheDomain) {
  // The header needs a request that came over HTTPS, directly or through a trusted proxy, and a
  // host equal to the configured domain, ignoring letter case and port 443. Switching HSTS off
  // sends max-age=0 instead of nothing, because that is what makes a browser forget a policy it
  // has stored.
  struct Case {
    std::string what;
    bool enabled;
    std::string mode;
    bool hsts;
    bool secure;
    bool trusted_proxy;
    std::string host;
    // nullopt means that the header must be absent. The status is not checked, only the headers.
    std::optional<std::string> expected;
  } cases[] = {
      {"HTTPS for the domain", true, "external", true, true, false, "ai.example.org", "max-age=31536000"},
      {"HSTS switched off", true, "external", false, true, false, "ai.example.org", "max-age=0"},
      {"other letter case and port 443", true, "external", true, true, false, "AI.Example.ORG:443", "max-age=31536000"},
      {"plain HTTP", true, "external", true, false, false, "ai.example.org", std::nullopt},
      {"an address, not the domain", true, "external", true, true, false, "127.0.0.1", std::nullopt},
      {"HTTPS off and no proxy", false, "external", true, true, false, "ai.example.org", std::nullopt},
      {"trusted reverse proxy", false, "reverse_proxy", true, false, true, "ai.example.org", "max-age=31536000"},
      {"host with a path", true, "external", true, true, false, "ai.example.org/x", std::nullopt},
  };
  for (const auto& c : cases) {
    Door door;
    tls_state(door.state, c.enabled, c.mode, c.hsts);
    // Captures the flag by value because the rule is stored in the Door and called later, during
    // send.
    door.rules.is_trusted_proxy_https = [trusted = c.trusted_proxy](const AppState&, const HttpRequest&) {
      return trusted;
    };
    HttpRequest request = make_request("GET", "/no/such", {{"Host", c.host}});
    request.secure = c.secure;
    const HttpResponse response = door.send(request);
    EXPECT_EQ(response.header("strict-transport-security"), c.expected) << c.what;
    expect_fixed_headers(response, c.what);
  }

  // HTTP/2: a Host that contradicts the authority gets no copy and no HSTS,
  // and the guard's refusal still carries the fixed headers.
  Door door;
  tls_state(door.state, true, "external", true);
  HttpRequest request = make_request("GET", "/health", {{"host", "other.example"}});
  request.version = 20;
  request.authority = "ai.example.org";
  request.secure = true;
  HttpResponse response = door.send(request);
  EXPECT_EQ(error_code(response), "INVALID_HOST");
  EXPECT_FALSE(response.header("strict-transport-security"));
  expect_fixed_headers(response, "contradicting authority");
  // With the authority alone (HTTP/2 clients send no Host) the authority is the host.
  request.headers.clear();
  response = door.send(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("strict-transport-security"), "max-age=31536000");
  // A Host that differs from the authority only in letter case does not contradict it.
  request.headers = {{"host", "AI.example.org"}};
  EXPECT_EQ(door.send(request).header("strict-transport-security"), "max-age=31536000");
}

TEST(EventStream, EventForm) {
  EXPECT_EQ(format_event("{\"a\":1}"), "data: {\"a\":1}\n\n");
  EXPECT_EQ(format_event("[DONE]", "done"), "event: done\ndata: [DONE]\n\n");
  // Each line of the data needs its own "data: " prefix, because a bare line break would end the
  // field and a blank line the event. LF, CRLF and a lone CR each count as one break, so the CRLF
  // after "two" adds no empty line.
  EXPECT_EQ(format_event("one\ntwo\r\nthree\rfour"), "data: one\ndata: two\ndata: three\ndata: four\n\n");
  // Empty data still gives one data line, so the client receives an event with empty data.
  EXPECT_EQ(format_event(""), "data: \n\n");
}

}  // namespace
