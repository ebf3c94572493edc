// Certificates from an ACME authority through the test build of the server:
// HTTP-01 orders against pebble with the phases they pass through (also in a
// network namespace of their own), DNS-01 orders through each provider's
// fake, repeats and HSTS-only changes, and the failures that are recorded
// while plain HTTP serves on.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "ai-core/json/json.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tls/dns_records.hpp"
#include "ai-core/tls/tls_state.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"
#include "ai-server/tls/tests/tls_management.hpp"
#include "test-support/dns_provider_fakes.hpp"
#include "test-support/fake_https_service.hpp"
#include "test-support/pebble_fixture.hpp"
#include "test-support/test_ca.hpp"
#include "test-support/tls_fixtures.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::testing {
namespace {

using test_support::shell_output;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view ordered_domain = "site.tavrin.test";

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

  void start_server(std::optional<std::string> directory = {}, std::vector<std::string> environment = {}) {
    environment.insert(environment.end(),
                       {"TAVRIN_TEST_TLS_ROOTS_FILE=" + pebble->issuing_root().string(), "TAVRIN_TEST_TLS_PASS_MS=200",
                        "TAVRIN_TEST_ACME_DIRECTORY=" + directory.value_or(pebble->directory_url()),
                        "TAVRIN_TEST_ACME_CA_FILE=" + pebble->listener_root().string(),
                        "TAVRIN_TEST_OPERATION_PHASES=" + phase_log().string()});
    process.emplace(
        std::vector<std::string>{"--data-dir", data.path().string(), "--port", std::to_string(http_port), "--network"},
        ServerLaunch{TAVRIN_TEST_SERVER_BINARY, std::move(environment)});
    ASSERT_EQ(process->read_line(), "SERVER_READY port=" + std::to_string(http_port) + " transport=http")
        << process->stderr_text();
  }

  fs::path phase_log() const { return authority.path() / "phases.log"; }

  // The phases each operation was given, operations in the order they started.
  std::vector<std::vector<std::string>> phases() const {
    std::vector<std::string> ids;
    std::map<std::string, std::vector<std::string>> by_id;
    std::istringstream lines(platform::testing::read_file(phase_log()));
    for (std::string id, phase; lines >> id >> phase;) {
      if (!by_id.contains(id)) ids.push_back(id);
      by_id[id].push_back(phase);
    }
    std::vector<std::vector<std::string>> list;
    for (const auto& id : ids) list.push_back(by_id[id]);
    return list;
  }

  std::string config_json(bool hsts = true) const {
    return R"({"mode":"letsencrypt","domain":")" + std::string(ordered_domain) + R"(","https_port":)" +
           std::to_string(https_port) +
           R"(,"challenge_method":"http-01","email":"admin@tavrin.test","terms_accepted":true,"hsts_enabled":)" +
           (hsts ? "true" : "false") + R"(,"hsts_max_age_seconds":86400})";
  }

  TlsManagement management() const {
    return {http_port, https_port, std::string(ordered_domain), pebble->issuing_root(), std::chrono::seconds(60)};
  }
  CurlResult plain(const std::string& method, const std::string& path) const { return management().plain(method, path); }
  // PUT /api/v1/tls; the operation's error, or "" once it completed.
  std::string change(const std::string& config, json::Value* result = nullptr) {
    return management().change(R"({"enabled":true,"config":)" + config + "}", result);
  }

  TlsState stored_state() const {
    return json::read_json<TlsState>(platform::testing::read_file(data.path() / "tls/state.json")).value_or(TlsState{});
  }

