// The ACME client against an authority-shaped fake: what a signed request
// carries, the three attempts of a request refused as badNonce, and the
// failure kinds the codes are chosen from.
#include <gtest/gtest.h>

#include "ai-core/json/json.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/acme/acme_client.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "test-support/fake_https_service.hpp"
#include "test-support/test_ca.hpp"

namespace tavrin::platform {
namespace {

using test_support::Resource;
using Kind = AcmeFailure::Kind;

class AcmeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca = test_support::make_test_ca(folder.path(), {"localhost"});
    ASSERT_TRUE(ca);
    service.emplace(*ca);
    service->put("/dir", Resource{200, R"({"newNonce":")" + base() + R"(/nonce","newAccount":")" + base() +
                                           R"(/account","newOrder":")" + base() + R"(/order"})",
                                  {}});
    service->put("/nonce", Resource{200, "", {{"Replay-Nonce", "fresh"}}});
    auto created = AcmeClient::create(testing::read_file(ca->ca_file));
    ASSERT_TRUE(created);
    client = *created;
  }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(service->port()); }

  testing::TempDir folder;
  std::optional<test_support::TestCa> ca;
  std::optional<test_support::FakeHttpsService> service;
  std::shared_ptr<AcmeClient> client;
};

TEST_F(AcmeClientTest, RegistrationIsSignedWithTheKeyEmbedded) {
  service->put("/account", Resource{201, "{}", {{"Location", base() + "/account/1"}, {"Replay-Nonce", "next"}}});
  auto account = client->register_account(base() + "/dir", {"mailto:admin@tavrin.test"});
  ASSERT_TRUE(account);
  EXPECT_EQ(account->url, base() + "/account/1");
  const auto posted = service->requests_for("/account");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].header("content-type"), "application/jose+json");
  auto body = json::parse_value(posted[0].body)->as_object();
  auto header = json::parse_value(*base64url_decode_strict(std::string(body.at("protected").as_string())))->as_object();
  EXPECT_EQ(header.at("alg"), "ES256");
  EXPECT_EQ(json::write_compact(header.at("jwk")), account->key.jwk_json());
  EXPECT_EQ(header.at("nonce"), "fresh");
  EXPECT_EQ(header.at("url"), json::Value(base() + "/account"));
  EXPECT_FALSE(header.contains("kid"));
  EXPECT_EQ(*base64url_decode_strict(std::string(body.at("payload").as_string())),
            R"({"contact":["mailto:admin@tavrin.test"],"termsOfServiceAgreed":true,"onlyReturnExisting":false})");
  EXPECT_EQ(base64url_decode_strict(std::string(body.at("signature").as_string()))->size(), 64u);

  // Later requests name the account and take the nonce of the last answer.
  service->put("/order/1", Resource{200, R"({"status":"pending"})", {{"Retry-After", "5"}}});
  auto order = client->fetch_order(*account, base() + "/order/1", 1000);
  ASSERT_TRUE(order);
  EXPECT_EQ(order->retry_at, 1005u);
  auto get = json::parse_value(service->requests_for("/order/1")[0].body)->as_object();
  auto named = json::parse_value(*base64url_decode_strict(std::string(get.at("protected").as_string())))->as_object();
  EXPECT_EQ(named.at("kid"), json::Value(account->url));
  EXPECT_EQ(named.at("nonce"), "next");
  EXPECT_FALSE(named.contains("jwk"));
  EXPECT_EQ(get.at("payload"), "");
}

TEST_F(AcmeClientTest, FailureKinds) {
  // badNonce: three attempts in all, the last refusal kept as the problem.
  service->put("/account", Resource{400, R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"x"})", {}});
  auto refused = client->register_account(base() + "/dir", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::problem);
  EXPECT_EQ(refused.error().problem->type, "urn:ietf:params:acme:error:badNonce");
  EXPECT_EQ(service->requests_for("/account").size(), 3u);
  // Another problem is not sent again.
  service->clear_log();
  service->put("/account", Resource{403, R"({"type":"urn:ietf:params:acme:error:unauthorized"})", {}});
  EXPECT_EQ(client->register_account(base() + "/dir", {}).error().kind, Kind::problem);
  EXPECT_EQ(service->requests_for("/account").size(), 1u);
  // An answer without the account URL.
  service->put("/account", Resource{201, "{}", {}});
  EXPECT_EQ(client->register_account(base() + "/dir", {}).error().kind, Kind::other);
  // A directory that is no directory; an authority that is not there.
  service->put("/dir", Resource{200, "{}", {}});
  EXPECT_EQ(client->fetch_directory(base() + "/dir").error().kind, Kind::other);
  EXPECT_EQ(client->fetch_directory("https://127.0.0.1:1/dir").error().kind, Kind::connection);
  // An error status with an unreadable body keeps the status for the codes.
  service->put("/dir", Resource{503, "down", {}});
  auto down = client->fetch_directory(base() + "/dir");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().problem->status, 503);
}

}  // namespace
}  // namespace tavrin::platform
