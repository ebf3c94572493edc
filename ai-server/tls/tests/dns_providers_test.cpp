// DNS-01 records through Cloudflare- and OVH-shaped HTTPS fakes that keep
// what they were sent and hand TXT records on to pebble's DNS helper: the
// requests as sent, the pending record file, the clean-up's cases, the OVH
// time reply, a DNS-01 order validated by pebble, and one dropped at its
// time limit.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

#include "ai-core/json/json.hpp"
#include "ai-core/json/record.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/startup/operations.hpp"
#include "ai-server/tls/acme/acme_order.hpp"
#include "ai-server/tls/acme/acme_renewal.hpp"
#include "ai-server/tls/dns/dns_providers.hpp"
#include "ai-server/tls/tls_environment.hpp"
#include "test-support/dns_provider_fakes.hpp"
#include "test-support/fake_https_service.hpp"
#include "test-support/pebble_fixture.hpp"
#include "test-support/test_ca.hpp"
#include "test-support/tls_fixtures.hpp"

namespace tavrin::testing {
namespace {

using test_support::shell_output;
namespace fs = std::filesystem;
using test_support::LoggedRequest;
using test_support::Resource;

constexpr std::string_view zone_id = "0123456789abcdef0123456789ABCDEF";

class InstantTimer final : public server::TlsTimer {
 public:
  Clock::time_point now() const override { return Clock::time_point{} + offset_; }
  boost::asio::awaitable<void> wait_until(Clock::time_point when) const override {
    if (when - Clock::time_point{} > offset_) offset_ = when - Clock::time_point{};
    co_return;
  }

 private:
  mutable Clock::duration offset_ = std::chrono::hours(1);
};

// A wait as long as the record's propagation ends at once, the clock moved
// past it; every other wait is real. An order's poll must see real time pass
// while the authority validates on its own: with its waits instant the
// poll's whole budget ran out in milliseconds on a loaded machine.
class RealWaitsButPropagation final : public server::TlsTimer {
 public:
  explicit RealWaitsButPropagation(std::chrono::seconds propagation) : propagation_(propagation) {}
  Clock::time_point now() const override { return Clock::now() + skipped_; }
  boost::asio::awaitable<void> wait_until(Clock::time_point when) const override {
    const auto length = when - now();
    if (length > propagation_ - std::chrono::seconds(1) && length <= propagation_) {
      skipped_ += length;
      co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when - skipped_);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }

 private:
  const std::chrono::seconds propagation_;
  mutable Clock::duration skipped_{};
};

// The run's 1200-second limit passes while the order waits for its record
// to propagate: the limit's wait ends as soon as a shorter wait begins, and
// that one lasts until it is cancelled.
class LimitPassesInLaterWait final : public server::TlsTimer {
 public:
  Clock::time_point now() const override { return Clock::time_point{} + std::chrono::hours(1); }
  boost::asio::awaitable<void> wait_until(Clock::time_point when) const override {
    auto executor = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
    if (when - now() >= std::chrono::seconds(1200)) {
      limit_ = timer;
    } else if (limit_) {
      limit_->cancel();
    }
    auto waiting = timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await std::move(waiting);
    // Not kept past the runtime it belongs to.
    if (limit_ == timer) limit_.reset();
  }

 private:
  mutable std::shared_ptr<boost::asio::steady_timer> limit_;
};

class DnsProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    ca = test_support::make_test_ca(certs.path(), {"localhost"});
    ASSERT_TRUE(ca);
    service.emplace(*ca);
    platform::HttpClientOptions options;
    options.ca_file = ca->ca_file.string();
    state.http_client = std::make_shared<const platform::HttpClient>(*platform::HttpClient::create(options));
    environment = *state.tls_environment;
    const std::string base = "https://127.0.0.1:" + std::to_string(service->port());
    environment.cloudflare_api = base + "/client/v4";
    environment.ovh_api = base + "/1.0";
    environment.timer = std::make_shared<InstantTimer>();
    state.tls_environment = std::make_shared<const server::TlsEnvironment>(environment);
    fs::create_directories(data.path() / "tls");
    platform::testing::write_file(certs.path() / "cloudflare.json",
                                  R"({"token":"cf-token","zone_id":")" + std::string(zone_id) + R"("})");
    platform::testing::write_file(certs.path() / "ovh.json",
                                  R"({"application_key":"ak","application_secret":"as","consumer_key":"ck"})");
  }

