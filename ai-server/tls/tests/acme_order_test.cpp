// The account file and the order's parts in-process, against pebble (its
// validation switched off where it is not under test): the poll schedule
// against a real order with a virtual timer, the account's loading rules, and
// a whole order's material with real waits.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <mutex>

#include "ai-core/tokens.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"
#include "ai-server/startup/operations.hpp"
#include "ai-server/tls/acme/acme_errors.hpp"
#include "ai-server/tls/acme/acme_order.hpp"
#include "ai-server/tls/acme/acme_renewal.hpp"
#include "ai-server/tls/http_challenge/http01_challenges.hpp"
#include "ai-server/tls/tls_environment.hpp"
#include "test-support/fake_https_service.hpp"
#include "test-support/pebble_fixture.hpp"
#include "test-support/test_ca.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::TlsTimer;

// Every wait ends at once and moves the virtual clock to its end; the waits
// are kept, as offsets from the clock's start.
class VirtualTimer final : public TlsTimer {
 public:
  Clock::time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Const in the interface, hence the mutable members. The lock ends with the inner block, before
  // the coroutine finishes.
  boost::asio::awaitable<void> wait_until(Clock::time_point when) const override {
    {
      std::lock_guard lock(mutex_);
      // The clock does not go back: a wait for a time already past ends at once and records the
      // present offset again.
      if (when > now_) now_ = when;
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now_ - start_).count());
    }
    co_return;
  }
  std::vector<long> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  // Must stay above now_, which is initialized from it.
  const Clock::time_point start_ = Clock::time_point{} + std::chrono::hours(1);
  mutable Clock::time_point now_ = start_;
  mutable std::vector<long> waits_;
};

// The run's own limit ends at once; every other wait is the virtual one.
class ExpiredLimitTimer final : public TlsTimer {
 public:
  Clock::time_point now() const override { return inner_.now(); }
  boost::asio::awaitable<void> wait_until(Clock::time_point when) const override {
    // A wait of 1,200 seconds or more returns without moving the clock, so the run's limit fires
    // while the virtual time is still at its start. One of 250 ms goes to the inner timer and
    // moves it by that much.
    if (when - inner_.now() >= std::chrono::seconds(1200)) co_return;
    auto waiting = inner_.wait_until(when);
    co_await std::move(waiting);
  }

 private:
  VirtualTimer inner_;
};

// Each test starts pebble itself, because the variables it is started with differ. Unless a test
// puts in another timer, waits are virtual and cost no real time.
class AcmeOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::pebble_available()) GTEST_SKIP() << "pebble is not installed";
    fs::create_directories(data.path() / "tls");
  }

  void start_pebble(std::vector<std::string> environment) {
    auto started = test_support::PebbleFixture::start(authority.path(), {free_port(), std::move(environment)});
    if (started) pebble.emplace(std::move(*started));
    ASSERT_TRUE(pebble);
    // The shared environment is const, so a changed copy replaces it; this has to come before the
    // first account() call, which needs the directory and the root.
    server::TlsEnvironment environment_copy = *state.tls_environment;
    environment_copy.acme_directory = pebble->directory_url();
    environment_copy.outbound_ca_pem = platform::testing::read_file(pebble->listener_root());
    environment_copy.timer = timer;
    state.tls_environment = std::make_shared<const server::TlsEnvironment>(std::move(environment_copy));
  }

  // Wrapped: a session has no empty value for the runtime to start from.
  Result<server::AcmeSession> account(std::optional<std::string> email = std::nullopt) {
    auto load = [](server::AppState state,
                   std::optional<std::string> email) -> boost::asio::awaitable<std::optional<Result<server::AcmeSession>>> {
      auto loading = server::load_or_create_acme_account(state, std::move(email));
      co_return co_await std::move(loading);
    };
    // The outer optional is filled by the co_return, so it can be dereferenced; the Result inside
    // may still hold an error.
    return *run_sync(load(state, std::move(email)));
  }

  // Replaces the whole account file, so the next account() starts from this text.
  void write_account(const std::string& text) { platform::testing::write_file(data.path() / "tls/acme-account.json", text); }

  platform::testing::TempDir authority;
  platform::testing::TempDir data;
  server::AppState state = make_test_state(data.path());
  std::shared_ptr<VirtualTimer> timer = std::make_shared<VirtualTimer>();
  std::optional<test_support::PebbleFixture> pebble;
};

