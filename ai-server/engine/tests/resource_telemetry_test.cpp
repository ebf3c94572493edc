// The resource history across restarts: the file as the loader takes or
// refuses it, the save, the sampling task under an injected clock and
// snapshot, and the history API through the router.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/engine/resource_telemetry.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/startup/main_body.hpp"
#include "ai-server/startup/storage.hpp"
#include "ai-server/tests/server_process.hpp"

namespace tavrin::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using resource_history::Aggregate;
using resource_history::Minute;
using resource_history::Stored;

// The stream is a temporary, so it is flushed and closed when the statement ends, and a caller can
// load or compare the file right after the call.
void write_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

using platform::testing::eventually;

// One minute that is at least a day old at 200000, one within the day.
const std::string two_minutes =
    R"({"schema_version":1,"points":[{"at":113520,"metrics":{"cpu_percent":{"sum":1.0,"max":1.0,"samples":1,"first_at":113520,"last_at":113520}}},)"
    R"({"at":199800,"metrics":{"cpu_percent":{"sum":60.0,"max":30.0,"samples":3,"first_at":199800,"last_at":199810}}}]})";

// Each case prepares a fresh folder, loads it as at second 200000 and compares the outcome. A day
// before that is 113600, so the minute 113520, which ends at 113580, is dropped and a valid file
// yields one minute, 199800.
TEST(ResourceTelemetry, LoadTakesOrRefusesTheFileAndNeverTouchesIt) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> prepare;
    bool error;
    std::size_t minutes;
  };
  const auto file = [](const fs::path& dir) { return dir / "resource-history.json"; };
  // 8388608 is 8 * 1024 * 1024. JSON allows blanks after the document, so the padding changes the
  // size and nothing else, and the two cases at the limit differ by a single byte.
  const std::string padded_to_limit = two_minutes + std::string(8388608 - two_minutes.size(), ' ');
  const std::vector<Case> cases{
      {"missing", [](const fs::path&) {}, false, 0},
      {"valid", [&](const fs::path& dir) { write_bytes(file(dir), two_minutes); }, false, 1},
      {"exactly_8_mib", [&](const fs::path& dir) { write_bytes(file(dir), padded_to_limit); }, false, 1},
      {"one_byte_more", [&](const fs::path& dir) { write_bytes(file(dir), padded_to_limit + " "); }, true, 0},
      {"schema_version_2", [&](const fs::path& dir) { write_bytes(file(dir), R"({"schema_version":2,"points":[]})"); },
       true, 0},
      {"out_of_order",
       [&](const fs::path& dir) {
         // Both points are well formed by themselves; what is refused is 120 standing before 60.
         write_bytes(file(dir), R"({"schema_version":1,"points":[{"at":120,"metrics":{}},{"at":60,"metrics":{}}]})");
       },
       true, 0},
      {"not_json", [&](const fs::path& dir) { write_bytes(file(dir), "{\"schema_version\":1,"); }, true, 0},
      {"symbolic_link_to_a_valid_file",
       [&](const fs::path& dir) {
         // The link's target holds a valid history, so the refusal can come from the link alone
         // and not from the content.
         write_bytes(dir / "elsewhere.json", two_minutes);
         fs::create_symlink(dir / "elsewhere.json", file(dir));
       },
       true, 0},
      {"dangling_symbolic_link", [&](const fs::path& dir) { fs::create_symlink(dir / "nothing.json", file(dir)); },
       true, 0},
      {"second_hard_link",
       [&](const fs::path& dir) {
         // The content is valid here too. The second name raises the file's link count to two, and
         // that is what the loader refuses.
         write_bytes(file(dir), two_minutes);
         fs::create_hard_link(file(dir), dir / "copy.json");
       },
       true, 0},
      {"folder", [&](const fs::path& dir) { fs::create_directory(file(dir)); }, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir;
    c.prepare(dir.path());
    // symlink_status does not follow a link, so the link cases record the link itself. With
    // fs::status a link replaced by a copy of its target would go unnoticed.
    const auto before = fs::symlink_status(file(dir.path()));
    const std::string bytes = fs::is_regular_file(before) ? platform::testing::read_file(file(dir.path())) : "";
    const auto history = server::load_resource_history(dir.path(), 200000);
    EXPECT_EQ(history.error.has_value(), c.error);
    if (history.error) {
      EXPECT_EQ(*history.error, "RESOURCE_HISTORY_UNAVAILABLE");
    }
    EXPECT_EQ(history.minutes.size(), c.minutes);
    if (c.minutes == 1) {
      EXPECT_EQ(history.minutes[0].at, 199800u);
    }
    // A load brings back completed minutes at most. The minute in progress and the time of the
    // last sample start empty whether the file was taken or refused.
    EXPECT_FALSE(history.current);
    EXPECT_FALSE(history.last_sampled_at);
    EXPECT_EQ(fs::symlink_status(file(dir.path())).type(), before.type());
    if (fs::is_regular_file(before)) {
      EXPECT_EQ(platform::testing::read_file(file(dir.path())), bytes);
    }
  }
}

