/*
 * Drives requests through the guard that stands before the routes and checks which of them reach a
 * route, which are refused and with what code. The table cases each build a state, send one
 * request and pin the order of the steps: peer, host, origin, body type, CSRF value, busy storage,
 * update. Further tests cover the rewriting of bare error answers, the HTTPS hooks, the identity
 * attached to a request and the maintenance gate. The rest follow changes of settings, security
 * and TLS state into later requests, and the last test asks a real server process.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "ai-core/json/json.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/unicode.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/startup/storage.hpp"
#include "ai-server/tls/https_rules.hpp"
#include "ai-server/tls/tls_state_store.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::server;
using namespace tavrin::testing;
namespace asio = boost::asio;

using Setup = std::function<void(AppState&)>;

// The records change as the server changes them: a changed copy replaces
// the published one under the shared-data lock.
void edit_settings(AppState& state, const std::function<void(Settings&)>& edit) {
  // Copy, edit and replacement share one lock, so no other change can slip in between and be lost.
  // The callback therefore runs with the lock held and must not take it again.
  std::lock_guard lock(state.shared->mutex);
  Settings settings = *state.shared->value.settings;
  edit(settings);
  state.shared->value.settings.replace(std::move(settings));
}

void edit_security(AppState& state, const std::function<void(Security&)>& edit) {
  std::lock_guard lock(state.shared->mutex);
  // The edit works on a private copy, so a reader holding the earlier record keeps seeing it
  // whole.
  Security security = *state.shared->value.security;
  edit(security);
  state.shared->value.security.replace(std::move(security));
}

// Opens the server to other machines and allows one host. Its mixed case is deliberate input:
// cases send "server.example" and "SERVER.example" and expect both to match.
void network_access(AppState& state) {
  edit_settings(state, [](Settings& settings) {
    settings.access = AccessMode::network;
    settings.allowed_hosts = {"Server.Example"};
  });
}

// Puts raw text on disk without going through save_tls_state, so a case can also plant text that
// is not JSON. The folder has to exist before the file can be written.
void write_tls_state(AppState& state, const std::string& json) {
  std::filesystem::create_directories(state.data_dir() / "tls");
  write_file(state.data_dir() / "tls/state.json", json);
}

// Returns a setup instead of running it, because the state is made later, inside the test body.
// The captures are copies for the same reason: the arguments are gone by then.
Setup tls_domain(bool enabled, std::string mode) {
  return [=](AppState& state) {
    write_tls_state(state, R"({"enabled":)" + std::string(enabled ? "true" : "false") +
                               R"(,"config":{"mode":")" + mode + R"(","domain":"ai.example.org"}})");
  };
}

// A session whose token is "session-token" and whose CSRF value is "csrf-value".
void admin_session(AppState& state) {
  // The session below carries the same revision, 3, that is set here. Keep the two equal when
  // changing either.
  edit_security(state, [](Security& security) {
    security.revision = 3;
    security.password_hash = "$argon2id$stored";
  });
  // The table is keyed by the SHA-256 of the token, not the token itself, so a request presents
  // "session-token" while the map holds its digest.
  state.login->value.sessions[sha256_hex("session-token")] = Session{"csrf-value", 2'000'000, 3};
}

// One row of the tables below: a state, one request and the expected outcome. A null setup leaves
// the test state as made.
struct GuardCase {
  std::string name;
  Setup setup;
  HttpRequest request;
  unsigned status;   // 200: the request reached the route
  std::string code;  // the refusal's code
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name when it reports a
// parameter; without it the output would be a dump of the object's bytes.
void PrintTo(const GuardCase& c, std::ostream* out) { *out << c.name; }

class GuardSteps : public ::testing::TestWithParam<GuardCase> {};

// Where a request breaks two rules, the expected code names the step that must come first. That is
// how the tables fix the order and not just the rules.
TEST_P(GuardSteps, FirstRefusingStepDecides) {
  const auto& c = GetParam();
  AppState state = make_test_state(temp_folder("guard"));
  // Calling an empty std::function throws, so cases with a null setup skip it.
  if (c.setup) c.setup(state);
  GuardedRoute route(state);
  const HttpResponse response = route.send(c.request);
  EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
  if (c.status == 200) {
    // A status of 200 alone could come from a step that answers by itself; the recorded request
    // proves that the route ran.
    EXPECT_TRUE(route.reached->has_value()) << c.name;
  } else {
    // A refusal has to happen before the route runs, since a handler that had already acted could
    // not be undone by an error answer.
    EXPECT_FALSE(route.reached->has_value()) << c.name;
    EXPECT_EQ(error_code(response), c.code) << c.name;
    EXPECT_EQ(response.header("content-type"), "application/json") << c.name;
  }
}

// Builds an HTTP/2 request, where the authority is a field of its own. No Host header is added, so
// a case can leave it out or make it contradict the authority.
HttpRequest h2(std::string target, std::string authority, Headers headers = {}, std::string peer = "127.0.0.1") {
  HttpRequest request;
  request.method = "GET";
  request.target = std::move(target);
  request.version = 20;
  request.authority = std::move(authority);
  request.headers = std::move(headers);
  // An empty peer text leaves the endpoint unset, which stands for a connection whose address is
  // unknown. Any other text must be a valid address, as make_address throws otherwise.
  if (!peer.empty()) request.peer = asio::ip::tcp::endpoint(asio::ip::make_address(peer), 51000);
  return request;
}

// Sets no content type of its own; the caller's headers decide whether the request passes the
// body-type step.
HttpRequest post(std::string target, Headers headers, std::string peer = "127.0.0.1") {
  return make_request("POST", std::move(target), std::move(headers), std::move(peer));
}

// For cases that must get past the body-type step to test something behind it.
const Headers json_type{{"Content-Type", "application/json"}};

INSTANTIATE_TEST_SUITE_P(
    Authority, GuardSteps,
    ::testing::Values(
        GuardCase{"h2 host contradicting the authority, from afar, is a host fault first", nullptr,
                  h2("/health", "localhost:32180", {{"host", "other:32180"}}, "192.168.1.20"), 400, "INVALID_HOST"},
        GuardCase{"h2 host differing only in case", nullptr, h2("/health", "localhost:32180", {{"host", "LOCALHOST:32180"}}),
                  200, ""},
        GuardCase{"h2 without host", nullptr, h2("/health", "localhost:32180"), 200, ""},
        GuardCase{"h2 authority with a control byte", nullptr, h2("/health", "local\x01host"), 400, "INVALID_HOST"},
        GuardCase{"h2 foreign authority", nullptr, h2("/health", "evil.example"), 400, "INVALID_HOST"}));

INSTANTIATE_TEST_SUITE_P(
    LocalOnly, GuardSteps,
    ::testing::Values(
        GuardCase{"LAN peer on local access", nullptr, make_request("GET", "/health", {}, "192.168.1.20"), 403,
                  "LOCAL_ONLY"},
        GuardCase{"any 127/8 peer", nullptr, make_request("GET", "/health", {}, "127.0.0.5"), 200, ""},
        GuardCase{"IPv6 loopback", nullptr, make_request("GET", "/health", {}, "::1"), 200, ""},
        GuardCase{"IPv4-mapped loopback", nullptr, make_request("GET", "/health", {}, "::ffff:127.0.0.1"), 403,
                  "LOCAL_ONLY"},
        GuardCase{"peer unknown", nullptr, make_request("GET", "/health", {}, ""), 403, "LOCAL_ONLY"},
        GuardCase{"LAN peer before a foreign host", nullptr,
                  make_request("GET", "/health", {{"Host", "evil.example"}}, "192.168.1.20"), 403, "LOCAL_ONLY"},
        GuardCase{"LAN peer on network access", network_access,
                  make_request("GET", "/health", {{"Host", "server.example"}}, "192.168.1.20"), 200, ""},
        GuardCase{"unknown peer on network access", network_access,
                  make_request("GET", "/health", {{"Host", "server.example"}}, ""), 200, ""}));

INSTANTIATE_TEST_SUITE_P(
    Host, GuardSteps,
    ::testing::Values(
        GuardCase{"name and port", nullptr, make_request("GET", "/health", {{"Host", "localhost:32180"}}), 200, ""},
        GuardCase{"upper case", nullptr, make_request("GET", "/health", {{"Host", "LOCALHOST"}}), 200, ""},
        GuardCase{"bracketed IPv6", nullptr, make_request("GET", "/health", {{"Host", "[::1]:32180"}}), 200, ""},
        GuardCase{"IPv6 written long", nullptr, make_request("GET", "/health", {{"Host", "[0:0::0:1]"}}), 200, ""},
        GuardCase{"IPv4 short hex form", nullptr, make_request("GET", "/health", {{"Host", "0x7f.1"}}), 200, ""},
        GuardCase{"IPv4 as one number", nullptr, make_request("GET", "/health", {{"Host", "2130706433:32180"}}), 200, ""},
        GuardCase{"trailing slash", nullptr, make_request("GET", "/health", {{"Host", "localhost/"}}), 200, ""},
        GuardCase{"fragment judged by the host", nullptr, make_request("GET", "/health", {{"Host", "localhost#x"}}),
                  200, ""},
        GuardCase{"foreign host", nullptr, make_request("GET", "/health", {{"Host", "evil.example"}}), 400,
                  "INVALID_HOST"},
        GuardCase{"no host", nullptr, [] {
                    auto r = make_request("GET", "/health");
                    // make_request supplies a Host when the caller gives none, so the header has
                    // to be removed afterwards to get a request without one.
                    r.headers.clear();
                    return r;
                  }(),
                  400, "INVALID_HOST"},
        GuardCase{"empty host", nullptr, make_request("GET", "/health", {{"Host", ""}}), 400, "INVALID_HOST"},
        GuardCase{"path", nullptr, make_request("GET", "/health", {{"Host", "localhost/x"}}), 400, "INVALID_HOST"},
        GuardCase{"empty query", nullptr, make_request("GET", "/health", {{"Host", "localhost?"}}), 400, "INVALID_HOST"},
        GuardCase{"user name", nullptr, make_request("GET", "/health", {{"Host", "me@localhost"}}), 400, "INVALID_HOST"},
        GuardCase{"password", nullptr, make_request("GET", "/health", {{"Host", ":pw@localhost"}}), 400,
                  "INVALID_HOST"},
        GuardCase{"port out of range", nullptr, make_request("GET", "/health", {{"Host", "localhost:70000"}}), 400,
                  "INVALID_HOST"},
        GuardCase{"not visible text", nullptr, make_request("GET", "/health", {{"Host", "local\x7fhost"}}), 400,
                  "INVALID_HOST"},
        GuardCase{"allowed host in other case", network_access,
                  make_request("GET", "/health", {{"Host", "SERVER.example:32180"}}), 200, ""},
        GuardCase{"no suffix matching", network_access,
                  make_request("GET", "/health", {{"Host", "www.server.example"}}), 400, "INVALID_HOST"},
        GuardCase{"TLS domain while HTTPS is off", tls_domain(false, "external"),
                  make_request("GET", "/health", {{"Host", "ai.example.org"}}), 400, "INVALID_HOST"},
        GuardCase{"TLS domain while HTTPS is on", tls_domain(true, "external"),
                  make_request("GET", "/health", {{"Host", "AI.example.org:443"}}), 200, ""},
        GuardCase{"TLS domain behind a reverse proxy", tls_domain(false, "reverse_proxy"),
                  make_request("GET", "/health", {{"Host", "ai.example.org"}}), 200, ""},
        GuardCase{"unreadable TLS state", [](AppState& s) { write_tls_state(s, "{not json"); },
                  make_request("GET", "/health"), 503, "STORAGE_CORRUPT"}));

INSTANTIATE_TEST_SUITE_P(
    OriginAndFetchMetadata, GuardSteps,
    ::testing::Values(
        GuardCase{"same origin with its port", nullptr,
                  make_request("GET", "/health", {{"Origin", "http://localhost:32180"}}), 200, ""},
        GuardCase{"null origin", nullptr, make_request("GET", "/health", {{"Origin", "null"}}), 400, "INVALID_ORIGIN"},
        GuardCase{"origin not visible text", nullptr,
                  make_request("GET", "/health", {{"Origin", "http://localhost\x01"}}), 400, "INVALID_ORIGIN"},
        GuardCase{"origin port against a host without port", nullptr,
                  make_request("GET", "/health", {{"Host", "localhost"}, {"Origin", "http://localhost:32180"}}), 403,
                  "INVALID_ORIGIN"},
        GuardCase{"default ports on both sides", nullptr,
                  make_request("GET", "/health", {{"Host", "localhost:80"}, {"Origin", "http://localhost"}}), 200, ""},
        GuardCase{"https origin on plain HTTP", nullptr,
                  make_request("GET", "/health", {{"Origin", "https://localhost:32180"}}), 403, "INVALID_ORIGIN"},
        GuardCase{"other host", nullptr, make_request("GET", "/health", {{"Origin", "http://127.0.0.1:32180"}}), 403,
                  "INVALID_ORIGIN"},
        GuardCase{"other scheme", nullptr, make_request("GET", "/health", {{"Origin", "chrome-extension://abc"}}), 403,
                  "INVALID_ORIGIN"},
        GuardCase{"foreign host before a bad origin", nullptr,
                  make_request("GET", "/health", {{"Host", "evil.example"}, {"Origin", "null"}}), 400, "INVALID_HOST"},
        GuardCase{"link from another site to a console page", nullptr,
                  make_request("GET", "/overview",
                               {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
                                {"Sec-Fetch-Dest", "document"}}),
                  200, ""},
        GuardCase{"same headers on an API route", nullptr,
                  make_request("GET", "/api/v1/status",
                               {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"},
                                {"Sec-Fetch-Dest", "document"}}),
                  403, "INVALID_ORIGIN"},
        GuardCase{"navigation words compared exactly", nullptr,
                  make_request("GET", "/overview",
                               {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "Navigate"},
                                {"Sec-Fetch-Dest", "document"}}),
                  403, "INVALID_ORIGIN"},
        GuardCase{"same-site is no refusal", nullptr,
                  make_request("GET", "/api/v1/status", {{"Sec-Fetch-Site", "same-site"}}), 200, ""},
        GuardCase{"cross-site before the body type", nullptr,
                  post("/api/v1/clients", {{"Sec-Fetch-Site", "cross-site"}}), 403, "INVALID_ORIGIN"}));

// The media type must match exactly up to the semicolon, so a space before it or an upper-case
// letter is refused. A DELETE is excused from the JSON type just for a single name below
// /v1/files/: "file-1" passes, while "a/b" and the empty name do not. The last case lacks both the
// type and the CSRF header and gets 415, so the type is checked first.
INSTANTIATE_TEST_SUITE_P(
    BodyType, GuardSteps,
    ::testing::Values(
        GuardCase{"json with charset", nullptr, post("/api/v1/clients", {{"Content-Type", "application/json; charset=utf-8"}}),
                  200, ""},
        GuardCase{"space before the parameters", nullptr,
                  post("/api/v1/clients", {{"Content-Type", "application/json ; charset=utf-8"}}), 415, "JSON_REQUIRED"},
        GuardCase{"upper-case media type", nullptr, post("/api/v1/clients", {{"Content-Type", "Application/JSON"}}), 415,
                  "JSON_REQUIRED"},
        GuardCase{"no content type", nullptr, post("/api/v1/clients", {}), 415, "JSON_REQUIRED"},
        GuardCase{"text body", nullptr, post("/v1/responses", {{"Content-Type", "text/plain"}}), 415, "JSON_REQUIRED"},
        GuardCase{"structured json suffix is not enough", nullptr,
                  post("/v1/responses", {{"Content-Type", "application/merge-patch+json"}}), 415, "JSON_REQUIRED"},
        GuardCase{"upload as multipart", nullptr,
                  post("/v1/files", {{"Content-Type", "multipart/form-data; boundary=x"}}), 200, ""},
        GuardCase{"upload as json", nullptr, post("/v1/files", json_type), 415, "MULTIPART_REQUIRED"},
        GuardCase{"file delete needs none", nullptr, make_request("DELETE", "/v1/files/file-1"), 200, ""},
        GuardCase{"delete two segments down", nullptr, make_request("DELETE", "/v1/files/a/b"), 415, "JSON_REQUIRED"},
        GuardCase{"delete of the files folder itself", nullptr, make_request("DELETE", "/v1/files/"), 415,
                  "JSON_REQUIRED"},
        GuardCase{"job delete needs json", nullptr, make_request("DELETE", "/api/v1/jobs/j1"), 415, "JSON_REQUIRED"},
        GuardCase{"extension methods mutate", nullptr, make_request("PATCH", "/api/v1/settings"), 415, "JSON_REQUIRED"},
        GuardCase{"options does not", nullptr, make_request("OPTIONS", "/api/v1/settings"), 200, ""},
        GuardCase{"json type before the CSRF check", admin_session,
                  post("/api/v1/clients", {{"Cookie", "tavrin_session=session-token"}}), 415, "JSON_REQUIRED"}));

// Takes the list by value, so the caller's braces become a list of its own that can be extended
// and returned.
Headers with_type(Headers headers) {
  headers.emplace_back("Content-Type", "application/json");
  return headers;
}

// The CSRF value is asked for when a session cookie authenticates a change. A browser attaches
// cookies by itself but not an Authorization header, so the same token sent as a bearer needs no
// such proof. A stale cookie authenticates nothing and the request goes on as anonymous. Login is
// exempt, logout is not.
INSTANTIATE_TEST_SUITE_P(
    Authentication, GuardSteps,
    ::testing::Values(
        GuardCase{"cookie change without CSRF header", admin_session,
                  post("/api/v1/clients", with_type({{"Cookie", "tavrin_session=session-token"}})), 403,
                  "CSRF_REQUIRED"},
        GuardCase{"cookie change with a wrong CSRF header", admin_session,
                  post("/api/v1/clients",
                       with_type({{"Cookie", "tavrin_session=session-token"}, {"X-CSRF-Token", "csrf-valuE"}})),
                  403, "CSRF_REQUIRED"},
        GuardCase{"cookie change with the CSRF header", admin_session,
                  post("/api/v1/clients",
                       with_type({{"Cookie", "tavrin_session=session-token"}, {"X-CSRF-Token", "csrf-value"}})),
                  200, ""},
        GuardCase{"cookie read without CSRF header", admin_session,
                  make_request("GET", "/api/v1/clients", {{"Cookie", "tavrin_session=session-token"}}), 200, ""},
        GuardCase{"bearer session change needs no CSRF header", admin_session,
                  post("/api/v1/clients", with_type({{"Authorization", "Bearer session-token"}})), 200, ""},
        GuardCase{"unknown cookie goes on anonymous", admin_session,
                  post("/api/v1/clients", with_type({{"Cookie", "tavrin_session=stale"}})), 200, ""},
        GuardCase{"a login is judged by its password, not by a session cookie it carries", admin_session,
                  post("/api/v1/security/login", with_type({{"Cookie", "tavrin_session=session-token"}})), 200, ""},
        GuardCase{"a logout with a session cookie needs the CSRF header", admin_session,
                  post("/api/v1/security/logout", with_type({{"Cookie", "tavrin_session=session-token"}})), 403,
                  "CSRF_REQUIRED"},
        GuardCase{"CSRF before the busy gate",
                  [](AppState& s) {
                    // The request breaks both rules, a missing CSRF header and busy storage, so
                    // the code in the answer shows which step ran first.
                    admin_session(s);
                    s.shared->value.storage_busy = true;
                  },
                  post("/api/v1/settings", with_type({{"Cookie", "tavrin_session=session-token"}})), 403,
                  "CSRF_REQUIRED"}));

void storage_busy(AppState& state) { state.shared->value.storage_busy = true; }
// Sets both flags, because the gate closes when they are set together. Two cases below set one
// flag alone and expect the request to pass.
void updating(AppState& state) {
  state.update_pending->store(true);
  state.shared->value.updating = true;
}

// Busy storage stops the settings change but lets reads, inference, job submissions and operation
// cancels through. The exemption for jobs goes by the beginning of the path, so "/api/v1/jobsx"
// passes too. An update stops inference as well, yet leaves login, job cancel and update cancel
// open, so that an administrator can still get in and stop work.
INSTANTIATE_TEST_SUITE_P(
    Gates, GuardSteps,
    ::testing::Values(
        GuardCase{"settings change while storage is busy", storage_busy, post("/api/v1/settings", json_type), 503,
                  "COMPONENT_STORAGE_BUSY"},
        GuardCase{"job submission while storage is busy", storage_busy, post("/api/v1/jobs", json_type), 200, ""},
        GuardCase{"paths beginning with the jobs word", storage_busy, post("/api/v1/jobsx", json_type), 200, ""},
        GuardCase{"operation cancel while storage is busy", storage_busy,
                  make_request("DELETE", "/api/v1/operations/op-1", json_type), 200, ""},
        GuardCase{"inference while storage is busy", storage_busy, post("/v1/responses", json_type), 200, ""},
        GuardCase{"reads while storage is busy", storage_busy, make_request("GET", "/api/v1/settings"), 200, ""},
        GuardCase{"inference while updating", updating, post("/v1/responses", json_type), 503, "SERVER_UPDATING"},
        GuardCase{"job cancel while updating", updating, make_request("DELETE", "/api/v1/jobs/j1", json_type), 200, ""},
        GuardCase{"login while updating", updating, post("/api/v1/security/login", json_type), 200, ""},
        GuardCase{"update cancel while updating", updating, make_request("DELETE", "/api/v1/updates/u1", json_type),
                  200, ""},
        GuardCase{"pending update without maintenance", [](AppState& s) { s.update_pending->store(true); },
                  post("/v1/responses", json_type), 200, ""},
        GuardCase{"maintenance without a pending update", [](AppState& s) { s.shared->value.updating = true; },
                  post("/v1/responses", json_type), 200, ""},
        GuardCase{"busy gate before the updating gate",
                  [](AppState& s) {
                    // With both gates closed a settings change would be refused by either; the
                    // code shows that storage is asked first.
                    storage_busy(s);
                    updating(s);
                  },
                  post("/api/v1/settings", json_type), 503, "COMPONENT_STORAGE_BUSY"}));

// A 4xx answer whose content type does not begin with "application/json" is replaced by the
// server's JSON error for that status. Answers with other statuses, such as 307 and 500, pass as
// they are. The comparison is exact: "application/jso" and "Application/json" both count as not
// JSON.
TEST(GuardAnswer, BareClientErrorsBecomeJsonErrors) {
  struct Case {
    unsigned status;
    // Without a value no content-type header is set at all, which is a different case from an
    // empty one.
    std::optional<std::string> type;
    unsigned expected_status;
    std::string expected_code;  // "" : left as it was
  } cases[] = {
      {405, std::nullopt, 405, "METHOD_NOT_ALLOWED"},
      {413, "text/plain", 413, "BODY_TOO_LARGE"},
      {422, "text/plain; charset=utf-8", 422, "INVALID_REQUEST"},
      {400, std::nullopt, 400, "INVALID_REQUEST"},
      {404, "application/json", 404, ""},
      {409, "application/json; charset=utf-8", 409, ""},
      {404, "application/jso", 404, "INVALID_REQUEST"},
      {404, "Application/json", 404, "INVALID_REQUEST"},
      {500, "text/plain", 500, ""},
      {307, std::nullopt, 307, ""},
  };
  for (const auto& c : cases) {
    // Each case gets its own route and state, so nothing recorded by one case can satisfy the
    // next.
    GuardedRoute route(make_test_state(temp_folder("answers")));
    *route.answer = HttpResponse{};
    route.answer->status = c.status;
    route.answer->body = "plain words";
    // A marker: if it is still in the answer, the handler's response was passed on; if it is gone,
    // a new response was built in its place.
    route.answer->set_header("x-handler", "kept unless replaced");
    if (c.type) route.answer->set_header("content-type", *c.type);
    const auto response = route.send(make_request("GET", "/anything"));
    EXPECT_EQ(response.status, c.expected_status) << c.status;
    if (c.expected_code.empty()) {
      EXPECT_EQ(response.body, "plain words") << c.status;
      EXPECT_TRUE(response.header("x-handler")) << c.status;
    } else {
      // The body is compared with api_error_body for the expected code, so the test follows the
      // server's error format instead of spelling it out. The cast is there because braces do not
      // allow an unsigned value to be narrowed.
      EXPECT_EQ(response.body, api_error_body(ApiError{c.expected_code, static_cast<std::uint16_t>(c.status)}))
          << c.status;
      EXPECT_FALSE(response.header("x-handler")) << c.status;
    }
  }
}

// HTTPS rules of a server whose TLS subsystem redirects every plain request.
HttpsRules redirecting_rules(std::shared_ptr<int> challenge_calls) {
  // Starts from the plain rules and replaces two hooks, so whatever else the rules hold behaves as
  // in the other tests.
  HttpsRules rules = plain_http_rules();
  rules.redirect_or_require_https = [](const AppState&, bool https, const HttpRequest&)
      -> Result<std::optional<HttpResponse>> {
    // An empty optional means that the hook has no answer of its own and the request goes on. An
    // error in the Result would be a third outcome, used in the next test.
    if (https) return std::optional<HttpResponse>{};
    HttpResponse redirect;
    redirect.status = 307;
    redirect.set_header("location", "https://ai.example.org/");
    return std::optional<HttpResponse>(std::move(redirect));
  };
  rules.serve_http01_challenge = [challenge_calls](const AppState&, const HttpRequest& request) {
    // Counts before looking at the path, so the number says how often the guard asked, not how
    // many challenges were answered. The counter is shared with the test, which reads it after the
    // hooks have been moved into the route.
    ++*challenge_calls;
    if (!request.path().starts_with("/.well-known/acme-challenge/")) return std::optional<HttpResponse>{};
    HttpResponse answer;
    answer.status = 200;
    answer.body = "key-authorization";
    return std::optional<HttpResponse>(std::move(answer));
  };
  return rules;
}

TEST(GuardHttps, TlsAnswersPassUnchangedInTheirPlace) {
  auto calls = std::make_shared<int>(0);
  GuardedRoute route(make_test_state(temp_folder("https")), redirecting_rules(calls));

  // A challenge is answered whatever the host and origin, but only to peers
  // the local-only rule admits.
  auto challenge = route.send(make_request("GET", "/.well-known/acme-challenge/t", {{"Host", "evil"}, {"Origin", "null"}}));
  EXPECT_EQ(challenge.status, 200);
  EXPECT_EQ(challenge.body, "key-authorization");
  EXPECT_EQ(*calls, 1);
  // The challenge path does not open the server to the network: the count stays at 1, so the
  // distant peer was refused before the hook was asked.
  auto far = route.send(make_request("GET", "/.well-known/acme-challenge/t", {}, "10.1.2.3"));
  EXPECT_EQ(error_code(far), "LOCAL_ONLY");
  EXPECT_EQ(*calls, 1);

  // A request refused for its host is never redirected.
  EXPECT_EQ(error_code(route.send(make_request("GET", "/overview", {{"Host", "evil"}}))), "INVALID_HOST");
  // This request carries a valid host, so the redirect hook gets its turn, and its 307 comes back
  // with the location header untouched.
  auto redirect = route.send(make_request("GET", "/overview"));
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.header("location"), "https://ai.example.org/");
  // Holds for the whole test so far: the challenge, the refusals and the redirect were answered
  // without the route.
  EXPECT_FALSE(route.reached->has_value());

  // Over TLS the request goes on, and its origin must be https.
  auto secure = make_request("GET", "/health", {{"Host", "localhost"}, {"Origin", "https://localhost"}});
  // The flag marks the request as having come over TLS, which makes the redirect hook stand aside
  // and changes the scheme expected of the origin.
  secure.secure = true;
  EXPECT_EQ(route.send(secure).status, 200);
  // Relies on Origin being the last header of the list above. Adding one behind it would change
  // the wrong value.
  secure.headers.back().second = "http://localhost";
  EXPECT_EQ(error_code(route.send(secure)), "INVALID_ORIGIN");
  // The expected port is the Host's own when it names one.
  secure.headers = {{"Host", "localhost:32181"}, {"Origin", "https://localhost:32181"}};
  EXPECT_EQ(route.send(secure).status, 200);
}

TEST(GuardHttps, FailureOfTheRedirectRuleIsTheAnswer) {
  HttpsRules rules = plain_http_rules();
  // The error's code and status become the response. A rule that cannot decide must not let the
  // request through as plain HTTP.
  rules.redirect_or_require_https = [](const AppState&, bool, const HttpRequest&) -> Result<std::optional<HttpResponse>> {
    return std::unexpected(ApiError{"TLS_LOCAL_CONFIGURATION_REQUIRED", 503});
  };
  GuardedRoute route(make_test_state(temp_folder("https-error")), rules);
  auto response = route.send(make_request("GET", "/health"));
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(error_code(response), "TLS_LOCAL_CONFIGURATION_REQUIRED");
}

// The state has to admit network peers and hold both a session and a client key, because the cases
// compare all the ways a caller can be named.
TEST(GuardIdentity, EveryAdmittedRequestCarriesItsAuth) {
  AppState state = make_test_state(temp_folder("identity"));
  edit_settings(state, [](Settings& settings) {
    settings.access = AccessMode::network;
    settings.allowed_hosts = {"lan.example"};
  });
  admin_session(state);
  // The assertion returns from this callback and not from the test. The failure is recorded, but
  // the changed copy is still published and the test runs on.
  edit_security(state, [](Security& security) {
    ASSERT_TRUE(insert_client_key(security, make_client_key("key-1", "reader", "client-key", {"read"}, 1)));
  });
  GuardedRoute route(state);

  struct Case {
    HttpRequest request;
    std::string subject;
    std::vector<std::string> scopes;
    bool admin;
    bool authenticated;
    bool local_peer;
  } cases[] = {
      {make_request("GET", "/health", {{"Host", "lan.example"}}, "10.0.0.7"), "10.0.0.0/24 via 10.0.0.7", {}, false, false, false},
      {make_request("GET", "/health", {}, "::1"), "::/64", {}, false, false, true},
      {make_request("GET", "/health", {{"Host", "lan.example"}}, ""), "local", {}, false, false, false},
      {make_request("GET", "/health", {{"Authorization", "Bearer client-key"}}), "key:key-1", {"read"}, false, true, true},
      {make_request("GET", "/health", {{"Authorization", "Bearer client-key "}}), "127.0.0.0/8", {}, false, false, true},
      {make_request("GET", "/health", {{"Cookie", "tavrin_session=session-token"}, {"Authorization", "Bearer client-key"}}),
       "administrator", {"admin"}, true, true, true},
      // A cookie that matches nothing: the bearer token is tried as a key only.
      {make_request("GET", "/health", {{"Cookie", "tavrin_session=x"}, {"Authorization", "Bearer session-token"}}),
       "127.0.0.0/8", {}, false, false, true},
      {make_request("GET", "/health", {{"Cookie", "tavrin_session=x"}, {"Authorization", "Bearer client-key"}}),
       "key:key-1", {"read"}, false, true, true},
  };
  for (auto& c : cases) {
    // Stops at a refusal, because the checks below read the request that the route recorded.
    ASSERT_EQ(route.send(c.request).status, 200);
    ASSERT_TRUE(route.reached->has_value());
    const auto& auth = (*route.reached)->auth;
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->subject, c.subject);
    EXPECT_EQ(auth->scopes, c.scopes) << c.subject;
    EXPECT_EQ(auth->admin, c.admin) << c.subject;
    EXPECT_EQ(auth->authenticated, c.authenticated) << c.subject;
    EXPECT_EQ(auth->local_peer, c.local_peer) << c.subject;
  }
}

// Everything runs on one io_context that the test polls by hand, so the order of events is fixed
// and no sleeping is needed.
TEST(GuardGates, ReadHoldLastsUntilTheAnswerExists) {
  AppState state = make_test_state(temp_folder("gate"));
  asio::io_context io;
  // Used as a latch, not a clock: it never expires by itself, and cancel() wakes whoever is
  // waiting on it at that moment.
  auto release_route = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
  // The handler parks every admitted request until the test releases it. The timer is captured by
  // the lambda inside `door`, so `door` must outlive the requests in flight.
  FrontDoor door{state, plain_http_rules(), [release_route](HttpRequest) -> asio::awaitable<HttpResponse> {
                   boost::system::error_code ignored;
                   // Cancelling ends the wait with an error. Redirecting it into a variable keeps
                   // it from being thrown, which would turn a release into a failed request.
                   co_await release_route->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                   co_return json_response(200, "{}");
                 }};
  std::vector<std::string> events;
  // Starts a request without waiting for it. The event is noted once the guard has returned, so
  // the list shows when answers exist, not when requests were sent.
  auto send = [&](std::string name, HttpRequest request) {
    asio::co_spawn(
        io,
        [&, name, request = std::move(request)]() mutable -> asio::awaitable<void> {
          HttpResponse response = co_await request_guard(door, std::move(request));
          events.push_back(name + " " + std::to_string(response.status));
        },
        asio::detached);
  };
  auto writer = [&]() -> asio::awaitable<void> {
    // The event marks the moment the write hold is granted. The hold is dropped when the coroutine
    // ends, right after it.
    auto hold = co_await state.maintenance_gate->write();
    events.push_back("writer");
  };
  // Runs whatever can run now and returns without blocking. The restart is needed because a
  // context that has run out of work counts as stopped, and poll() would then do nothing.
  auto run_ready = [&] {
    io.restart();
    io.poll();
  };

  // The change passes the guard, takes its read hold on the maintenance gate and stops in the
  // route.
  send("change", post("/api/v1/settings", json_type));
  run_ready();
  asio::co_spawn(io, writer(), asio::detached);
  run_ready();
  EXPECT_TRUE(events.empty());  // the writer waits for the running change
  // Lets the route finish. The writer's event must follow the answer's: a hold dropped when the
  // route was entered would have let the writer in earlier.
  release_route->cancel();
  run_ready();
  EXPECT_EQ(events, (std::vector<std::string>{"change 200", "writer"}));

  // A change behind a waiting writer waits for it; reads and inference never do.
  events.clear();
  release_route->expires_at(asio::steady_timer::time_point::max());
  // Lives outside the coroutine, so the write hold can outlast it and be given back at a moment
  // the test chooses.
  auto held = std::make_shared<std::optional<platform::AsyncRwLock::Hold>>();
  asio::co_spawn(
      io,
      [&, held]() -> asio::awaitable<void> {
        // Moving the hold out keeps the gate closed after this coroutine has finished; a local
        // hold would open it again at once.
        auto hold = co_await state.maintenance_gate->write();
        *held = std::move(hold);
      },
      asio::detached);
  run_ready();
  // This request stops at the gate, while the two after it go past the gate and stop in the route.
  send("blocked", post("/api/v1/clients", json_type));
  send("read", make_request("GET", "/api/v1/settings"));
  send("inference", post("/v1/responses", json_type));
  run_ready();
  // Wakes the read and the inference request. The blocked change is not on the timer yet, so this
  // release does not reach it and its answer is still missing below.
  release_route->cancel();
  run_ready();
  EXPECT_EQ(events, (std::vector<std::string>{"read 200", "inference 200"}));
  // Done while nobody waits on the timer, since setting an expiry also cancels the waits in
  // progress.
  release_route->expires_at(asio::steady_timer::time_point::max());
  // Gives back the write hold. The blocked change now gets through the gate and parks in the
  // route, which is why one more cancel is needed before its answer exists.
  held->reset();
  run_ready();
  release_route->cancel();
  run_ready();
  EXPECT_EQ(events.back(), "blocked 200");
}

// ---------------------------------------------------------------- published state

TEST(GuardState, PublishedChangesReachTheNextRequest) {
  // The route is built once and kept through every edit, so each new answer must come from the
  // published state and not from a copy taken at construction.
  AppState state = make_test_state(temp_folder("published"));
  GuardedRoute route(state);
  // The same request is sent after each edit, key included, so a different answer can only be the
  // work of the state.
  const auto from_lan = [] {
    return make_request("GET", "/health", {{"Host", "server.example"}, {"Authorization", "Bearer lan-key"}},
                        "192.168.1.20");
  };
  EXPECT_EQ(error_code(route.send(from_lan())), "LOCAL_ONLY");

  edit_settings(state, [](Settings& settings) {
    settings.access = AccessMode::network;
    settings.allowed_hosts = {"server.example"};
  });
  ASSERT_EQ(route.send(from_lan()).status, 200);
  // "lan-key" is not registered yet, so the bearer token is ignored and the caller is named by its
  // network.
  EXPECT_EQ((*route.reached)->auth->subject, "192.168.1.0/24 via 192.168.1.20");

  edit_security(state, [](Security& security) {
    ASSERT_TRUE(insert_client_key(security, make_client_key("lan", "lan", "lan-key", {"inference"}, 1)));
  });
  ASSERT_EQ(route.send(from_lan()).status, 200);
  // The key was added after the route was built and already names the caller.
  EXPECT_EQ((*route.reached)->auth->subject, "key:lan");

  edit_security(state, [](Security& security) { security.clients.clear(); });
  ASSERT_EQ(route.send(from_lan()).status, 200);
  // Removing the key does not refuse the request; it falls back to the anonymous subject it had
  // before.
  EXPECT_EQ((*route.reached)->auth->subject, "192.168.1.0/24 via 192.168.1.20");

  edit_settings(state, [](Settings& settings) { settings.allowed_hosts.clear(); });
  // Network access is still on, so the peer passes and it is the host that is now refused.
  EXPECT_EQ(error_code(route.send(from_lan())), "INVALID_HOST");
}

// The state under test with a TLS state cache that looks at its file at
// most once per `period`.
AppState with_tls_check_period(AppState state, std::chrono::milliseconds period) {
  // Puts a new cache into this copy of the state, so call it before building a route, which would
  // otherwise hold the earlier cache.
  state.tls_state = std::make_shared<const TlsStateCache>(period);
  return state;
}

// The domain is the one that domain_answer() asks for, so switching `enabled` alone decides
// whether that host is admitted.
TlsState tls_record(bool enabled) {
  TlsState tls;
  tls.enabled = enabled;
  TlsConfig config;
  config.mode = "external";
  config.domain = "ai.example.org";
  tls.config = config;
  return tls;
}

// Boils a request for the TLS domain down to one word, "admitted" or the error code, which shows
// what TLS state the guard is going by.
std::string domain_answer(GuardedRoute& route) {
  const auto response = route.send(make_request("GET", "/health", {{"Host", "ai.example.org"}}));
  return response.status == 200 ? "admitted" : error_code(response);
}

// Requests judge by the state in memory; the server's own writes put it in
// force at once. A period no test outlasts: no look at the file explains
// what the requests see.
TEST(GuardTlsStateInMemory, TheServersOwnWritesRuleTheNextRequest) {
  // With an hour between looks, a save can only reach the next request through memory.
  AppState state = with_tls_check_period(make_test_state(temp_folder("tls-own")), std::chrono::hours(1));
  GuardedRoute route(state);
  EXPECT_EQ(domain_answer(route), "INVALID_HOST");  // no file: the default state
  // Switches back and forth, so both directions are tested more than once and an answer left over
  // from the save before would be noticed.
  for (const bool enabled : {true, false, true, false, true}) {
    ASSERT_TRUE(save_tls_state(state, tls_record(enabled)));
    EXPECT_EQ(domain_answer(route), enabled ? "admitted" : "INVALID_HOST") << enabled;
  }
  // Through the security headers too: HSTS follows the state just saved.
  HttpRequest secure = make_request("GET", "/health", {{"Host", "ai.example.org"}});
  secure.secure = true;
  // send_outer is used because HSTS belongs to the security headers, which are added around the
  // guard's answer.
  EXPECT_TRUE(route.send_outer(secure).header("strict-transport-security"));
  ASSERT_TRUE(save_tls_state(state, tls_record(false)));
  EXPECT_FALSE(route.send_outer(secure).header("strict-transport-security"));
}

// A change made to the file from outside is not looked for at every
// request: it is found at the next look, which any reader of the file takes
// at once, or a request once the period has passed.
TEST(GuardTlsStateInMemory, AChangeFromOutsideIsFoundAtTheNextLook) {
  const auto folder = temp_folder("tls-outside");
  // Writes the file without telling the cache, as another process would.
  const auto write_outside = [&](const std::string& json) {
    ASSERT_TRUE(write_state_bytes(folder, "tls/state.json", json));
  };
  {
    AppState state = with_tls_check_period(make_test_state(folder), std::chrono::hours(1));
    GuardedRoute route(state);
    // The server's own save fills the cache, so the hour until the next look starts with a known
    // state.
    ASSERT_TRUE(save_tls_state(state, tls_record(true)));
    EXPECT_EQ(domain_answer(route), "admitted");
    write_outside(json::to_pretty(tls_record(false)));
    // The file already says disabled, but the hour has not passed and the request goes by memory.
    EXPECT_EQ(domain_answer(route), "admitted");
    // The management side reads the file itself, and what it finds is in force.
    ASSERT_TRUE(read_tls_state(state));
    EXPECT_EQ(domain_answer(route), "INVALID_HOST");
    write_outside("{not json");
    const auto corrupt = read_tls_state(state);
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().code, "STORAGE_CORRUPT");
    // The failed reading is in force too: requests are refused instead of being judged by the last
    // good state.
    EXPECT_EQ(domain_answer(route), "STORAGE_CORRUPT");
  }
  // A second state over the same folder with an empty cache, as after a restart. It finds the
  // corrupt file that the block above left behind.
  AppState state = with_tls_check_period(make_test_state(folder), std::chrono::milliseconds(20));
  GuardedRoute route(state);
  // Asks up to 500 more times with 10 ms between, about five seconds in all, so a slow machine
  // does not fail the test. The last answer is returned even when it is not the wanted one, and
  // the failed comparison then shows it.
  const auto answer_within = [&](const std::string& wanted) {
    std::string answer = domain_answer(route);
    for (int i = 0; i < 500 && answer != wanted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      answer = domain_answer(route);
    }
    return answer;
  };
  EXPECT_EQ(domain_answer(route), "STORAGE_CORRUPT");
  write_outside(json::to_pretty(tls_record(true)));
  EXPECT_EQ(answer_within("admitted"), "admitted");
  // A missing file is not an error: the next look goes back to the default state, in which the
  // domain is foreign.
  std::filesystem::remove(folder / "tls/state.json");
  EXPECT_EQ(answer_within("INVALID_HOST"), "INVALID_HOST");
}

// How a look tells one version of the file from the next. The TLS subsystem
// writes its state whole, by rename; here every request looks, and every
// version gets the same old modification time, so that only the file itself
// (its inode and size) tells one version from the next.
class GuardTlsState : public ::testing::Test {
 protected:
  // The order of these members matters: the route and the path are both built from the state, and
  // members are initialized in the order they are declared. A period of zero makes each request
  // look at the file.
  AppState state = with_tls_check_period(make_test_state(temp_folder("tls-state")), std::chrono::milliseconds(0));
  GuardedRoute route{state};
  std::filesystem::path file = state.data_dir() / "tls/state.json";

  // "true " is padded to the five characters of "false". JSON allows the space, and the equal size
  // means that a change of size cannot give the new version away.
  static std::string tls_json(bool enabled) {
    // Both forms have the same length.
    return std::string(R"({"enabled":)") + (enabled ? "true " : "false") +
           R"(,"config":{"mode":"external","domain":"ai.example.org"}})";
  }
  void set_modified(std::int64_t seconds) {
    // Both the access and the modification time are set, with zero nanoseconds, so two versions
    // stamped alike agree exactly.
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
  void save(const std::string& json) {
    // Replaces the file through the server's own writer, whose rename gives the new version
    // another inode. That is what the look has to notice once the time stamp is set back.
    ASSERT_TRUE(write_state_bytes(state.data_dir(), "tls/state.json", json));
    set_modified(old_time);
  }
  // The same file rewritten where it stands, its time stamp put back.
  void rewrite_in_place(const std::string& json, std::int64_t modified) {
    struct stat before {}, after {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Truncating keeps the inode, where a rename would change it. The temporary stream is closed
    // at the end of this statement, so the bytes are written before the stat below.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << json;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // Makes sure of the premise: if the inode had changed, the test would pass or fail for another
    // reason.
    ASSERT_EQ(after.st_ino, before.st_ino);
    set_modified(modified);
  }
  // The leading colons are needed, because inside the class the plain name means this member and
  // hides the function outside.
  std::string domain_answer() { return ::domain_answer(route); }

  // Far enough in the past that the rule for freshly modified files does not apply.
  static constexpr std::int64_t old_time = 1'600'000'000;
};

// Walks through no file, enabled, disabled, corrupt and removed, with one time stamp for all
// written versions, and expects each change in the very next answer.
TEST_F(GuardTlsState, EveryRenamedVersionIsSeenByTheNextLook) {
  EXPECT_EQ(domain_answer(), "INVALID_HOST");  // no file: the default state
  EXPECT_EQ(route.send(make_request("GET", "/health")).status, 200);

  save(tls_json(true));
  EXPECT_EQ(domain_answer(), "admitted");
  // Asked twice without a change in between, so the answer must also hold when the look finds
  // nothing new.
  EXPECT_EQ(domain_answer(), "admitted");
  save(tls_json(false));
  EXPECT_EQ(domain_answer(), "INVALID_HOST");
  save(tls_json(true));
  EXPECT_EQ(domain_answer(), "admitted");

  // A corrupt version fails every request until it is replaced.
  save("{not json at all, but just as long as the record is..........}");
  EXPECT_EQ(domain_answer(), "STORAGE_CORRUPT");
  // Even a request for the ordinary local host fails, since the guard needs the TLS state before
  // it can judge any host.
  EXPECT_EQ(error_code(route.send(make_request("GET", "/health"))), "STORAGE_CORRUPT");
  save(tls_json(true));
  EXPECT_EQ(domain_answer(), "admitted");

  std::filesystem::remove(file);
  // A file that disappears after being cached must not leave its last reading in force.
  EXPECT_EQ(domain_answer(), "INVALID_HOST");
  save(tls_json(true));
  EXPECT_EQ(domain_answer(), "admitted");
}

// Shows the limit of the cache and its exception: an old file with an unchanged identity is not
// read again, a young one is.
TEST_F(GuardTlsState, AFileIsReadAgainOnlyWhenItsIdentityMovesOrItIsYoung) {
  save(tls_json(true));
  EXPECT_EQ(domain_answer(), "admitted");
  // Same inode, size and time stamp: the cached reading stands.
  rewrite_in_place(tls_json(false), old_time);
  // The file now says disabled, so "admitted" proves that it was not read again.
  EXPECT_EQ(domain_answer(), "admitted");

  // A file modified within the last moment cannot vouch for itself: a
  // second write in the same time step leaves the same identity behind.
  const std::int64_t recent = static_cast<std::int64_t>(std::time(nullptr));
  // The new time stamp differs from the cached one, so this version would be noticed in any case.
  rewrite_in_place(tls_json(false), recent);
  EXPECT_EQ(domain_answer(), "INVALID_HOST");
  // Here inode, size and time stamp all equal those of the version before. The change is seen only
  // because a file this young is read again.
  rewrite_in_place(tls_json(true), recent);
  EXPECT_EQ(domain_answer(), "admitted");
}

// ---------------------------------------------------------------- the built server

// Restores an environment variable when the test ends.
class UnsetVariable {
 public:
  // The value is copied before the variable is removed, because the pointer from getenv may not
  // survive a change of the environment.
  explicit UnsetVariable(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
    ::unsetenv(name);
  }
  ~UnsetVariable() {
    // A variable that was not set before stays unset; restoring it as empty would be a different
    // state.
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
  }

 private:
  // Kept as a pointer and used again in the destructor, so the name must outlive the object.
  // String literals do.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(GuardBuiltServer, TheMachinesOwnNameIsALocalHost) {
  // A service inherits no shell variables: only the system's host name tells.
  UnsetVariable hostname("HOSTNAME");
  // Both variables are cleared before the process is started, as a child takes its environment at
  // the start.
  UnsetVariable computername("COMPUTERNAME");
  // Zeroed and passed with one byte less than its size, so the name is terminated even if
  // gethostname cuts it short without a final zero.
  char name[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  // Lowered to the form a host name is compared in; a name that cannot be lowered stops the test
  // here.
  const auto machine = unicode_lower(name);
  ASSERT_TRUE(machine);

  const std::string port = std::to_string(free_port());
  ServerProcess server({"--data-dir", temp_folder("machine-name").string(), "--port", port});
  std::optional<std::string> line;
  // Reads until the ready line or the end of the output. If the server exits early, `line` is
  // empty and the assertion below shows what it wrote to stderr.
  while ((line = server.read_line()) && !line->starts_with("SERVER_READY")) {
  }
  ASSERT_TRUE(line) << server.stderr_text();
  const std::string url = "http://127.0.0.1:" + port + "/health";
  const auto named = run_curl({"-H", "Host: " + *machine + ":" + port, url});
  EXPECT_EQ(named.status, 200u) << named.body;
  // The same name with a prefix must be refused, which rules out both a comparison by ending and a
  // server that accepts any host.
  const auto other = run_curl({"-H", "Host: not-" + *machine + ":" + port, url});
  EXPECT_EQ(other.status, 400u);
  EXPECT_EQ(other.body, api_error_body(ApiError{"INVALID_HOST", 400}));
}

}  // namespace