TEST_F(AcmeOrder, AnOrderThatStaysPendingIsPolledOnScheduleThenTimesOut) {
  start_pebble({});
  auto session = account();
  ASSERT_TRUE(session) << api_error_text(session.error());
  // Nothing answers the order's challenge, so it stays pending for as long as it is polled.
  auto order = session->client->new_order(session->account, "pending.tavrin.test", state.clock());
  ASSERT_TRUE(order);
  EXPECT_EQ(order->status, "pending");
  auto polled = run_sync(server::poll_acme_order(state, *session, order->url, false));
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().kind, platform::AcmeFailure::Kind::timeout);
  EXPECT_EQ(server::acme_error_code(polled.error()), (ApiError{"ACME_REQUEST_TIMEOUT", 503}));
  // Offsets from the start, not single delays: the waits are 250, 500, 1,000, 2,000, 4,000 and
  // 8,000 ms, each twice the one before, and add up to 15,750.
  EXPECT_EQ(timer->waits(), (std::vector<long>{250, 750, 1750, 3750, 7750, 15750}));
}

TEST_F(AcmeOrder, AWholeOrderGivesTheChainAndAFreshKeyEachTime) {
  start_pebble({"PEBBLE_VA_ALWAYS_VALID=1"});
  // Real waits: pebble validates and issues on its own time, which a virtual
  // clock would not give the polls on a loaded machine.
  server::TlsEnvironment environment = *state.tls_environment;
  environment.timer = server::steady_tls_timer();
  state.tls_environment = std::make_shared<const server::TlsEnvironment>(std::move(environment));
  auto operation = server::start_operation(state, "tls", "certificate", 0);
  ASSERT_TRUE(operation);
  // A store of the test's own, apart from the one in the state, so its tokens can be counted
  // without others among them.
  auto store = std::make_shared<server::Http01Challenges>();
  TlsConfig config;
  config.mode = "letsencrypt";
  config.domain = "site.tavrin.test";
  config.challenge_method = "http-01";
  config.email = "admin@tavrin.test";
  std::vector<std::string> keys;
  for (int i = 0; i < 2; ++i) {
    // One guard per order, gone at the end of the turn.
    auto guard = server::begin_http01_challenges(store);
    auto material = run_sync(
        server::issue_certificate(state, config, *operation, server::ChallengeKind::http01, &guard.store()));
    ASSERT_TRUE(material) << api_error_text(material.error());
    EXPECT_TRUE(material->certificate.starts_with("-----BEGIN CERTIFICATE-----"));
    // The first header starts at offset 0, so a match from offset 10 on belongs to a second
    // certificate.
    EXPECT_NE(material->certificate.find("-----BEGIN CERTIFICATE-----", 10), std::string::npos) << "chain";
    // One domain, one token, still there while the guard lives. The second turn finds one again,
    // not two, so the first turn's token went with its guard.
    EXPECT_EQ(guard.store().tokens.size(), 1u);
    keys.push_back(material->key);
  }
  // An order makes its own private key and does not take over the one before.
  EXPECT_NE(keys[0], keys[1]);
  // The account was registered once, with the address as its contact.
  auto stored = server::load_acme_account_file(data.path());
  // Two checks: that the file could be read, and that it holds an account.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->directory, pebble->directory_url());
  struct stat info {};
  ASSERT_EQ(::stat((data.path() / "tls/acme-account.json").c_str(), &info), 0);
  // The mask drops the file type bits. The file holds the account's private key, so nobody but its
  // owner may read or write it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A real registration supplies an id and key that pebble knows; the test then rewrites the file
// around them, so that each case differs from a working account in one respect.
TEST_F(AcmeOrder, StoredAccountsLoadAsWrittenOrFailWithTheirCode) {
  start_pebble({});
  auto registered = account("admin@tavrin.test");
  ASSERT_TRUE(registered);
  const auto stored = **server::load_acme_account_file(data.path());
  const std::string key = stored.key_pkcs8;
  const std::string id = stored.id;
  // The given rest goes in after the key and before the closing brace, so it has to begin with a
  // comma; an empty rest leaves id and key alone.
  auto record = [&](const std::string& rest) { return R"({"id":")" + id + R"(","key_pkcs8":")" + key + "\"" + rest + "}"; };
  const std::string urls = R"({"newNonce":")" + registered->account.directory.new_nonce + R"(","newAccount":")" +
                           registered->account.directory.new_account + R"(","newOrder":")" +
                           registered->account.directory.new_order + R"("})";
  // Stored URLs stand in for the directory; the account works as before.
  write_account(record(R"(,"directory":null,"urls":)" + urls));
  auto from_urls = account();
  ASSERT_TRUE(from_urls) << api_error_text(from_urls.error());
  // A new order has to be signed with the loaded key and sent to the stored URL, so its success
  // shows that both were taken up.
  EXPECT_TRUE(from_urls->client->new_order(from_urls->account, "urls.tavrin.test", state.clock()));

  struct Case {
    std::string text;
    std::string code;
  };
  // Forty bytes that are valid base64url but no key: decoding succeeds and the key itself is
  // refused, which gives ACME_ACCOUNT_INVALID and not STORAGE_CORRUPT.
  std::string not_p256 = base64url(std::string(40, 'k'));
  // With neither directory nor URLs there is nowhere to send a request, so ACME_REQUEST_FAILED.
  // Text that breaks the format is STORAGE_CORRUPT: padding, the characters + and / of plain
  // base64, an id given twice, URLs that are not an object, or no JSON at all. The last case is
  // well formed, but its directory does not answer.
  const Case cases[] = {
      {record(R"(,"directory":null)"), "ACME_REQUEST_FAILED"},
      {record(""), "ACME_REQUEST_FAILED"},
      {R"({"id":")" + id + R"(","key_pkcs8":")" + not_p256 + R"(","directory":null})", "ACME_ACCOUNT_INVALID"},
      {R"({"id":")" + id + R"(","key_pkcs8":")" + key + R"(=","directory":null})", "STORAGE_CORRUPT"},
      {R"({"id":")" + id + R"(","key_pkcs8":"a+b/","directory":null})", "STORAGE_CORRUPT"},
      {R"({"id":"a","id":"b","key_pkcs8":")" + key + R"("})", "STORAGE_CORRUPT"},
      {record(R"(,"urls":[1])"), "STORAGE_CORRUPT"},
      {"not json", "STORAGE_CORRUPT"},
      {record(R"(,"directory":"https://127.0.0.1:1/dir")"), "ACME_CONNECTION_FAILED"},
  };
  for (const auto& c : cases) {
    write_account(c.text);
    auto loaded = account();
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error(), (ApiError{c.code, 503})) << c.text;
    // A failed load must leave the file byte for byte as it was; a new account written over it
    // would lose the stored key.
    EXPECT_EQ(platform::testing::read_file(data.path() / "tls/acme-account.json"), c.text);
  }
}