// Covers the exact text and mode of a small save, then a history too large to save, which must
// leave the earlier file byte for byte as it was.
TEST(ResourceTelemetry, SaveWritesCompactTextWithinTheLimit) {
  platform::testing::TempDir dir;
  const fs::path file = dir / "resource-history.json";
  ASSERT_TRUE(server::save_resource_history(dir.path(), Stored{1, {}}));
  EXPECT_EQ(platform::testing::read_file(file), R"({"schema_version":1,"points":[]})");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner and
  // nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // 64 metrics of long names a minute make the text pass 8 MiB well before a
  // day is full: nothing is written and the old file stays.
  Stored large{1, {}};
  // 600 minutes of 64 names of 256 characters make 9830400 bytes for the names alone, already
  // above 8388608. The minutes run from 60 to 36000 in rising order, so size is the reason for the
  // refusal and not order.
  for (std::uint64_t m = 0; m < 600; ++m) {
    Minute minute{60 * (m + 1), {}};
    for (int i = 0; i < 64; ++i)
      minute.metrics[fmt::format("{:0>256}", i)] = Aggregate{1, 1, 1, minute.at, minute.at};
    large.points.push_back(std::move(minute));
  }
  // Guards the test itself: if the text format became shorter, the refusal below would no longer
  // be about the limit.
  ASSERT_GT(resource_history::stored_file_text(large).size(), 8388608u);
  auto refused = server::save_resource_history(dir.path(), large);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ApiError{"RESOURCE_HISTORY_LIMIT", 503}));
  EXPECT_EQ(platform::testing::read_file(file), R"({"schema_version":1,"points":[]})");
}

