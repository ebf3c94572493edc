/*
 * Runs discover_engine_devices against a throwaway engine whose executable is a shell script, so
 * each case decides what is printed, how the process ends and how long it lasts. The fixture
 * supplies the storage root and the engine offer; a test writes its script, runs the discovery to
 * its end and compares the returned names or ApiError. Cases about ending processes also have the
 * script record a pid in the data directory, which is checked after the discovery returns. The
 * rest cover concurrent runs, capped output and executables that cannot be resolved or run.
 */
#include "ai-server/engine/device_discovery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"

namespace tavrin::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::ends;
using platform::testing::eventually;
using platform::testing::read_file;
using platform::testing::TempDir;
using tavrin::testing::run_sync;

// A data directory whose storage root holds one engine, its executable a
// shell script written by each test.
class DeviceDiscovery : public ::testing::Test {
 protected:
  DeviceDiscovery() : state(tavrin::testing::make_test_state(data.path())) {
    state.paths->storage.root = data.path().string();
    engine.id = "llama-test";
    engine.kind = "engine";
    engine.executable = "runtime/llama-server";
  }

  fs::path engine_dir() const { return data / "engines" / "llama-test"; }

  void write_engine(const std::string& body) {
    const fs::path program = engine_dir() / "runtime" / "llama-server";
    platform::testing::write_file(program, "#!/bin/sh\n" + body);
    // The script is executed directly, so it needs the execute bit; replace sets exactly these
    // permissions whatever the file had before.
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::replace);
  }

  Result<std::vector<std::string>> discover(std::chrono::milliseconds limit = 20s) {
    return run_sync(discover_engine_devices(state, engine, limit));
  }

  // The process id a script wrote to `name`, once it is there.
  pid_t pid_in(const std::string& name) const {
    // echo writes the newline last, so once it is there the number is whole; std::stol would throw
    // on a file still empty.
    eventually([&] { return read_file(data / name).find('\n') != std::string::npos; });
    return static_cast<pid_t>(std::stol(read_file(data / name)));
  }

  // Declared before state, whose initializer reads data.path(); it is also destroyed after state.
  TempDir data;
  AppState state;
  Offer engine;
};

using Names = std::vector<std::string>;

// A name is what precedes the colon, without the indent: "  CUDA0: NVIDIA ..." gives CUDA0, while
// the heading, which has a colon too, gives nothing. Repeated names are kept, and an empty list is
// a success. An unsuccessful end discards device lines already printed.
TEST_F(DeviceDiscovery, ListingTable) {
  const struct {
    const char* name;
    std::string script;
    Result<Names> expected;
  } cases[] = {
      {"heading and two devices",
       "echo 'Available devices:'\necho '  CUDA0: NVIDIA GeForce RTX 4090 (24563 MiB, 22994 MiB free)'\n"
       "echo '  Vulkan1: AMD Radeon RX 7900 (20464 MiB, 20464 MiB free)'\n",
       Names{"CUDA0", "Vulkan1"}},
      {"standard error's lines come after standard output's",
       "echo 'CUDA1: printed first, on standard error' >&2\necho 'Vulkan0: later, on standard output'\n",
       Names{"Vulkan0", "CUDA1"}},
      {"carriage returns and duplicates", "printf 'CUDA0: a\\r\\nCUDA0: a\\r\\n'\n", Names{"CUDA0", "CUDA0"}},
      {"no devices", "echo 'Available devices:'\n", Names{}},
      {"failed exit with device lines", "echo '  CUDA0: NVIDIA'\nexit 1\n",
       std::unexpected(ApiError{"GPU_DISCOVERY_FAILED", 503})},
      {"ended by a signal", "echo '  CUDA0: NVIDIA'\nkill -9 $$\n",
       std::unexpected(ApiError{"GPU_DISCOVERY_FAILED", 503})},
  };
  for (const auto& c : cases) {
    write_engine(c.script);
    EXPECT_EQ(discover(), c.expected) << c.name;
  }
}

TEST_F(DeviceDiscovery, ListingPastTheLimitFailsAndIsEnded) {
  // exec keeps the shell's pid, so the recorded number is that of the sleep itself. The device
  // line comes before the limit passes, yet must not turn the timeout into a partial success.
  write_engine("echo $$ > '" + (data / "listing.pid").string() + "'\necho 'CUDA0: NVIDIA'\nexec /bin/sleep 30\n");
  EXPECT_EQ(discover(500ms), std::unexpected(ApiError{"GPU_DISCOVERY_FAILED", 503}));
  EXPECT_TRUE(ends(pid_in("listing.pid")));
}