  DnsConfig dns_config(const std::string& provider) const {
    return DnsConfig{provider, "tavrin.test", (certs.path() / (provider + ".json")).string(), 10};
  }

  void serve_cloudflare() { service->respond_with(test_support::cloudflare_api(provider, std::string(zone_id))); }

  void serve_ovh(std::string time_reply = "1700000000") {
    service->respond_with(test_support::ovh_api(provider, "tavrin.test", time_reply));
  }

  std::string pending_text() const { return platform::testing::read_file(data.path() / "tls/dns-pending.json"); }

  Result<dns::Record> create(const DnsConfig& config, const std::string& name = "_acme-challenge.shop.tavrin.test") {
    return run_sync(server::create_dns_record(state, config, name, "VALUE"));
  }
  Result<void> cleanup() { return run_sync(server::cleanup_dns_records(state)); }

  // "METHOD target body" of every request.
  std::vector<std::string> sent() const {
    std::vector<std::string> lines;
    for (const auto& request : service->requests()) lines.push_back(request.method + " " + request.target + " " + request.body);
    return lines;
  }

  platform::testing::TempDir certs;
  platform::testing::TempDir data;
  std::optional<test_support::TestCa> ca;
  std::optional<test_support::FakeHttpsService> service;
  test_support::DnsProviderRecords provider;
  server::AppState state = make_test_state(data.path());
  server::TlsEnvironment environment;
};

TEST_F(DnsProviders, CloudflareRecordIsCreatedKeptPendingAndRemoved) {
  serve_cloudflare();
  auto record = create(dns_config("cloudflare"));
  ASSERT_TRUE(record) << api_error_text(record.error());
  EXPECT_EQ(record->id, "cf7");
  EXPECT_EQ(json::read_json<dns::Record>(pending_text()).value(), *record);
  struct stat info {};
  ASSERT_EQ(::stat((data.path() / "tls/dns-pending.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_TRUE(cleanup());
  EXPECT_EQ(pending_text(), "null");
  const std::string path = "/client/v4/zones/" + std::string(zone_id) + "/dns_records";
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "POST " + path + R"( {"type":"TXT","name":"_acme-challenge.shop.tavrin.test","content":"VALUE","ttl":60})",
                        "GET " + path + "/cf7 ",
                        "DELETE " + path + "/cf7 ",
                    }));
  for (const auto& request : service->requests()) EXPECT_EQ(request.header("authorization"), "Bearer cf-token");
  EXPECT_EQ(service->requests()[0].header("content-type"), "application/json");
  EXPECT_FALSE(service->requests()[1].header("content-type"));
  // Nothing pending: no request at all.
  service->clear_log();
  ASSERT_TRUE(cleanup());
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(DnsProviders, OvhRequestsAreSignedOverTheProviderTime) {
  serve_ovh();
  auto record = create(dns_config("ovh"));
  ASSERT_TRUE(record) << api_error_text(record.error());
  EXPECT_EQ(record->id, "7");
  ASSERT_TRUE(cleanup());
  EXPECT_EQ(pending_text(), "null");
  const std::string zone = "/1.0/domain/zone/tavrin.test";
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "GET /1.0/auth/time ",
                        "POST " + zone + R"(/record {"fieldType":"TXT","subDomain":"_acme-challenge.shop","target":"\"VALUE\"","ttl":60})",
                        "GET /1.0/auth/time ", "POST " + zone + "/refresh ",
                        "GET /1.0/auth/time ", "GET " + zone + "/record/7 ",
                        "GET /1.0/auth/time ", "DELETE " + zone + "/record/7 ",
                        "GET /1.0/auth/time ", "POST " + zone + "/refresh ",
                    }));
  const auto post = service->requests()[1];
  EXPECT_EQ(post.header("x-ovh-application"), "ak");
  EXPECT_EQ(post.header("x-ovh-consumer"), "ck");
  EXPECT_EQ(post.header("x-ovh-timestamp"), "1700000000");
  const std::string joined = "as+ck+POST+" + environment.ovh_api + "/domain/zone/tavrin.test/record+" + post.body + "+1700000000";
  EXPECT_EQ(post.header("x-ovh-signature"), "$1$" + shell_output("printf '%s' '" + joined + "' | sha1sum | cut -c1-40 | tr -d '\\n'"));
  // A name outside the zone makes no request.
  service->clear_log();
  EXPECT_EQ(create(dns_config("ovh"), "_acme-challenge.other.test").error(), (ApiError{"INVALID_DNS_CONFIGURATION", 400}));
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(DnsProviders, OvhTimeReplyMustBeASmallNonNegativeNumber) {
  const std::pair<std::string, ApiError> cases[] = {
      {std::string(129, '1'), {"RESPONSE_TOO_LARGE", 503}},
      {"-5", {"DNS_API_UNAVAILABLE", 503}},
      {"\"1700000000\"", {"DNS_API_UNAVAILABLE", 503}},
      {"not json", {"INVALID_RESPONSE", 503}},
  };
  for (const auto& [reply, error] : cases) {
    serve_ovh(reply);
    EXPECT_EQ(create(dns_config("ovh")).error(), error) << reply;
  }
  serve_ovh(std::string(128, '1').replace(0, 1, " "));
  EXPECT_NE(create(dns_config("ovh")).error().code, "RESPONSE_TOO_LARGE");
}