TEST_F(AcmeOrder, ARunPastItsLimitIsATimeOutAndLeavesTheChallengeStoreEmpty) {
  start_pebble({"PEBBLE_VA_ALWAYS_VALID=1"});
  server::TlsEnvironment environment = *state.tls_environment;
  environment.timer = std::make_shared<ExpiredLimitTimer>();
  state.tls_environment = std::make_shared<const server::TlsEnvironment>(std::move(environment));
  // Left over from before the run and in the state's own store, so the empty store at the end
  // shows that more is cleared than what the run itself put there.
  state.http01_challenges->tokens.emplace("left", server::Http01Challenge{"site.tavrin.test", "left.x"});
  auto operation = server::start_operation(state, "tls", "certificate", 0);
  ASSERT_TRUE(operation);
  TlsConfig config;
  config.domain = "site.tavrin.test";
  config.challenge_method = "http-01";
  auto outcome = run_sync(server::run_acme_renewal(state, config, *operation));
  ASSERT_FALSE(outcome);
  // The expired limit comes back as an ordinary error with the same code as a poll that times out.
  EXPECT_EQ(outcome.error(), (ApiError{"ACME_REQUEST_TIMEOUT", 503}));
  EXPECT_TRUE(state.http01_challenges->tokens.empty());
}

