// Maintenance passes in-process with an injected clock, against pebble
// (validation switched off: it is not under test here) and real HTTPS
// listeners: a pending change waits for its back-off, renewal waits for
// `renew_at` and keeps the sockets, and a port busy at start-up serves the
// stored certificate once free instead of ordering a new one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cstdio>
#include <thread>

#include "ai-core/json/record.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"
#include "ai-server/tls/https_listener.hpp"
#include "ai-server/tls/tls_maintenance.hpp"
#include "ai-server/tls/tls_state_store.hpp"
#include "test-support/pebble_fixture.hpp"
#include "test-support/tls_fixtures.hpp"

namespace tavrin::testing {
namespace {

using test_support::shell_output;
namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::string_view renewed_domain = "site.tavrin.test";

std::uint64_t real_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The server's coroutines run on the runner thread while the test thread waits for them through
// run(). Time for the maintenance pass is the atomic now, which a test sets between passes; pebble
// and the certificates it issues keep to real time.
class AcmeMaintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::pebble_available()) GTEST_SKIP() << "pebble is not installed";
    auto started = test_support::PebbleFixture::start(authority.path(), {free_port(), {"PEBBLE_VA_ALWAYS_VALID=1"}});
    ASSERT_TRUE(started);
    pebble.emplace(std::move(*started));
    auto environment = server::tls_environment_with(platform::testing::read_file(pebble->issuing_root()),
                                                    std::chrono::seconds(10));
    ASSERT_TRUE(environment);
    // The environment is shared as const, so it is changed in a copy and swapped in. A pass gets
    // its own copy of the state, so a swap made between passes is in force for the next one.
    server::TlsEnvironment copy = **environment;
    copy.acme_directory = pebble->directory_url();
    copy.outbound_ca_pem = platform::testing::read_file(pebble->listener_root());
    state.tls_environment = std::make_shared<const server::TlsEnvironment>(std::move(copy));
    // The lambda holds its own reference to the counter, so copies of the state see each new time
    // the test stores.
    state.clock = [now = now] { return now->load(); };
    {
      // The settings are copied, changed and put back under one lock, and the block gives it up
      // before the io thread starts.
      std::lock_guard lock(state.shared->mutex);
      Settings settings = *state.shared->value.settings;
      settings.port = free_port();
      settings.access = AccessMode::network;
      state.shared->value.settings.replace(settings);
    }
    fs::create_directories(data.path() / "tls");
    config.mode = "letsencrypt";
    config.domain = std::string(renewed_domain);
    config.https_port = https_port;
    config.challenge_method = "http-01";
    config.email = "admin@tavrin.test";
    config.terms_accepted = true;
    runner = std::thread([this] { io.run(); });
  }

  void TearDown() override {
    // A skipped or failed SetUp starts no thread, and then there is nothing to take down or join.
    if (runner.joinable()) {
      run([](server::AppState state) -> asio::awaitable<int> {
        auto held = co_await state.https_listeners->mutex->lock();
        server::take_down_https_listeners(state, *state.https_listeners);
        co_return 0;
      }(state));
      // Order matters: the listeners go first, since their waiting accepts would keep run() busy
      // and the join would not end. Without the guard, run() returns once the remaining tasks are
      // done.
      work.reset();
      runner.join();
    }
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the calling thread until the io thread has finished the task, so a call from the io
    // thread itself would wait for ever. get() rethrows what the task threw.
    return asio::co_spawn(io, std::move(task), asio::use_future).get();
  }

  void pass() {
    run([](server::AppState state) -> asio::awaitable<int> {
      auto passing = server::tls_maintenance_pass(state);
      co_await std::move(passing);
      co_return 0;
    }(state));
  }

  // value() throws on a file that does not parse, which fails the test.
  TlsState stored() const { return json::read_json<TlsState>(platform::testing::read_file(data.path() / "tls/state.json")).value(); }
  // Writes the file directly, past the server's own writes, as a change from outside would.
  void store(const TlsState& tls) const { platform::testing::write_file(data.path() / "tls/state.json", json::to_pretty(tls)); }

  // Copied under the lock, in the container's order; the tests index the list just where it holds
  // one entry.
  std::vector<server::Operation> operations() const {
    std::lock_guard lock(state.shared->mutex);
    std::vector<server::Operation> list;
    for (const auto& [id, operation] : state.shared->value.operations) list.push_back(operation);
    return list;
  }

  // The echo ends the client's input, so it leaves after the handshake. A failed connection gives
  // an empty string, so a first serial must be checked against "" before two are compared.
  std::string served_serial() const {
    return shell_output("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(https_port) +
                 " -servername " + std::string(renewed_domain) + " 2>/dev/null | openssl x509 -noout -serial 2>/dev/null");
  }

  // The address serves as the identity of the listener set and is not followed. The slot's lock is
  // held for the read because a pass may put another set there.
  const void* listener_set() {
    return run([](server::AppState state) -> asio::awaitable<const void*> {
      auto held = co_await state.https_listeners->mutex->lock();
      co_return state.https_listeners->listeners.get();
    }(state));
  }

  platform::testing::TempDir authority;
  // Declared before state, whose initializer takes its path.
  platform::testing::TempDir data;
  std::optional<test_support::PebbleFixture> pebble;
  server::AppState state = make_test_state(data.path());
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(real_now());
  unsigned short https_port = free_port();
  TlsConfig config;
  asio::io_context io;
  // Keeps run() from returning while no task is pending between passes; optional so that it can be
  // dropped and made anew.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread runner;
};