  // What `openssl s_client` says of the certificate served for the domain.
  std::string served(const std::string& command) const {
    return shell_output("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(https_port) +
                 " -servername " + std::string(ordered_domain) + " -verify_hostname " + std::string(ordered_domain) + " -CAfile '" +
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
  ASSERT_EQ(phases().size(), 1u);
  EXPECT_EQ(phases()[0], (std::vector<std::string>{"preparing", "validating", "acme_account", "ordering",
                                                   "http_validation", "issuing", "activating"}));
  // The token pebble fetched is answered no more once the order is over.
  std::smatch asked;
  const std::string authority_log = platform::testing::read_file(authority.path() / "pebble.log");
  ASSERT_TRUE(std::regex_search(authority_log, asked,
                                std::regex(R"(Attempting to validate w/ HTTP: http://[^/\s]+(/\.well-known/acme-challenge/[A-Za-z0-9_-]+))")))
      << authority_log;
  const TlsManagement api = management();
  EXPECT_EQ(api.plain("GET", asked[1].str(), "", {"Host: " + std::string(ordered_domain)}).status, 404u);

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
  ASSERT_EQ(phases().size(), 2u);
  EXPECT_EQ(phases()[1], (std::vector<std::string>{"preparing", "validating", "activating"}));
  EXPECT_EQ(stored_state().renew_at, tls.renew_at);
  // The same configuration again: a new order, a new serial, the same account.
  ASSERT_EQ(change(config_json(false)), "");
  EXPECT_NE(served_serial(), first_serial);
  EXPECT_EQ(json::parse_value(platform::testing::read_file(account_file))->as_object().at("id"), fields.at("id"));
}

// DNS-01 through each provider's fake: the record the fake is sent reaches
// pebble's DNS helper, pebble validates it, and the clean-up removes it.
TEST_F(AcmeServer, Dns01OrdersThroughEachProviderAreValidatedByPebble) {
  platform::testing::TempDir fakes;
  auto ca = test_support::make_test_ca(fakes.path() / "ca", {"localhost"});
  ASSERT_TRUE(ca);
  constexpr std::string_view zone_id = "0123456789abcdef0123456789ABCDEF";
  platform::testing::write_file(fakes.path() / "cloudflare.json",
                                R"({"token":"cf-token","zone_id":")" + std::string(zone_id) + R"("})");
  platform::testing::write_file(fakes.path() / "ovh.json",
                                R"({"application_key":"ak","application_secret":"as","consumer_key":"ck"})");
  const std::string cloudflare = "/client/v4/zones/" + std::string(zone_id) + "/dns_records";
  const std::string ovh = "/1.0/domain/zone/tavrin.test";
  const std::string time = "GET /1.0/auth/time ";
  struct Case {
    std::string provider;
    // "METHOD target body" of every request, VALUE standing for the TXT value.
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"cloudflare",
       {"POST " + cloudflare + R"( {"type":"TXT","name":"_acme-challenge.site.tavrin.test","content":"VALUE","ttl":60})",
        "GET " + cloudflare + "/cf7 ", "DELETE " + cloudflare + "/cf7 "}},
      {"ovh",
       {time, "POST " + ovh + R"(/record {"fieldType":"TXT","subDomain":"_acme-challenge.site","target":"\"VALUE\"","ttl":60})",
        time, "POST " + ovh + "/refresh ", time, "GET " + ovh + "/record/7 ", time, "DELETE " + ovh + "/record/7 ", time,
        "POST " + ovh + "/refresh "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // The last case's connections may hold its port in TIME_WAIT.
    https_port = free_port();
    start_pebble();
    test_support::FakeHttpsService service(*ca);
    test_support::DnsProviderRecords records;
    records.dns = &*pebble;
    const std::string base = "https://127.0.0.1:" + std::to_string(service.port());
    auto api = c.provider == "ovh" ? test_support::ovh_api(records, "tavrin.test", "1700000000")
                                   : test_support::cloudflare_api(records, std::string(zone_id));
    // What the pending file holds when the clean-up first asks for the record.
    std::optional<std::string> pending_at_cleanup;
    const fs::path pending_file = data.path() / "tls/dns-pending.json";
    service.respond_with([&](const test_support::LoggedRequest& request) {
      if (request.method == "GET" && !pending_at_cleanup && request.target != "/1.0/auth/time")
        pending_at_cleanup = platform::testing::read_file(pending_file);
      return api(request);
    });
    start_server(std::nullopt, {"TAVRIN_TEST_CA_FILE=" + ca->ca_file.string(),
                                "TAVRIN_TEST_CLOUDFLARE_API=" + base + "/client/v4", "TAVRIN_TEST_OVH_API=" + base + "/1.0"});
    const std::string dns = R"({"provider":")" + c.provider + R"(","zone":"tavrin.test","credentials_file":")" +
                            (fakes.path() / (c.provider + ".json")).string() + R"(","propagation_seconds":10})";
    std::string config = config_json();
    config.replace(config.find(R"("http-01")"), 9, R"("dns-01","dns":)" + dns);
    ASSERT_EQ(change(config), "") << process->stderr_text();
    EXPECT_NE(served("cat").find("Verify return code: 0 (ok)"), std::string::npos);
    EXPECT_EQ(phases().back(), (std::vector<std::string>{"preparing", "validating", "acme_account", "ordering",
                                                         "dns_validation", "issuing", "activating"}));

    ASSERT_TRUE(pending_at_cleanup);
    auto pending = json::read_json<dns::Record>(*pending_at_cleanup);
    ASSERT_TRUE(pending) << *pending_at_cleanup;
    EXPECT_EQ(pending->name, "_acme-challenge.site.tavrin.test");
    EXPECT_EQ(pending->value.size(), 43u);
    EXPECT_EQ(pending->config.provider, c.provider);
    EXPECT_EQ(platform::testing::read_file(pending_file), "null");
    EXPECT_TRUE(records.records.empty());

    std::vector<std::string> expected;
    for (std::string line : c.requests) {
      if (const auto at = line.find("VALUE"); at != std::string::npos) line.replace(at, 5, pending->value);
      expected.push_back(line);
    }
    std::vector<std::string> sent;
    for (const auto& request : service.requests()) sent.push_back(request.method + " " + request.target + " " + request.body);
    EXPECT_EQ(sent, expected);
    for (const auto& request : service.requests()) {
      if (c.provider == "cloudflare") {
        EXPECT_EQ(request.header("authorization"), "Bearer cf-token");
      } else if (request.target != "/1.0/auth/time") {
        const std::string joined =
            "as+ck+" + request.method + "+" + base + request.target + "+" + request.body + "+1700000000";
        EXPECT_EQ(request.header("x-ovh-signature"),
                  "$1$" + shell_output("printf '%s' '" + joined + "' | sha1sum | cut -c1-40 | tr -d '\\n'"))
            << request.target;
        EXPECT_EQ(request.header("x-ovh-timestamp"), "1700000000");
      }
    }
    process.reset();
    pebble.reset();
    fs::remove_all(data.path() / "tls");
    fs::remove(data.path() / "operations.json");
  }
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

// The HTTP-01 order once more in a network namespace of its own, where the
// loopback interface is all there is: run as this binary's own case there.
TEST(AcmeServerIsolated, Http01OrderInANetworkNamespace) {
  if (std::getenv("TAVRIN_TEST_NETWORK_NAMESPACE")) GTEST_SKIP() << "already inside the namespace";
  if (!test_support::pebble_available()) GTEST_SKIP() << "pebble is not installed";
  if (std::system("unshare -rn sh -c 'ip link set lo up' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "user and network namespaces are not allowed here";
  platform::testing::TempDir out;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path log = out.path() / "inner.log";
  const std::string command = "TAVRIN_TEST_NETWORK_NAMESPACE=1 unshare -rn sh -c \"ip link set lo up && exec '" +
                              self.string() +
                              "' --gtest_filter=AcmeServer.Http01OrderServesAVerifiedCertificateAndRepeatsOrderAgain\" >'" +
                              log.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string output = platform::testing::read_file(log);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  EXPECT_EQ(output.find("SKIPPED"), std::string::npos) << output;
}

}  // namespace
}  // namespace tavrin::testing
