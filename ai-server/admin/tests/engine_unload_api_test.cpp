/*
 * Tests the engine-unload route with a real child process in the engine slot. The fixture sets up
 * what a started engine leaves behind, the process and alias in the slot and the resident record
 * under its own mutex, and puts jobs straight into the shared list. A request goes either through
 * send, which returns the answer, or through spawn_unload, which leaves it on an io_context that
 * the test runs itself, so that state can be examined while the request waits for the slot.
 */
#include "ai-server/admin/engine_unload_api.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ai-server/admin/tests/admin_support.hpp"

namespace tavrin::testing {
namespace {

using namespace tavrin::server;
using namespace std::chrono_literals;
namespace asio = boost::asio;

class EngineUnload : public AdminRoutes {
 protected:
  // A process in the slot as a started engine leaves it, and its resident record.
  pid_t start_engine_process() {
    platform::LaunchOptions options;
    // The sleep outlasts the checks, yet ends by itself if a failing test never stops it.
    options.program = "/bin/sleep";
    options.arguments = {"30"};
    auto child = platform::launch_process(options);
    EXPECT_TRUE(child.has_value());
    // The pid is read before the move, since the handle belongs to the slot afterwards.
    const pid_t pid = child->pid();
    state.engine->engine.process = std::move(*child);
    state.engine->engine.model_alias = "m";
    std::lock_guard lock(state.engine->engine.status->mutex);
    state.engine->engine.status->value = json::Object{{"model", "m"}, {"engine", "e"}};
    return pid;
  }
  void add_job(JobStatus status) {
    std::lock_guard lock(state.shared->mutex);
    Job job;
    // The ids count up as j0, j1 and so on, unique as long as the list is only appended to or
    // cleared.
    job.metadata.id = "j" + std::to_string(state.shared->value.jobs.size());
    job.metadata.status = status;
    state.shared->value.jobs.push_back(std::move(job));
  }
  // Nothing runs until the test runs io. The body holds a field the expected answers show to be
  // ignored.
  std::future<HttpResponse> spawn_unload(asio::io_context& io, Auth auth = administrator()) {
    HttpRequest request = make_request("POST", "/api/v1/engine/unload");
    request.auth = std::move(auth);
    request.body = "{\"ignored\":true}";
    return asio::co_spawn(io, dispatch(state, std::move(request)), asio::use_future);
  }
  // Signal 0 delivers nothing and only asks whether the pid exists. An unreaped child still
  // exists, so true also means that it was reaped.
  static bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0; }
};

TEST_F(EngineUnload, StopsTheEngineAndEmptiesTheSlot) {
  const pid_t pid = start_engine_process();
  add_job(JobStatus::queued);  // queued work does not hold the engine
  add_job(JobStatus::completed);
  const HttpResponse answer = send("POST", "/api/v1/engine/unload", "{}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"unloaded":true})");
  EXPECT_FALSE(state.engine->engine.process.has_value());
  EXPECT_FALSE(state.engine->engine.model_alias.has_value());
  EXPECT_TRUE(engine_status(state.engine->engine).is_null());
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(body_of(send("GET", "/api/v1/status")).at("resident").is_null());

  // Nothing left to stop is still a success.
  EXPECT_EQ(send("POST", "/api/v1/engine/unload").body, R"({"unloaded":true})");
}

TEST_F(EngineUnload, AJobOnTheEngineKeepsItRunning) {
  for (JobStatus status : {JobStatus::loading, JobStatus::running}) {
    {
      std::lock_guard lock(state.shared->mutex);
      // Without this, the loading job of the first round would still be there to refuse the
      // second.
      state.shared->value.jobs.clear();
    }
    const pid_t pid = start_engine_process();
    add_job(status);
    const HttpResponse busy = send("POST", "/api/v1/engine/unload");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(error_code(busy), "ENGINE_BUSY");
    EXPECT_FALSE(process_gone(pid));
    EXPECT_FALSE(engine_status(state.engine->engine).is_null());
  }
}

TEST_F(EngineUnload, WaitsForTheSlotThenStopsTheEngineItHolds) {
  const pid_t pid = start_engine_process();
  auto held = state.engine->mutex->try_lock();
  ASSERT_TRUE(held);
  asio::io_context io;
  auto first = spawn_unload(io);
  auto second = spawn_unload(io);
  io.run_for(200ms);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(process_gone(pid));
  held->release();
  // A context that has stopped returns from run at once, so restart comes first; run then ends
  // when both requests are done.
  io.restart();
  io.run();
  EXPECT_EQ(first.get().body, R"({"unloaded":true})");
  // Whichever request gets the slot last finds it empty and still succeeds.
  EXPECT_EQ(second.get().body, R"({"unloaded":true})");
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace tavrin::testing
