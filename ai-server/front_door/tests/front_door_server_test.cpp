// The front door as a user meets it: the built server, driven with curl over
// HTTP/1.1 and HTTP/2 cleartext.
#include <gtest/gtest.h>

#include "ai-core/api_error.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/unicode.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::testing;

// One server for the whole suite, with one allowed host name.
class BuiltServer : public ::testing::TestWithParam<CurlProtocol> {
 protected:
  // Runs once for both protocols, so every test shares one process, one data folder and one port;
  // a test that changed server state would be seen by the tests after it.
  static void SetUpTestSuite() {
    data_ = new std::filesystem::path(temp_folder("front-door-server"));
    Settings settings = default_settings();
    // Written in mixed case on purpose: HostRule sends tavrin.example and TAVRIN.EXAMPLE and
    // expects 200 for both, so the match has to ignore case.
    settings.allowed_hosts = {"Tavrin.Example"};
    // The settings must be on disk before the process starts, since it is handed only the folder
    // and the port.
    write_file(*data_ / "settings.json", json::to_pretty(settings));
    port_ = free_port();
    server_ = new ServerProcess({"--data-dir", data_->string(), "--port", std::to_string(port_)});
    // Kept rather than checked here, so that SetUp can fail each test with the line that was
    // really read.
    ready_ = server_->read_line();
  }
  static void TearDownTestSuite() {
    // The server goes first, while its data path still exists. Deleting data_ frees the path
    // object only; the folder stays on disk.
    delete server_;
    delete data_;
  }
  // An empty optional equals no string, so a server that printed nothing fails here too, before a
  // test sends its first request.
  void SetUp() override { ASSERT_EQ(ready_, "SERVER_READY port=" + std::to_string(port_) + " transport=http"); }

  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  static std::string port() { return std::to_string(port_); }

  // Puts the protocol flag before the test's own arguments and checks the version on the status
  // line, so a fallback to another HTTP version fails the test. EXPECT is used because ASSERT
  // cannot leave a function that returns a value.
  CurlResult curl(std::vector<std::string> args) const {
    args.insert(args.begin(), GetParam().flag);
    auto result = run_curl(args);
    EXPECT_EQ(result.protocol, GetParam().line);
    return result;
  }

  static inline std::filesystem::path* data_ = nullptr;
  static inline ServerProcess* server_ = nullptr;
  static inline unsigned short port_ = 0;
  static inline std::optional<std::string> ready_;
};

TEST_P(BuiltServer, UnknownPathIsTheBareNotFoundWithTheFixedHeaders) {
  auto result = curl({url("/no/such")});
  EXPECT_EQ(result.status, 404u);
  // The body is compared as a whole, so an added message or member would fail as well as a wrong
  // code.
  EXPECT_EQ(result.body, R"({"error":{"code":"NOT_FOUND"}})");
  EXPECT_EQ(header_of(result, "content-type"), "application/json");
  for (const auto& [name, value] : expected_fixed_headers) EXPECT_EQ(header_of(result, name), value) << name;
  // header_of returns the text <absent> for a missing header, which tells it apart from one sent
  // with an empty value.
  EXPECT_EQ(header_of(result, "strict-transport-security"), "<absent>");
}

TEST_P(BuiltServer, HealthAndItsMethods) {
  auto health = curl({url("/health")});
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, R"({"status":"ok","version":"1.0.4"})");
  EXPECT_EQ(header_of(health, "content-type"), "application/json");
  for (const auto& [name, value] : expected_fixed_headers) EXPECT_EQ(header_of(health, name), value) << name;

  auto head = curl({"-I", url("/health")});
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  // HEAD sends no body but still gives the length GET would have:
  // {"status":"ok","version":"1.0.4"} is 33 bytes, so a new version text of another length changes
  // this number too.
  EXPECT_EQ(header_of(head, "content-length"), "33");

  // Sent with a JSON type and body, so that only the method is left to refuse and the 415 of the
  // body type rule cannot answer instead.
  auto post = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data", "{}", url("/health")});
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.body, error_body("METHOD_NOT_ALLOWED", 405));
  EXPECT_EQ(header_of(post, "content-type"), "application/json");
  for (const auto& [name, value] : expected_fixed_headers) EXPECT_EQ(header_of(post, name), value) << name;

  EXPECT_EQ(header_of(post, "allow"), "GET, HEAD");

  auto options = curl({"-X", "OPTIONS", url("/health")});
  EXPECT_EQ(options.body, error_body("METHOD_NOT_ALLOWED", 405));
  EXPECT_EQ(header_of(options, "allow"), "GET, HEAD");
  // A path of several methods names each of them.
  auto clients = curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data", "{}", url("/api/v1/clients")});
  EXPECT_EQ(clients.status, 405u);
  EXPECT_EQ(header_of(clients, "allow"), "GET, HEAD, POST");
}

