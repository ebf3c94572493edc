// The administrator's first steps through the built server and curl: the
// password, a login, a key, a logout, and what is installed.
#include <gtest/gtest.h>

#include "ai-core/config/security_record.hpp"
#include "ai-core/json/record.hpp"
#include "ai-platform/cpu_allowance.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/admin/tests/admin_fixture.hpp"
#include "ai-server/tests/server_process.hpp"

namespace tavrin::testing {
namespace {

// The steps share one server process and one data directory, so their order matters: the revision
// sent with the password, the session and the key all depend on what earlier requests left behind.
TEST(BuiltServer, PasswordLoginKeysLogoutAndInstalled) {
  platform::testing::TempDir data;
  const unsigned short port = free_port();
  ServerProcess process({"--data-dir", data.path().string(), "--port", std::to_string(port)});
  // Reading the ready line first keeps curl from racing the start-up. A mismatch ends the test
  // here and prints the server's stderr, since no later request could succeed.
  ASSERT_EQ(process.read_line(), "SERVER_READY port=" + std::to_string(port) + " transport=http")
      << process.stderr_text();
  // An empty body adds neither a content type nor data, so a GET goes out bare, while a non-empty
  // one is sent as JSON. Each extra header becomes its own -H pair.
  const auto call = [&](std::string method, const std::string& path, std::string body = "",
                        std::vector<std::string> headers = {}) {
    std::vector<std::string> args{"-X", std::move(method)};
    if (!body.empty()) args.insert(args.end(), {"-H", "content-type: application/json", "--data-binary", std::move(body)});
    for (auto& header : headers) args.insert(args.end(), {"-H", std::move(header)});
    args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    return run_curl(args);
  };

  // The thread count depends on the machine, so the expected text takes it from the same platform
  // call instead of a constant.
  EXPECT_EQ(call("GET", "/api/v1/installed").body,
            R"({"data":[],"profiles":{},"effective_profiles":{},"default_model":null,"start_failures":{},"automatic_threads":)" +
                std::to_string(platform::usable_cpu_count()) + "}");
  // A fresh data directory accepts revision 1 and answers with 2. The name is sent with
  // surrounding spaces and comes back trimmed, which is why the login below uses plain "admin".
  auto set = call("PUT", "/api/v1/security/password",
                  R"({"revision":1,"enabled":true,"username":" admin ","password":"12345678"})");
  EXPECT_EQ(set.body, R"({"revision":2,"admin_password_enabled":true,"admin_username":"admin","revoked_clients":[],"kept_clients":[]})");
  const auto stored = json::read_json<Security>(platform::testing::read_file(data / "security.json"));
  ASSERT_TRUE(stored && stored->password_hash);
  // Only the prefix is compared, because the salt and digest that follow differ from run to run.
  // It pins the algorithm and its cost: 19456 KiB of memory, two passes, one lane.
  EXPECT_TRUE(stored->password_hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));

  auto login = call("POST", "/api/v1/security/login", R"({"username":"admin","password":"12345678"})");
  ASSERT_EQ(login.status, 200u) << login.body;
  const std::string token(body_of(login).at("token").as_string());
  const std::string csrf(body_of(login).at("csrf").as_string());
  EXPECT_EQ(header_of(login, "set-cookie"), "tavrin_session=" + token + "; HttpOnly; SameSite=Strict; Path=/; Max-Age=28800");
  const std::string cookie = "cookie: tavrin_session=" + token;

  // The session cookie alone does not permit a change. The identical request passes below once the
  // csrf value from the login answer goes with it.
  EXPECT_EQ(code_of(call("POST", "/api/v1/clients", R"({"name":"x","scopes":["read"]})", {cookie})), "CSRF_REQUIRED");
  auto key = call("POST", "/api/v1/clients", R"({"name":"x","scopes":["read"]})", {cookie, "x-csrf-token: " + csrf});
  ASSERT_EQ(key.status, 200u) << key.body;
  EXPECT_EQ(body_of(key).at("key").as_string().size(), 43u);
  // This path answered without credentials before the password was set. Now it needs them, and a
  // key with the read scope is enough.
  EXPECT_EQ(call("GET", "/api/v1/installed").status, 401u);
  EXPECT_EQ(call("GET", "/api/v1/installed", "", {bearer(std::string(body_of(key).at("key").as_string()))}).status, 200u);

  auto out = call("POST", "/api/v1/security/logout", "{}", {cookie, "x-csrf-token: " + csrf});
  EXPECT_EQ(out.body, R"({"logged_out":true})");
  // An empty value with Max-Age=0 makes a browser drop the cookie at once.
  EXPECT_EQ(header_of(out, "set-cookie"), "tavrin_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  EXPECT_EQ(code_of(call("GET", "/api/v1/clients", "", {bearer(token)})), "ACCESS_DENIED");
}

}  // namespace
}  // namespace tavrin::testing
