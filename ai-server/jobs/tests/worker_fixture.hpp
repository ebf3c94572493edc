#pragma once
// An engine installed (the stand-in or the real one), the job worker running
// on the fixture's runtime with short idle waits, jobs submitted as a local
// caller submits them, and the settings each test gives.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ai-core/engine/engine_metrics.hpp"
#include "ai-server/engine/tests/engine_fixture.hpp"
#include "ai-server/jobs/job_worker.hpp"

namespace tavrin::testing {

class Worker {
 public:
  explicit Worker(const std::function<void(Settings&)>& edit = {},
                  server::JobWorkerTimes times = {std::chrono::milliseconds(50), std::chrono::milliseconds(25)},
                  EngineKind kind = EngineKind::standin, std::string_view real_model = "tiny-eos.gguf");
  ~Worker();
  // Taken by the next job that starts. A time limit meant to pass only where
  // the test says so is long: on a loaded machine the engine's start counts.
  void change_settings(const std::function<void(Settings&)>& edit);

  void start();
  void stop();

  Result<json::Value> try_submit(std::string_view request_text);
  std::string submit(std::string_view request_text);

  // Waits (generously) until the job satisfies `done`; its copy then.
  Job wait_for(const std::string& id, const std::function<bool(const Job&)>& done);
  Job wait_finished(const std::string& id);

  // Under the slot's lock: whether an engine process runs; its id, 0 when none.
  bool engine_running();
  pid_t engine_pid();
  // Under the slot's lock: no engine runs after this.
  void stop_engine();
  // The running engine's metrics, asked directly once the slot is free.
  std::optional<EngineLoad> engine_load();

  void cancel(const std::string& id);

  EngineFixture fixture;

 private:
  server::JobWorkerTimes times_;
  std::thread thread_;
};

}  // namespace tavrin::testing