// A started server over a data directory, with a clock and a snapshot of the
// test's own, and the sampling task on a runtime of two threads.
class Sampling {
 public:
  // The order matters: prepare lays files down before the state is loaded, since loading reads the
  // history. The sampling waits for start(), so a test can still change the clock or make
  // snapshots fail first.
  explicit Sampling(std::function<void(const fs::path&)> prepare = {}) {
    if (prepare) prepare(dir.path());
    auto paths = server::prepare_data_directory(dir.path());
    if (!paths) std::abort();
    auto loaded = server::load_app_state(*paths, [now = now] { return now->load(); });
    if (!loaded) std::abort();
    state = std::move(*loaded);
    state.telemetry->sampling_period = 20ms;
    // The CPU figure follows the clock, which makes the sums predictable: 36030 gives 10 + 30 =
    // 40, 36031 gives 41 and 36059 gives 69. The callback holds shared copies of the clock and the
    // switch instead of pointing into this object.
    state.telemetry->collect_snapshot = [now = now, failing = failing] {
      if (failing->load()) throw std::runtime_error("no snapshot");
      return json::Value(json::Object{{"sampled_at", now->load()},
                                      {"cpu_usage_percent", 10 + static_cast<double>(now->load() % 60)},
                                      {"used_memory_bytes", 4096}});
    };
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  // The task needs the running threads to notice the cancel, so it is awaited before they are
  // joined. The work guard must go before the joins, or io.run() would not return and the joins
  // would hang.
  ~Sampling() {
    state.shutdown.cancel();
    eventually([&] { return task.finished(); });
    work.reset();
    for (auto& thread : threads) thread.join();
  }

  void start() { task = server::start_resource_sampling(io.get_executor(), state); }
  fs::path file() const { return dir / "resource-history.json"; }
  // Returns a copy taken under the lock, so a test can look at it while the sampling task goes on
  // changing the original.
  resource_history::ResourceHistoryState history() const {
    std::lock_guard lock(state.telemetry->history.mutex);
    return state.telemetry->history.value;
  }
  // Moves the clock and waits for a tick that has seen it.
  void set_clock(std::uint64_t seconds) {
    now->store(seconds);
    ticked_at(seconds);
  }
  // Waits for the sample and not for the file. A save may still be under way when this returns,
  // which is why the tests wait for a new file separately.
  void ticked_at(std::uint64_t seconds) {
    if (failing->load()) {
      // Nothing recorded shows the tick: give the task a few periods.
      std::this_thread::sleep_for(200ms);
      return;
    }
    EXPECT_TRUE(eventually([&] { return history().last_sampled_at == seconds; })) << seconds;
  }

  platform::testing::TempDir dir;
  // 36030 is thirty seconds into the minute that starts at 36000, so a test can add samples to
  // that minute before 36060 completes it.
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(36030);
  std::shared_ptr<std::atomic<bool>> failing = std::make_shared<std::atomic<bool>>(false);
  // Declared before io, so it is destroyed after it: handlers still held by the io_context at its
  // destruction can refer to a live state.
  server::AppState state;
  asio::io_context io{2};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  platform::TaskHandle task;
};

// Builds a router over the state and runs one request to its end on the calling thread, so the API
// is tested without a listening server.
server::HttpResponse history_answer(const server::AppState& state) {
  server::Router router = server::build_router(state);
  return run_sync(router(make_request("GET", "/api/v1/hardware/history")));
}

// Samples at 36030, 36031 and 36059 give 40 + 41 + 69 = 150, a maximum of 69 and an average of 50.
// The figures hold only if a clock value counts once, however many 20 ms ticks see it.
TEST(ResourceTelemetry, FirstSaveAtTheFirstTickOfANewMinute) {
  Sampling sampling;
  sampling.start();
  sampling.ticked_at(36030);
  sampling.set_clock(36031);
  sampling.set_clock(36059);
  EXPECT_FALSE(fs::exists(sampling.file()));

  sampling.set_clock(36060);
  ASSERT_TRUE(eventually([&] { return fs::exists(sampling.file()); }));
  // The completed minute 36000 alone; the minute in progress is never written.
  EXPECT_EQ(platform::testing::read_file(sampling.file()),
            R"({"schema_version":1,"points":[{"at":36000,"metrics":{)"
            R"("cpu_percent":{"sum":150.0,"max":69.0,"samples":3,"first_at":36030,"last_at":36059},)"
            R"("system_memory_bytes":{"sum":12288.0,"max":4096.0,"samples":3,"first_at":36030,"last_at":36059}}}]})");

  // The API shows it, then the minute in progress last.
  const server::HttpResponse answer = history_answer(sampling.state);
  ASSERT_EQ(answer.status, 200);
  auto document = json::parse_value(answer.body);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->at("to"), 36060);
  EXPECT_EQ(document->at("error"), nullptr);
  const auto& points = document->at("points").as_array();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(json::write_compact(points[0].at("metrics").at("cpu_percent")),
            R"({"average":50.0,"maximum":69.0,"samples":3,"first_at":36030,"last_at":36059})");
  EXPECT_EQ(points[0].at("partial"), false);
  EXPECT_EQ(points[1].at("at"), 36060);
  EXPECT_EQ(points[1].at("partial"), true);

  // At most one write a minute.
  const std::string first = platform::testing::read_file(sampling.file());
  // 36070 still lies in the minute begun at 36060, so the tick adds a sample but completes nothing
  // to write.
  sampling.set_clock(36070);
  EXPECT_EQ(platform::testing::read_file(sampling.file()), first);
}