// An authority's Retry-After steers the poll: a time past the poll's budget
// ends it at once, one inside it is waited for, one already past changes
// nothing.
TEST(AcmeOrderPoll, RetryAfterIsWaitedForWithinTheBudgetAndEndsThePollPastIt) {
  platform::testing::TempDir certs;
  platform::testing::TempDir data;
  fs::create_directories(data.path() / "tls");
  auto ca = test_support::make_test_ca(certs.path(), {"localhost"});
  ASSERT_TRUE(ca);
  test_support::FakeHttpsService authority(*ca);
  const std::string base = "https://127.0.0.1:" + std::to_string(authority.port());
  // The directory names just the three addresses that the account and the poll need, all on the
  // fake service.
  authority.put("/dir", {200, R"({"newNonce":")" + base + R"(/nonce","newAccount":")" + base + R"(/account","newOrder":")" +
                                  base + R"(/order"})", {}});
  // An ACME client signs each request with a nonce and takes the next one from Replay-Nonce, so
  // the answers to signed requests below carry one too.
  authority.put("/nonce", {200, "", {{"Replay-Nonce", "n1"}}});
  authority.put("/account", {201, "{}", {{"Location", base + "/account/1"}, {"Replay-Nonce", "n2"}}});
  server::AppState state = make_test_state(data.path());
  struct Case {
    std::string retry_after;
    std::size_t fetches;
    long ends_at_ms;
  };
  // Times run from the poll's start, and the first fetch comes after 250 ms. With 5, fetches
  // follow at 5,250, 10,250, 15,250, 20,250 and 25,250; the next, at 30,250, would be past the
  // budget. With 0 the doubling schedule holds: five fetches up to 7,750, then a last wait to
  // 15,750 with no fetch after it. The date and the twenty-digit number, too large for 64 bits,
  // end the poll after one fetch, as 60 does.
  const Case cases[] = {
      {"60", 1, 250},
      {"Fri, 01 Jan 2100 00:00:00 GMT", 1, 250},
      {"99999999999999999999", 1, 250},
      {"5", 6, 25'250},
      {"0", 5, 15'750},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after);
    // A new timer for each case, so its offsets start from zero again.
    auto timer = std::make_shared<VirtualTimer>();
    server::TlsEnvironment environment = *state.tls_environment;
    environment.acme_directory = base + "/dir";
    environment.outbound_ca_pem = platform::testing::read_file(ca->ca_file);
    environment.timer = timer;
    state.tls_environment = std::make_shared<const server::TlsEnvironment>(std::move(environment));
    // Replaces the previous case's answer; the status stays pending, so nothing but the budget can
    // end the poll.
    authority.put("/order/1", {200, R"({"status":"pending","authorizations":[],"finalize":")" + base + R"(/finalize"})",
                               {{"Retry-After", c.retry_after}, {"Replay-Nonce", "n3"}}});
    // The log is emptied so that the fetches counted below are this case's own.
    authority.clear_log();
    auto load = [](server::AppState state) -> boost::asio::awaitable<std::optional<Result<server::AcmeSession>>> {
      auto loading = server::load_or_create_acme_account(state, std::nullopt);
      co_return co_await std::move(loading);
    };
    auto session = *run_sync(load(state));
    ASSERT_TRUE(session) << api_error_text(session.error());
    auto polled = run_sync(server::poll_acme_order(state, *session, base + "/order/1", false));
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().kind, platform::AcmeFailure::Kind::timeout);
    EXPECT_EQ(authority.requests_for("/order/1").size(), c.fetches);
    ASSERT_FALSE(timer->waits().empty());
    EXPECT_EQ(timer->waits().back(), c.ends_at_ms);
  }
}

TEST(AcmeErrorCode, EveryKindIsUnavailable) {
  using Kind = platform::AcmeFailure::Kind;
  // A problem is judged by its type, such as userActionRequired; one without a type is judged by
  // its status, here 429. The other kinds carry no problem and map by kind alone.
  const std::pair<platform::AcmeFailure, std::string> cases[] = {
      {{Kind::problem, acme::Problem{std::string("urn:ietf:params:acme:error:userActionRequired"), 403, {}}},
       "ACME_ACCOUNT_INVALID"},
      {{Kind::problem, acme::Problem{std::nullopt, 429, {}}}, "ACME_RATE_LIMITED"},
      {{Kind::account_key, std::nullopt}, "ACME_ACCOUNT_INVALID"},
      {{Kind::connection, std::nullopt}, "ACME_CONNECTION_FAILED"},
      {{Kind::timeout, std::nullopt}, "ACME_REQUEST_TIMEOUT"},
      {{Kind::other, std::nullopt}, "ACME_REQUEST_FAILED"},
  };
  // The status is 503 throughout: the 403 or 429 the authority answered with is not passed on.
  for (const auto& [failure, code] : cases) EXPECT_EQ(server::acme_error_code(failure), (ApiError{code, 503}));
}

}  // namespace
}  // namespace tavrin::testing
