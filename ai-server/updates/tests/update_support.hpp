#pragma once
// A server state whose updater is a stand-in on a Unix socket of the test
// and whose release catalog is a fake HTTPS service; requests go through the
// whole router, guard included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <chrono>
#include <filesystem>
#include <memory>

#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/updates/updates.hpp"
#include "test-support/fake_https_service.hpp"
#include "test-support/release_fixtures.hpp"
#include "test-support/standin_updater.hpp"

namespace tavrin::testing {

inline constexpr const char* release_host = "releases.test";

const test_support::TestCa& release_test_ca();

class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest();
  // Ends every task still running on the runtime before the members go.
  ~UpdateTest() override;

  // Runs on the test's runtime, where tasks spawned meanwhile live on.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io, std::move(work), boost::asio::use_future).get();
  }
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  }
  // Checks the condition until it holds or 5 s have passed.
  static bool eventually(const std::function<bool()>& condition);

  // Through the whole router, as the administrator of a server without password.
  server::HttpResponse send(std::string method, std::string target, std::string body = "");
  json::Value body_of(const server::HttpResponse& response);

  // Where a connection meant for the release host goes: the fake service.
  std::string catalog_connect_to() const;
  // The updater's socket path with nobody listening.
  void updater_absent();
  // Moves the monotonic clock on.
  void advance(std::chrono::seconds by) { *now += by; }

  std::string pending_text();
  void write_pending(const std::string& text);
  server::Operation operation(const std::string& id);
  // A registered update operation and a record that names it and `transaction`.
  server::Pending stage_record(const std::string& transaction, bool maintenance = false,
                               std::uint64_t drain_started = 0);
  void add_job(const std::string& id, JobStatus status);
  JobStatus job_status(const std::string& id);

  platform::testing::TempDir data;
  platform::testing::TempDir sockets;
  server::AppState state;
  test_support::FakeHttpsService service{release_test_ca()};
  test_support::ReleaseFixture fixture{service, release_host};
  std::unique_ptr<test_support::StandinUpdater> updater;
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  server::Router router;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
};

}  // namespace tavrin::testing