TEST(ResourceTelemetry, EmptyHistoryIsStillSavedWithoutSnapshots) {
  Sampling sampling;
  // Set before start(), so that not even the first tick gets a snapshot.
  sampling.failing->store(true);
  sampling.start();
  sampling.set_clock(36059);
  EXPECT_FALSE(fs::exists(sampling.file()));
  sampling.set_clock(36060);
  ASSERT_TRUE(eventually([&] { return fs::exists(sampling.file()); }));
  EXPECT_EQ(platform::testing::read_file(sampling.file()), R"({"schema_version":1,"points":[]})");
  // The tick opens a current minute even when its snapshot fails; that minute just holds no
  // metrics.
  EXPECT_FALSE(sampling.history().current->metrics.size());
}

// An unreadable file starts the server with the error and stays as it is
// until a save succeeds; a failed save sets the error again.
TEST(ResourceTelemetry, ErrorUntilASaveSucceeds) {
  Sampling sampling([](const fs::path& dir) {
    write_bytes(dir / "elsewhere.json", two_minutes);
    fs::create_symlink(dir / "elsewhere.json", dir / "resource-history.json");
  });
  EXPECT_EQ(sampling.history().error, "RESOURCE_HISTORY_UNAVAILABLE");
  auto document = json::parse_value(history_answer(sampling.state).body);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->at("error"), "RESOURCE_HISTORY_UNAVAILABLE");
  EXPECT_TRUE(document->at("points").as_array().empty());

  sampling.start();
  sampling.set_clock(36040);
  // 36040 is in the minute the sampling started in, so no save is due yet and the refused link has
  // to be still there.
  EXPECT_TRUE(fs::is_symlink(sampling.file()));
  sampling.set_clock(36060);
  ASSERT_TRUE(eventually([&] { return !sampling.history().error; }));
  EXPECT_FALSE(fs::is_symlink(sampling.file()));
  // Compares the first 41 characters, up to the minute's time. Nothing waited for a tick at 36030,
  // so the number of samples in that minute may vary.
  EXPECT_EQ(platform::testing::read_file(sampling.file()).substr(0, 41), R"({"schema_version":1,"points":[{"at":36000)");
  // The save put a regular file in the link's place instead of writing through it, so the link's
  // target keeps its bytes.
  EXPECT_EQ(platform::testing::read_file(sampling.dir / "elsewhere.json"), two_minutes);

  // A folder in the file's place makes the next save fail.
  fs::remove(sampling.file());
  fs::create_directory(sampling.file());
  // With something inside, the folder can be neither replaced by renaming a file onto it nor
  // removed by a plain remove.
  fs::create_directory(sampling.file() / "inside");
  sampling.set_clock(36120);
  EXPECT_TRUE(eventually([&] { return sampling.history().error == "RESOURCE_HISTORY_UNAVAILABLE"; }));
}

// The main body starts the sampling, and its end stops it.
TEST(ResourceTelemetry, MainBodyRunsTheSamplingUntilShutdown) {
  // start() is deliberately not called: a sample can appear here only if the main body starts the
  // sampling.
  Sampling sampling;
  {
    // The settings are copied, changed and put back as a whole under the lock. The free port keeps
    // the server from colliding with one already running.
    std::lock_guard lock(sampling.state.shared->mutex);
    Settings settings = *sampling.state.shared->value.settings;
    settings.port = free_port();
    sampling.state.shared->value.settings.replace(std::move(settings));
  }
  // On a strand: the server runs its main body on one thread.
  auto body = asio::co_spawn(asio::make_strand(sampling.io), server::serve_async_main(sampling.state), asio::use_future);
  sampling.ticked_at(36030);
  sampling.set_clock(36031);
  sampling.state.shutdown.cancel();
  ASSERT_EQ(body.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(body.get());
  // The clock moves on after the main body has ended, and 200 ms are ten sampling periods. A task
  // still alive would record 36032.
  sampling.now->store(36032);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sampling.history().last_sampled_at, 36031u);
}

}  // namespace
}  // namespace tavrin::testing