// A credential that could break a header or the signature line is refused
// before any request carries it; OVH's clock is still asked first.
TEST_F(DnsProviders, CredentialsOutOfFormSendNothing) {
  struct Case {
    std::string name;
    std::string provider;
    json::Object file;
    std::vector<std::string> sent;
  };
  const std::vector<std::string> time_only{"GET /1.0/auth/time "};
  const std::vector<Case> cases{
      {"token with a line break", "cloudflare", {{"token", "cf\r\nX-Injected: 1"}, {"zone_id", zone_id}}, {}},
      {"token with a space", "cloudflare", {{"token", "cf token"}, {"zone_id", zone_id}}, {}},
      {"token of 4097 bytes", "cloudflare", {{"token", std::string(4097, 't')}, {"zone_id", zone_id}}, {}},
      {"consumer key with a line feed", "ovh",
       {{"application_key", "ak"}, {"application_secret", "as"}, {"consumer_key", "ck\nX-Injected: 1"}}, time_only},
      {"secret not ASCII", "ovh",
       {{"application_key", "ak"}, {"application_secret", "s\u00e9cret"}, {"consumer_key", "ck"}}, time_only},
      {"no consumer key", "ovh", {{"application_key", "ak"}, {"application_secret", "as"}}, time_only},
  };
  for (const auto& c : cases) {
    c.provider == "ovh" ? serve_ovh() : serve_cloudflare();
    platform::testing::write_file(certs.path() / (c.provider + ".json"), json::write_compact(c.file));
    service->clear_log();
    EXPECT_EQ(create(dns_config(c.provider)).error(), (ApiError{"DNS_CREDENTIALS_INVALID", 400})) << c.name;
    EXPECT_EQ(sent(), c.sent) << c.name;
  }
  // A credential of exactly 4096 visible characters is taken as it is.
  serve_cloudflare();
  const std::string longest(4096, 't');
  platform::testing::write_file(certs.path() / "cloudflare.json",
                                json::write_compact(json::Object{{"token", longest}, {"zone_id", zone_id}}));
  service->clear_log();
  ASSERT_TRUE(create(dns_config("cloudflare")));
  EXPECT_EQ(service->requests().at(0).header("authorization"), "Bearer " + longest);
}

