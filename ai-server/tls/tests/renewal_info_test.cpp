// Renewal information against an ACME-shaped fake whose directory offers
// "renewalInfo" (pebble has none): the identifier asked for, the clamp of
// Retry-After into the next check, the window rules, and the failures that
// leave both fields as they were.
#include <gtest/gtest.h>

#include <cstdio>

#include "ai-core/tokens.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tls/acme/renewal_info.hpp"
#include "ai-server/tls/tls_environment.hpp"
#include "test-support/fake_https_service.hpp"
#include "test-support/test_ca.hpp"
#include "test-support/tls_fixtures.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using test_support::Resource;

// A shell command's standard output, trailing line ends and spaces removed.
std::string shell(const std::string& command) {
  std::string out = test_support::shell_output(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string bytes_of_hex(std::string hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string rfc3339(std::uint64_t seconds) {
  return shell("date -u -d @" + std::to_string(seconds) + " +%Y-%m-%dT%H:%M:%SZ");
}

class RenewalInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    ca = test_support::make_test_ca(certs.path() / "service", {"localhost"});
    ASSERT_TRUE(ca);
    auto root = test_support::make_root_authority(certs.path(), "root");
    ASSERT_TRUE(root);
    certificate = *root;
    service.emplace(*ca);
    const std::string base = "https://127.0.0.1:" + std::to_string(service->port());
    service->put("/dir", Resource{200, R"({"newNonce":")" + base + R"(/nonce","newAccount":")" + base +
                                           R"(/account","newOrder":")" + base + R"(/order","renewalInfo":")" + base +
                                           R"(/renewal-info"})",
                                  {}});
    service->put("/nonce", Resource{200, "", {{"Replay-Nonce", "n1"}}});
    service->put("/account", Resource{201, "{}", {{"Location", base + "/account/1"}, {"Replay-Nonce", "n2"}}});
    server::TlsEnvironment environment = *state.tls_environment;
    environment.acme_directory = base + "/dir";
    environment.outbound_ca_pem = platform::testing::read_file(ca->ca_file);
    state.tls_environment = std::make_shared<const server::TlsEnvironment>(std::move(environment));
    fs::create_directories(data.path() / "tls");
    material = Material{test_support::read_text(certificate.certificate), test_support::read_text(certificate.key)};
  }

  void answer(std::optional<std::string> retry_after, std::uint64_t start, std::uint64_t end, unsigned status = 200) {
    test_support::HeaderList headers;
    if (retry_after) headers.emplace_back("Retry-After", *retry_after);
    const std::string body =
        R"({"suggestedWindow":{"start":")" + rfc3339(start) + R"(","end":")" + rfc3339(end) + R"("}})";
    service->respond_with([=](const test_support::LoggedRequest& request) -> std::optional<Resource> {
      if (!request.target.starts_with("/renewal-info/")) return std::nullopt;
      return Resource{status, body, headers};
    });
  }

  Result<void> check() { return run_sync(server::apply_renewal_info(state, material, renew_at, ari_check_at, now)); }

  platform::testing::TempDir certs;
  platform::testing::TempDir data;
  std::optional<test_support::TestCa> ca;
  test_support::CertificateFiles certificate;
  std::optional<test_support::FakeHttpsService> service;
  server::AppState state = make_test_state(data.path());
  std::optional<Material> material;
  const std::uint64_t now = 1'000'000;
  std::optional<std::uint64_t> renew_at;
  std::optional<std::uint64_t> ari_check_at = now + 21'600;
};

TEST_F(RenewalInfo, RetryAfterSetsTheNextCheckWithinAMinuteAndADay) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"0", 60}, {"59", 60}, {"60", 60}, {"61", 61}, {"3600", 3600}, {"86400", 86400}, {"100000", 86400},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 60}};
  for (const auto& [header, delay] : cases) {
    answer(header, now - 86400, now + 86400);
    ari_check_at = now + 21'600;
    ASSERT_TRUE(check()) << header;
    EXPECT_EQ(ari_check_at, now + delay) << header;
    EXPECT_EQ(renew_at, now);
  }
  // The identifier: the authority key id and the serial's content, base64url.
  const std::string key_id = shell("openssl x509 -noout -ext authorityKeyIdentifier -in '" +
                                   certificate.certificate.string() + "' | tail -1 | tr -d ' :' | sed 's/^keyid//'");
  std::string serial = shell("openssl x509 -noout -serial -in '" + certificate.certificate.string() + "' | cut -d= -f2");
  if (serial.size() % 2) serial = "0" + serial;
  if (std::stoi(serial.substr(0, 1), nullptr, 16) >= 8) serial = "00" + serial;
  const auto asked = service->requests().back();
  EXPECT_EQ(asked.method, "GET");
  EXPECT_EQ(asked.target, "/renewal-info/" + base64url(bytes_of_hex(key_id)) + "." + base64url(bytes_of_hex(serial)));
  EXPECT_FALSE(asked.header("content-type"));
}

TEST_F(RenewalInfo, WindowsKeepDrawOrRefuse) {
  answer("60", now + 86400, now + 3 * 86400);
  ASSERT_TRUE(check());
  ASSERT_TRUE(renew_at);
  EXPECT_GE(*renew_at, now + 86400);
  EXPECT_LT(*renew_at, now + 3 * 86400);
  const auto drawn = *renew_at;
  ASSERT_TRUE(check());
  EXPECT_EQ(renew_at, drawn);
  renew_at = now + 3 * 86400;
  bool differs = false;
  for (int i = 0; i < 8 && !differs; ++i) {
    renew_at = now + 3 * 86400;
    ASSERT_TRUE(check());
    differs = renew_at != drawn;
  }
  EXPECT_TRUE(differs);

  answer("60", now + 100, now + 100);
  renew_at = 5;
  ari_check_at = 6;
  EXPECT_EQ(check().error(), (ApiError{"ACME_INVALID_RENEWAL_WINDOW", 503}));
  EXPECT_EQ(renew_at, 5u);
  EXPECT_EQ(ari_check_at, 6u);
}

TEST_F(RenewalInfo, FailuresLeaveBothFields) {
  renew_at = 5;
  ari_check_at = 6;
  answer(std::nullopt, now - 10, now + 10);
  EXPECT_EQ(check().error(), (ApiError{"ACME_REQUEST_FAILED", 503}));
  answer("soon", now - 10, now + 10);
  EXPECT_EQ(check().error(), (ApiError{"ACME_REQUEST_FAILED", 503}));
  answer("60", now - 10, now + 10, 503);
  EXPECT_EQ(check().error(), (ApiError{"ACME_CA_UNAVAILABLE", 503}));
  material.reset();
  EXPECT_EQ(check().error(), (ApiError{"INVALID_CERTIFICATE", 400}));
  material = Material{"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", ""};
  EXPECT_EQ(check().error(), (ApiError{"INVALID_CERTIFICATE", 400}));
  EXPECT_EQ(renew_at, 5u);
  EXPECT_EQ(ari_check_at, 6u);
  // A directory without renewal information.
  const std::string base = "https://127.0.0.1:" + std::to_string(service->port());
  service->put("/dir", Resource{200, R"({"newNonce":")" + base + R"(/nonce","newAccount":")" + base +
                                         R"(/account","newOrder":")" + base + R"(/order"})",
                                {}});
  material = Material{test_support::read_text(certificate.certificate), ""};
  answer("60", now - 10, now + 10);
  EXPECT_EQ(check().error(), (ApiError{"ACME_REQUEST_FAILED", 503}));
  EXPECT_EQ(ari_check_at, 6u);
}

}  // namespace
}  // namespace tavrin::testing