TEST_P(BuiltServer, HostRule) {
  struct Case {
    std::string host;
    unsigned status;
    // HTTP/2 refuses an authority that holds a path or query by resetting the
    // stream, before any answer.
    bool authority_form = true;
  } cases[] = {
      {"127.0.0.1:" + port(), 200},
      {"localhost:" + port(), 200},
      {"LOCALHOST", 200},
      {"0x7f.1:" + port(), 200},
      {"0x7F000001", 200},
      {"127.1", 200},
      {"2130706433:" + port(), 200},
      {"[::1]:" + port(), 200},
      {"[0:0:0:0:0:0:0:1]", 200},
      {"tavrin.example", 200},
      {"TAVRIN.EXAMPLE:" + port(), 200},
      {"www.tavrin.example", 400},
      {"evil.example", 400},
      {"localhost/x", 400, false},
      {"user@localhost", 400},
      {"localhost?", 400, false},
      {"localhost:99999", 400},
  };
  for (const auto& c : cases) {
    if (!c.authority_form && GetParam().name == "h2") {
      // Calls run_curl directly, because no status line comes back and the protocol check in
      // curl() would fail. Status 0 means that no answer was parsed.
      auto reset = run_curl({GetParam().flag, "-H", "Host: " + c.host, url("/health")});
      EXPECT_NE(reset.exit_status, 0) << c.host;
      EXPECT_EQ(reset.status, 0u) << c.host;
      continue;
    }
    auto result = curl({"-H", "Host: " + c.host, url("/health")});
    EXPECT_EQ(result.status, c.status) << c.host;
    if (c.status == 400) {
      EXPECT_EQ(result.body, error_body("INVALID_HOST", 400)) << c.host;
    }
    // Checked for refused hosts as well as admitted ones: a refusal must carry the same fixed
    // headers.
    for (const auto& [name, value] : expected_fixed_headers) EXPECT_EQ(header_of(result, name), value) << c.host;
  }
  // The -g flag turns off curl's URL globbing, which would otherwise read the brackets as a range.
  auto v6 = curl({"-g", "http://[::1]:" + port() + "/health"});
  EXPECT_EQ(v6.status, 200u);
}

TEST_P(BuiltServer, OriginAndBodyType) {
  auto foreign = curl({"-H", "Origin: http://evil.example", url("/health")});
  EXPECT_EQ(foreign.status, 403u);
  EXPECT_EQ(foreign.body, error_body("INVALID_ORIGIN", 403));
  auto own = curl({"-H", "Origin: http://127.0.0.1:" + port(), url("/health")});
  EXPECT_EQ(own.status, 200u);
  // A null origin gives the same code as a foreign one but status 400 instead of 403, and
  // error_body is built from both.
  auto null = curl({"-H", "Origin: null", url("/health")});
  EXPECT_EQ(null.body, error_body("INVALID_ORIGIN", 400));
  // No Origin is sent here, so Sec-Fetch-Site alone has to be enough for the refusal.
  auto cross = curl({"-H", "Sec-Fetch-Site: cross-site", url("/health")});
  EXPECT_EQ(cross.body, error_body("INVALID_ORIGIN", 403));

  auto text = curl({"-X", "PUT", "-H", "Content-Type: text/plain", "--data", "port=1", url("/api/v1/settings")});
  EXPECT_EQ(text.status, 415u);
  EXPECT_EQ(text.body, error_body("JSON_REQUIRED", 415));
  auto form = curl({"--data", "a=1", url("/v1/responses")});  // curl's default form type
  EXPECT_EQ(form.body, error_body("JSON_REQUIRED", 415));
  // JSON is the wrong type on this route, which takes multipart bodies only.
  auto upload = curl({"-H", "Content-Type: application/json", "--data", "{}", url("/v1/files")});
  EXPECT_EQ(upload.body, error_body("MULTIPART_REQUIRED", 415));
}