TEST_F(DnsProviders, CleanUpForgetsAGoneRecordAndKeepsAMismatchedOne) {
  serve_cloudflare();
  const std::string path = "/client/v4/zones/" + std::string(zone_id) + "/dns_records/";
  // Gone at the provider: the check and the delete answer 404, the record is forgotten.
  ASSERT_TRUE(create(dns_config("cloudflare")));
  provider.records.clear();
  ASSERT_TRUE(cleanup());
  EXPECT_EQ(pending_text(), "null");
  // Another record under the id: nothing is deleted, the record stays pending.
  ASSERT_TRUE(create(dns_config("cloudflare")));
  provider.records["cf8"] = *json::parse_value(R"({"type":"TXT","name":"_acme-challenge.shop.tavrin.test","content":"OTHER"})");
  const std::string kept = pending_text();
  service->clear_log();
  EXPECT_EQ(cleanup().error(), (ApiError{"DNS_CLEANUP_FAILED", 503}));
  EXPECT_EQ(pending_text(), kept);
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET " + path + "cf8 "}));
  // An id that could reach another path makes no request.
  for (const char* id : {"", "../x", "a/b"}) {
    auto record = json::read_json<dns::Record>(kept).value();
    record.id = id;
    platform::testing::write_file(data.path() / "tls/dns-pending.json", json::to_pretty(record));
    service->clear_log();
    EXPECT_EQ(cleanup().error(), (ApiError{"DNS_CLEANUP_FAILED", 503})) << id;
    EXPECT_TRUE(service->requests().empty());
  }
  // Refusals of the provider map by status.
  service->respond_with([](const LoggedRequest&) { return Resource{403, "{}", {}}; });
  EXPECT_EQ(create(dns_config("cloudflare")).error(), (ApiError{"DNS_ACCESS_DENIED", 503}));
  service->respond_with([](const LoggedRequest&) { return Resource{200, R"({"success":false})", {}}; });
  EXPECT_EQ(create(dns_config("cloudflare")).error(), (ApiError{"DNS_API_FAILED", 503}));
}

TEST_F(DnsProviders, Dns01OrderIsValidatedByPebbleThroughTheProvider) {
  if (!test_support::pebble_available()) GTEST_SKIP() << "pebble is not installed";
  platform::testing::TempDir authority;
  auto pebble = test_support::PebbleFixture::start(authority.path(), {1, {}});
  ASSERT_TRUE(pebble);
  provider.dns = &*pebble;
  serve_cloudflare();
  TlsConfig config;
  config.mode = "letsencrypt";
  config.domain = "shop.tavrin.test";
  config.challenge_method = "dns-01";
  config.dns = dns_config("cloudflare");
  environment.acme_directory = pebble->directory_url();
  environment.outbound_ca_pem = platform::testing::read_file(pebble->listener_root());
  environment.timer =
      std::make_shared<RealWaitsButPropagation>(std::chrono::seconds(config.dns->propagation_seconds));
  state.tls_environment = std::make_shared<const server::TlsEnvironment>(environment);
  auto operation = server::start_operation(state, "tls", "certificate", 0);
  ASSERT_TRUE(operation);
  auto material = run_sync(server::issue_certificate(state, config, *operation, server::ChallengeKind::dns01, nullptr));
  ASSERT_TRUE(material) << api_error_text(material.error());
  EXPECT_NE(pending_text(), "null");
  ASSERT_TRUE(cleanup());
  EXPECT_EQ(pending_text(), "null");
  EXPECT_TRUE(provider.records.empty());
}

TEST_F(DnsProviders, ARunPastItsLimitRemovesTheRecordItPublished) {
  if (!test_support::pebble_available()) GTEST_SKIP() << "pebble is not installed";
  platform::testing::TempDir authority;
  auto pebble = test_support::PebbleFixture::start(authority.path(), {1, {"PEBBLE_VA_ALWAYS_VALID=1"}});
  ASSERT_TRUE(pebble);
  serve_cloudflare();
  environment.acme_directory = pebble->directory_url();
  environment.outbound_ca_pem = platform::testing::read_file(pebble->listener_root());
  environment.timer = std::make_shared<LimitPassesInLaterWait>();
  state.tls_environment = std::make_shared<const server::TlsEnvironment>(environment);
  TlsConfig config;
  config.mode = "letsencrypt";
  config.domain = "shop.tavrin.test";
  config.challenge_method = "dns-01";
  config.dns = dns_config("cloudflare");
  auto operation = server::start_operation(state, "tls", "certificate", 0);
  ASSERT_TRUE(operation);
  auto outcome = run_sync(server::run_acme_renewal(state, config, *operation));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), (ApiError{"ACME_REQUEST_TIMEOUT", 503}));
  EXPECT_EQ(pending_text(), "null");
  EXPECT_TRUE(provider.records.empty());
  const std::string path = "/client/v4/zones/" + std::string(zone_id) + "/dns_records";
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].starts_with("POST " + path + " "));
  EXPECT_EQ(requests[1], "GET " + path + "/cf7 ");
  EXPECT_EQ(requests[2], "DELETE " + path + "/cf7 ");
}

}  // namespace
}  // namespace tavrin::testing
