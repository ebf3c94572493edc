// Certificates from an ACME authority through the test build of the server:
// HTTP-01 orders against pebble, repeats and HSTS-only changes, and the
// failures that are recorded while plain HTTP serves on.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "ai-core/json/json.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tls/tls_state.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"
#include "test-support/pebble_fixture.hpp"
#include "test-support/tls_fixtures.hpp"

namespace tavrin::testing {
namespace {

using test_support::shell_output;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view domain = "site.tavrin.test";

std::string error_of(const CurlResult& result) {
  auto value = json::parse_value(result.body);
  if (!value || !value->is_object() || !value->as_object().contains("error")) return "";
  return std::string(value->as_object().at("error").as_object().at("code").as_string());
}

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class AcmeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::pebble_available()) GTEST_SKIP() << "pebble is not installed";
  }

  void start_pebble(std::vector<std::string> environment = {}, std::optional<unsigned short> validation_port = {}) {
    auto started = test_support::PebbleFixture::start(
        authority.path(), {validation_port.value_or(http_port), std::move(environment)});
    pebble.reset();
    if (started) pebble.emplace(std::move(*started));
    ASSERT_TRUE(pebble) << platform::testing::read_file(authority.path() / "pebble.log");
  }

  void start_server(std::optional<std::string> directory = {}) {
    process.emplace(
        std::vector<std::string>{"--data-dir", data.path().string(), "--port", std::to_string(http_port), "--network"},
        ServerLaunch{TAVRIN_TEST_SERVER_BINARY,
                     {"TAVRIN_TEST_TLS_ROOTS_FILE=" + pebble->issuing_root().string(), "TAVRIN_TEST_TLS_PASS_MS=200",
                      "TAVRIN_TEST_ACME_DIRECTORY=" + directory.value_or(pebble->directory_url()),
                      "TAVRIN_TEST_ACME_CA_FILE=" + pebble->listener_root().string()}});
    ASSERT_EQ(process->read_line(), "SERVER_READY port=" + std::to_string(http_port) + " transport=http")
        << process->stderr_text();
  }

  std::string config_json(bool hsts = true) const {
    return R"({"mode":"letsencrypt","domain":")" + std::string(domain) + R"(","https_port":)" +
           std::to_string(https_port) +
           R"(,"challenge_method":"http-01","email":"admin@tavrin.test","terms_accepted":true,"hsts_enabled":)" +
           (hsts ? "true" : "false") + R"(,"hsts_max_age_seconds":86400})";
  }

  CurlResult plain(const std::string& method, const std::string& path, const std::string& body = "") const {
    std::vector<std::string> args{"-X", method};
    if (!body.empty()) args.insert(args.end(), {"-H", "content-type: application/json", "--data-binary", body});
    args.push_back("http://127.0.0.1:" + std::to_string(http_port) + path);
    return run_curl(args);
  }

  CurlResult manage(const std::string& method, const std::string& path, const std::string& body = "") const {
    auto answer = plain(method, path, body);
    if (answer.status != 426) return answer;
    std::vector<std::string> args{"--http1.1", "--cacert", pebble->issuing_root().string(), "--resolve",
                                  std::string(domain) + ":" + std::to_string(https_port) + ":127.0.0.1", "-X", method};
    if (!body.empty()) args.insert(args.end(), {"-H", "content-type: application/json", "--data-binary", body});
    args.push_back("https://" + std::string(domain) + ":" + std::to_string(https_port) + path);
    return run_curl(args);
  }

  json::Object await_operation(const std::string& id) {
    for (int i = 0; i < 1200; ++i) {
      auto value = json::parse_value(manage("GET", "/api/v1/operations").body);
      if (value && value->is_object())
        if (const json::Value* list = value->as_object().if_contains("data"); list && list->is_array())
          for (const auto& entry : list->as_array())
            if (entry.as_object().at("id").as_string() == id && entry.as_object().at("status").as_string() != "running")
              return entry.as_object();
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  // PUT /api/v1/tls; the operation's error, or "" once it completed.
  std::string change(const std::string& config, json::Value* result = nullptr) {
    auto answer = manage("PUT", "/api/v1/tls", R"({"enabled":true,"config":)" + config + "}");
    if (answer.status != 202) return "HTTP " + std::to_string(answer.status) + " " + error_of(answer);
    const std::string id(json::parse_value(answer.body)->as_object().at("id").as_string());
    auto operation = await_operation(id);
    if (operation.empty()) return "NO OPERATION";
    if (operation.at("status").as_string() == "completed") {
      if (result) *result = operation.at("result");
      return "";
    }
    return std::string(operation.at("error").as_string());
  }

  TlsState stored_state() const {
    return json::read_json<TlsState>(platform::testing::read_file(data.path() / "tls/state.json")).value_or(TlsState{});
  }

  // What `openssl s_client` says of the certificate served for the domain.
  std::string served(const std::string& command) const {
    return shell_output("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(https_port) +
                 " -servername " + std::string(domain) + " -verify_hostname " + std::string(domain) + " -CAfile '" +
                 pebble->issuing_root().string() + "' 2>/dev/null | " + command);
  }
  std::string served_serial() const { return served("openssl x509 -noout -serial"); }

  platform::testing::TempDir authority;
  platform::testing::TempDir data;
  unsigned short http_port = free_port();
  unsigned short https_port = free_port();
  std::optional<test_support::PebbleFixture> pebble;
  std::optional<ServerProcess> process;
};

TEST_F(AcmeServer, Http01OrderServesAVerifiedCertificateAndRepeatsOrderAgain) {
  start_pebble();
  start_server();
  json::Value result;
  ASSERT_EQ(change(config_json(), &result), "") << process->stderr_text();
  EXPECT_EQ(json::write_compact(result), R"({"canonical_url":"https://site.tavrin.test:)" + std::to_string(https_port) +
                                             R"(","mode":"letsencrypt"})");

  const std::string verified = served("cat");
  EXPECT_NE(verified.find("Verify return code: 0 (ok)"), std::string::npos) << verified;
  EXPECT_NE(served("openssl x509 -noout -issuer").find("Pebble Intermediate"), std::string::npos);

  const TlsState tls = stored_state();
  ASSERT_TRUE(tls.enabled && tls.material && tls.expires_at && tls.renew_at);
  EXPECT_FALSE(tls.pending_config);
  EXPECT_EQ(tls.failures, 0u);
  const std::uint64_t not_before = std::stoull(served(
      "openssl x509 -noout -startdate | cut -d= -f2 | xargs -I{} date -d {} +%s"));
  const std::uint64_t not_after = std::stoull(served(
      "openssl x509 -noout -enddate | cut -d= -f2 | xargs -I{} date -d {} +%s"));
  // Two thirds into the validity as the certificate states it; pebble's
  // 7,776,000 s period ends one second early (notAfter is inclusive).
  EXPECT_EQ(not_after - not_before, 7'775'999u);
  EXPECT_EQ(*tls.renew_at, not_before + (not_after - not_before) * 2 / 3);
  EXPECT_EQ(tls.expires_at, not_after);
  const std::string& key = tls.material->key;
  EXPECT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----\r\n"));
  EXPECT_TRUE(key.ends_with("-----END PRIVATE KEY-----\r\n"));
  EXPECT_EQ(key.find("\n", key.find("\r\n") + 2), key.find("\r\n", key.find("\r\n") + 2) + 1);

  const fs::path account_file = data.path() / "tls/acme-account.json";
  struct stat info {};
  ASSERT_EQ(::stat(account_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto account = json::parse_value(platform::testing::read_file(account_file));
  ASSERT_TRUE(account && account->is_object());
  const auto& fields = account->as_object();
  EXPECT_TRUE(fields.at("id").is_string());
  EXPECT_TRUE(fields.at("key_pkcs8").is_string());
  EXPECT_EQ(fields.at("directory"), json::Value(pebble->directory_url()));
  EXPECT_FALSE(fields.contains("urls"));

  // Only HSTS changed: the certificate in force stays, its timing too.
  const std::string first_serial = served_serial();
  ASSERT_EQ(change(config_json(false)), "");
  EXPECT_EQ(served_serial(), first_serial);
  EXPECT_EQ(stored_state().renew_at, tls.renew_at);
  // The same configuration again: a new order, a new serial, the same account.
  ASSERT_EQ(change(config_json(false)), "");
  EXPECT_NE(served_serial(), first_serial);
  EXPECT_EQ(json::parse_value(platform::testing::read_file(account_file))->as_object().at("id"), fields.at("id"));
}

TEST_F(AcmeServer, FailuresAreRecordedWhilePlainHttpServesOn) {
  struct Case {
    const char* name;
    std::vector<std::string> pebble_environment;
    bool unreachable;
    bool closed_validation_port;
    std::string code;
    bool account_kept;
  };
  const Case cases[] = {
      {"unreachable", {}, true, false, "ACME_CONNECTION_FAILED", false},
      {"validation", {}, false, true, "ACME_VALIDATION_FAILED", true},
      {"bad nonce", {"PEBBLE_WFE_NONCEREJECT=100"}, false, false, "ACME_REQUEST_FAILED", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<unsigned short> validation;
    if (c.closed_validation_port) validation = free_port();
    start_pebble(c.pebble_environment, validation);
    start_server(c.unreachable ? std::optional<std::string>("https://127.0.0.1:" + std::to_string(free_port()) + "/dir")
                               : std::nullopt);
    const std::uint64_t before = now_seconds();
    EXPECT_EQ(change(config_json()), c.code);
    const TlsState tls = stored_state();
    EXPECT_FALSE(tls.enabled);
    EXPECT_TRUE(tls.pending_config);
    EXPECT_FALSE(tls.config);
    EXPECT_EQ(tls.failures, 1u);
    EXPECT_EQ(tls.last_error, c.code);
    ASSERT_TRUE(tls.retry_at);
    EXPECT_GE(*tls.retry_at, before + 60);
    EXPECT_LE(*tls.retry_at, now_seconds() + 60);
    EXPECT_EQ(fs::exists(data.path() / "tls/acme-account.json"), c.account_kept);
    auto health = plain("GET", "/health");
    EXPECT_EQ(health.status, 200u);
    process.reset();
    pebble.reset();
    fs::remove_all(data.path() / "tls");
    fs::remove(data.path() / "operations.json");
  }
}

}  // namespace
}  // namespace tavrin::testing