// Each call starts its own listing; several run at once on a runtime of
// several threads.
TEST_F(DeviceDiscovery, SeveralAtOnceOnSeveralThreads) {
  write_engine("echo 'CUDA0: a'\necho 'Vulkan1: b' >&2\n");
  asio::io_context io(3);
  std::vector<std::future<Result<Names>>> results;
  // The coroutines are only queued here, since no thread runs the context yet. run() returns once
  // all six have finished, so after the joins get() does not wait.
  for (int i = 0; i < 6; ++i)
    results.push_back(asio::co_spawn(io, discover_engine_devices(state, engine, 20s), asio::use_future));
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads) thread.join();
  // The parentheses keep the macro from splitting the braced list at its comma.
  for (auto& result : results) EXPECT_EQ(result.get(), (Names{"CUDA0", "Vulkan1"}));
}

// Only the first 1 MiB of a stream is parsed; the run still succeeds.
TEST_F(DeviceDiscovery, FloodOfOutputIsCutAtOneMebibyte) {
  // The cap of 1,048,576 bytes falls inside the 1,500,000 x's, so the CUDA9 line, though well
  // formed, lies beyond it. The script goes on writing far more than a pipe holds, so output past
  // the cap must still be drained for it to exit normally.
  write_engine(
      "echo 'CUDA0: within the first mebibyte'\n"
      "/usr/bin/head -c 1500000 /dev/zero | /usr/bin/tr '\\000' x\n"
      "echo\necho 'CUDA9: past the cap'\n"
      "/usr/bin/head -c 700000 /dev/zero | /usr/bin/tr '\\000' y\n");
  EXPECT_EQ(discover(), Names{"CUDA0"});
}

// A process the listing started keeps its pipe open; the listing's exit
// still ends the discovery, and that process with it.
TEST_F(DeviceDiscovery, LeftoverChildDoesNotHoldTheDiscovery) {
  // The background sleep inherits the output pipes, so end of file would come only after 30
  // seconds, past the default limit of 20; waiting for it would fail the discovery.
  write_engine("/bin/sleep 30 &\necho $! > '" + (data / "leftover.pid").string() + "'\necho 'Vulkan0: iGPU'\n");
  EXPECT_EQ(discover(), Names{"Vulkan0"});
  EXPECT_TRUE(ends(pid_in("leftover.pid")));
}

// Neither the listing's exit nor the discovery's own limit comes in time
// here: only the abandonment can end the listing before the watchdog.
TEST_F(DeviceDiscovery, AbandonedDiscoveryEndsTheListing) {
  write_engine("echo $$ > '" + (data / "listing.pid").string() + "'\nexec /bin/sleep 3600\n");
  auto timer_won = run_sync([](const AppState& state, const Offer& engine) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 300ms);
    asio::steady_timer watchdog(executor, 60s);
    auto discovering = discover_engine_devices(state, engine, std::chrono::hours(1));
    auto waiting = timer.async_wait(asio::use_awaitable);
    // When one side finishes, the operator cancels the other and waits for it to complete. The
    // timer's win therefore cancels the discovery, and the result arrives only after the discovery
    // has wound up. Nothing starts until the co_await below.
    auto race = std::move(discovering) || std::move(waiting);
    auto hang_guard = watchdog.async_wait(asio::use_awaitable);
    auto guarded = std::move(race) || std::move(hang_guard);
    auto outcome = co_await std::move(guarded);
    co_return outcome.index() == 1;  // the variant is flat: discovery, timer, watchdog
  }(state, engine));
  EXPECT_TRUE(timer_won);
  EXPECT_TRUE(ends(pid_in("listing.pid")));
}

TEST_F(DeviceDiscovery, ProgramThatCannotBeFoundOrRun) {
  write_engine("echo 'CUDA0'\n");
  fs::create_directories(data / "engines" / "outside");
  // This file exists where "../x" leads from the engine's directory, so that case is refused for
  // leaving the directory, not for a missing file.
  platform::testing::write_file(data / "engines" / "x", "#!/bin/sh\necho CUDA0\n");
  const struct {
    const char* name;
    std::optional<std::string> executable;
    ApiError expected;
  } cases[] = {
      {"no executable", std::nullopt, {"INVALID_ENGINE", 400}},
      {"escaping path", "../x", {"INVALID_PATH", 400}},
      {"absolute path", "/bin/sh", {"INVALID_PATH", 400}},
      {"missing file", "runtime/absent", {"STORAGE_UNAVAILABLE", 500}},
  };
  for (const auto& c : cases) {
    engine.executable = c.executable;
    EXPECT_EQ(discover(), std::unexpected(c.expected)) << c.name;
  }

  // The loop left the name of the absent file here; the last check needs the script that exists.
  engine.executable = "runtime/llama-server";
  // With no execute bit at all, even root cannot run the file.
  fs::permissions(engine_dir() / "runtime" / "llama-server", fs::perms::owner_read, fs::perm_options::replace);
  EXPECT_EQ(discover(), std::unexpected(ApiError{"STORAGE_UNAVAILABLE", 500})) << "not executable";
}

}  // namespace
}  // namespace tavrin::server
