/*
 * Runs the job worker on its own thread against an engine fixture and gives tests blocking calls
 * to submit, await and cancel jobs and to look at the engine. The job table is reached under the
 * shared mutex, the engine under its slot's own lock by coroutines run to their end. Jobs are
 * worked on only between start and stop.
 */
#include "ai-server/jobs/tests/worker_fixture.hpp"

#include <gtest/gtest.h>

#include "ai-server/engine/engine_liveness.hpp"
#include "ai-server/engine/engine_stop.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/jobs/job_submission.hpp"

namespace tavrin::testing {

using namespace std::chrono_literals;

Worker::Worker(const std::function<void(Settings&)>& edit, server::JobWorkerTimes times, EngineKind kind,
               std::string_view real_model)
    : fixture(kind, real_model), times_(times) {
  if (edit) change_settings(edit);
}

// The thread uses the fixture, and destroying a joinable std::thread would terminate the program,
// so it is joined first.
Worker::~Worker() { stop(); }

void Worker::change_settings(const std::function<void(Settings&)>& edit) {
  Settings settings = *fixture.state.settings_snapshot();
  // The edit works on a copy before the mutex is taken.
  edit(settings);
  std::lock_guard lock(fixture.state.shared->mutex);
  fixture.state.shared->value.settings.replace(settings);
}

void Worker::start() {
  thread_ = std::thread([this] { fixture.run(server::run_job_worker(fixture.state, times_)); });
}

void Worker::stop() {
  // Cancelling comes first because the join waits for the worker's coroutine to return. The
  // joinable test lets stop run twice, or without start.
  fixture.state.shutdown.cancel();
  if (thread_.joinable()) thread_.join();
}

Result<json::Value> Worker::try_submit(std::string_view request_text) {
  Submission submission;
  submission.request = *json::parse_value(request_text);
  const server::HttpRequest headers = make_request("POST", "/v1/chat/completions");
  return fixture.run(
      server::submit_job(fixture.state, headers, Auth{.subject = "ip:local", .local_peer = true}, submission));
}

std::string Worker::submit(std::string_view request_text) {
  auto acceptance = try_submit(request_text);
  EXPECT_TRUE(acceptance) << (acceptance ? "" : acceptance.error().code);
  // A refused submission records a test failure and yields an empty id.
  return acceptance ? std::string(acceptance->at("id").as_string()) : std::string();
}

Job Worker::wait_for(const std::string& id, const std::function<bool(const Job&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (true) {
    {
      std::lock_guard lock(fixture.state.shared->mutex);
      const Job* job = find_job(fixture.state.shared->value.jobs, id);
      // The predicate runs with the mutex held, so it must not take that mutex itself. Returning a
      // copy keeps the result valid while the worker goes on changing the table.
      if (job && done(*job)) return *job;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "job " << id << " never reached the awaited state";
        return job ? *job : Job{};
      }
    }
    // Sleeps outside the lock's scope, so the worker can change the job between looks.
    std::this_thread::sleep_for(10ms);
  }
}

Job Worker::wait_finished(const std::string& id) {
  return wait_for(id, [](const Job& job) { return !job_is_active(job.metadata.status); });
}

bool Worker::engine_running() { return engine_pid() != 0; }

pid_t Worker::engine_pid() {
  return fixture.run([this]() -> boost::asio::awaitable<pid_t> {
    auto slot = co_await fixture.state.engine->mutex->lock();
    const auto& process = fixture.state.engine->engine.process;
    co_return process ? process->pid() : 0;
  }());
}

void Worker::stop_engine() {
  fixture.run([this]() -> boost::asio::awaitable<void> {
    auto slot = co_await fixture.state.engine->mutex->lock();
    auto stopped = co_await server::stop_engine(fixture.state.engine->engine);
    EXPECT_TRUE(stopped);
  }());
}

std::optional<EngineLoad> Worker::engine_load() {
  return fixture.run([this]() -> boost::asio::awaitable<std::optional<EngineLoad>> {
    auto slot = co_await fixture.state.engine->mutex->lock();
    if (!fixture.state.engine->engine.process) co_return std::nullopt;
    co_return co_await server::ask_engine_load(fixture.state.engine->engine, 30s);
  }());
}

void Worker::cancel(const std::string& id) {
  std::lock_guard lock(fixture.state.shared->mutex);
  // Only raises the flag and leaves the status alone; the id must be in the table.
  find_job(fixture.state.shared->value.jobs, id)->cancel_requested = true;
}

}  // namespace tavrin::testing