TEST_F(AcmeMaintenance, PendingChangeWaitsForItsRetryThenRenewalWaitsForItsTime) {
  const std::uint64_t start = now->load();
  TlsState pending;
  pending.pending_config = config;
  pending.last_error = "ACME_CONNECTION_FAILED";
  pending.failures = 1;
  pending.retry_at = start + 60;
  store(pending);

  // One second early: no operation is started and the file stays as it was.
  now->store(start + 59);
  pass();
  EXPECT_TRUE(operations().empty());
  EXPECT_EQ(stored(), pending);

  // The change is due at retry_at itself, not a second after it.
  now->store(start + 60);
  pass();
  ASSERT_EQ(operations().size(), 1u);
  EXPECT_EQ(operations()[0].status, "completed") << operations()[0].error.value_or("");
  EXPECT_EQ(json::write_compact(operations()[0].result),
            R"({"canonical_url":"https://site.tavrin.test:)" + std::to_string(https_port) + R"("})");
  TlsState active = stored();
  ASSERT_TRUE(active.enabled && active.renew_at && active.material);
  EXPECT_EQ(active.config, config);
  EXPECT_FALSE(active.pending_config || active.last_error || active.retry_at);
  EXPECT_EQ(active.failures, 0u);
  const std::string first = served_serial();
  ASSERT_NE(first, "");
  const void* sockets = listener_set();

  // Before renew_at: no order; the failed renewal-information check (pebble
  // has none) leaves the six-hour default.
  now->store(*active.renew_at - 1);
  pass();
  EXPECT_EQ(operations().size(), 1u);
  EXPECT_EQ(stored().ari_check_at, *active.renew_at - 1 + 21'600);
  EXPECT_EQ(served_serial(), first);

  // The next renewal-information check is still almost six hours off, so renew_at alone makes this
  // order due.
  now->store(*active.renew_at);
  pass();
  ASSERT_EQ(operations().size(), 2u);
  const TlsState renewed = stored();
  EXPECT_NE(renewed.material, active.material);
  EXPECT_NE(served_serial(), first);
  // Another serial from the same set: the certificate was replaced under the running sockets.
  EXPECT_EQ(listener_set(), sockets);
  ASSERT_TRUE(renewed.renew_at);
  // Pebble issues by real time, so the second certificate starts moments after the first and no
  // more than "not earlier" can be asked.
  EXPECT_GE(*renewed.renew_at, *active.renew_at);
  EXPECT_FALSE(renewed.ari_check_at);
}

// A pending change that keeps failing is tried again at each `retry_at`, not
// a second before, and backs off from one minute, doubling, to six hours.
TEST_F(AcmeMaintenance, AFailingPendingChangeBacksOffDoublingToSixHours) {
  server::TlsEnvironment unreachable = *state.tls_environment;
  // Nothing listens on a port just found free, so the connection is refused.
  unreachable.acme_directory = "https://127.0.0.1:" + std::to_string(free_port()) + "/dir";
  state.tls_environment = std::make_shared<const server::TlsEnvironment>(std::move(unreachable));
  TlsState pending;
  pending.pending_config = config;
  // With no retry_at the first attempt is due at once.
  store(pending);
  std::vector<std::uint64_t> delays;
  // Each round makes two passes: one at the due time, which fails and sets the next, and one a
  // second before that, which must leave the file untouched.
  for (std::uint32_t failures = 1; failures <= 12; ++failures) {
    pass();
    const TlsState failed = stored();
    ASSERT_EQ(failed.failures, failures);
    ASSERT_TRUE(failed.retry_at);
    EXPECT_EQ(failed.last_error, "ACME_CONNECTION_FAILED");
    EXPECT_FALSE(failed.enabled || failed.config);
    EXPECT_EQ(failed.pending_config, config);
    delays.push_back(*failed.retry_at - now->load());
    now->store(*failed.retry_at - 1);
    pass();
    ASSERT_EQ(stored(), failed);
    now->store(*failed.retry_at);
  }
  // The delay is 60 seconds doubled per earlier failure: the ninth gives 15,360, and the tenth
  // would give 30,720 but is held at 21,600.
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{60, 120, 240, 480, 960, 1'920, 3'840, 7'680, 15'360, 21'600, 21'600,
                                                21'600}));
  const auto attempts = operations();
  // Twenty-four passes, twelve operations: the early ones started none.
  EXPECT_EQ(attempts.size(), 12u);
  for (const auto& operation : attempts) {
    EXPECT_EQ(operation.status, "failed");
    EXPECT_EQ(operation.error, "ACME_CONNECTION_FAILED");
  }
}

TEST_F(AcmeMaintenance, APortBusyAtStartServesTheStoredCertificateOnceFree) {
  // A certificate to store, from one order.
  TlsState pending;
  pending.pending_config = config;
  store(pending);
  // The clock has passed the new certificate's start.
  now->store(real_now() + 2);
  pass();
  ASSERT_TRUE(stored().enabled) << stored().last_error.value_or("") << operations().size();
  const std::string serial = served_serial();
  // Called by hand to stop the first listeners; the framework calls it again at the end, for the
  // runner started below.
  TearDown();
  // A context whose run() has ended for lack of work returns at once from the next run() until it
  // is restarted. The new guard must be there before the thread starts.
  io.restart();
  work.emplace(asio::make_work_guard(io));
  runner = std::thread([this] { io.run(); });

  // As at start-up: the state enabled, nothing listening, the port held.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connections of the first listener may linger in TIME_WAIT.
  const int reuse = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(https_port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening is needed, not just the bind: on Linux, sockets that both set SO_REUSEADDR may share
  // a port while neither listens.
  ASSERT_EQ(::listen(holder, 1), 0);
  // The count before the busy pass; while it stays the same, no new certificate was ordered.
  const std::size_t orders = operations().size();
  pass();
  EXPECT_EQ(operations().size(), orders);
  TlsState busy = stored();
  EXPECT_EQ(busy.last_error, "HTTPS_PORT_UNAVAILABLE");
  EXPECT_EQ(busy.failures, 1u);
  ASSERT_TRUE(busy.retry_at);
  ::close(holder);

  now->store(*busy.retry_at);
  pass();
  EXPECT_EQ(operations().size(), orders);
  // The same serial shows that the stored certificate is served.
  EXPECT_EQ(served_serial(), serial);
  EXPECT_EQ(stored().failures, 0u);
}

}  // namespace
}  // namespace tavrin::testing