TEST_P(BuiltServer, TooLargeBodyOnAnUnknownRouteIsStillNotFound) {
  // One byte over the limit, so the size rule would have a reason to refuse; the test holds that
  // the unknown route is answered first.
  const std::string body(body_limit_bytes + 1, ' ');
  if (GetParam().name == "h2") {
    // The answer ends the stream with a reset while the body is still being
    // sent, which curl 7.88 takes for a failure and drops the answer; a
    // client that follows HTTP/2 there keeps it.
    Http2Client client(port_);
    const auto id = client.request("POST", "/v1/nothing", {{"content-type", "application/json"}}, body);
    // Nothing is sent before run, so the answer can be read only after it.
    ASSERT_TRUE(client.run(std::chrono::seconds(10)));
    EXPECT_EQ(client.answers[id].status, 404u);
    EXPECT_EQ(client.answers[id].body, R"({"error":{"code":"NOT_FOUND"}})");
    return;
  }
  const auto file = temp_folder("big") / "body";
  write_file(file, body);
  // The body goes through a file to keep it off curl's command line.
  auto result = curl({"-H", "Content-Type: application/json", "--data-binary", "@" + file.string(), url("/v1/nothing")});
  EXPECT_EQ(result.status, 404u);
  EXPECT_EQ(result.body, R"({"error":{"code":"NOT_FOUND"}})");
}

INSTANTIATE_TEST_SUITE_P(Protocols, BuiltServer,
                         ::testing::Values(CurlProtocol{"http1", "--http1.1", "HTTP/1.1"},
                                           CurlProtocol{"h2", "--http2-prior-knowledge", "HTTP/2"}),
                         [](const auto& info) { return info.param.name; });

// The session table is filled by the login route; here the test opens the
// session itself and serves the server's router.
class SessionCookie : public ::testing::TestWithParam<CurlProtocol> {};

TEST_P(SessionCookie, ChangesNeedTheCsrfToken) {
  server::AppState state = make_test_state(temp_folder("session-cookie"));
  // Works on a copy of the snapshot and puts the whole value back with replace, instead of
  // changing the shared one in place.
  Security security = *state.security_snapshot();
  security.password_hash = "$argon2id$stored";
  state.shared->value.security.replace(security);
  // The table is keyed by the SHA-256 of the token, while the requests below send the token
  // itself. The 2'000'000 lies past the fixed 1'000'000 of the test state's clock.
  state.login->value.sessions[sha256_hex("session-token")] = Session{"csrf-value", 2'000'000, 0};
  // Declared after state, so it is destroyed first and its threads are joined while the state
  // still exists.
  LocalServer server(server::build_router(state));
  // The --data option makes each request a POST; the extra headers go before the URL.
  auto send = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{GetParam().flag, "-H", "Content-Type: application/json", "--data", "{}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(server.url("/api/v1/clients"));
    return run_curl(args);
  };
  auto refused = send({"-H", "Cookie: tavrin_session=session-token"});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, error_body("CSRF_REQUIRED", 403));
  // A refusal by the guard must still pass through the layer that adds the fixed headers.
  EXPECT_EQ(header_of(refused, "x-frame-options"), "DENY");
  // With the token the request passes the guard and reaches the route,
  // which refuses the empty body.
  auto admitted = send({"-H", "Cookie: tavrin_session=session-token", "-H", "X-CSRF-Token: csrf-value"});
  EXPECT_EQ(admitted.status, 422u);
  // The same token as a bearer needs no CSRF token, since a browser does not attach that header by
  // itself as it does a cookie. The 422 shows that the route was reached.
  auto bearer = send({"-H", "Authorization: Bearer session-token"});
  EXPECT_EQ(bearer.status, 422u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, SessionCookie,
                         ::testing::Values(CurlProtocol{"http1", "--http1.1", "HTTP/1.1"},
                                           CurlProtocol{"h2", "--http2-prior-knowledge", "HTTP/2"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
