// The stop of the engine and what its output readers hand to the log parser.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "ai-core/tokens.hpp"
#include "ai-platform/process_launcher.hpp"
#include "ai-server/engine/engine_stop.hpp"
#include "ai-server/engine/tests/engine_fixture.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stop with nothing started is a success and not an error: the status stays a JSON null and the
// identity key stays empty.
TEST(EngineStop, WithoutAnEngineSucceedsAndLeavesTheSlotEmpty) {
  EngineFixture fixture;
  ASSERT_TRUE(fixture.stop());
  EXPECT_TRUE(fixture.state.engine->engine.status->value.is_null());
  EXPECT_TRUE(fixture.state.engine->engine.identity_key.empty());
}

TEST(EngineStop, EndsTheProcessAndItsReadersWhateverItsExitStatus) {
  EngineFixture fixture;
  fixture.write_scenario(R"({"sigterm_status": 7})");
  ASSERT_TRUE(fixture.start(fixture.target(fixture.profile())));
  auto& engine = fixture.state.engine->engine;
  // The pid is kept as a plain number, because the stop lets go of the process object and it could
  // not be asked afterwards.
  const pid_t pid = engine.process->pid();
  ASSERT_EQ(engine.output_readers.size(), 2u);
  // The handles are copied before the stop, so the check below does not depend on what the stop
  // does to the engine's own list.
  const std::vector<platform::TaskHandle> readers = engine.output_readers;
  ASSERT_TRUE(fixture.stop());
  EXPECT_FALSE(process_alive(pid));
  for (const auto& reader : readers) EXPECT_TRUE(reader.finished());
  // The next start with the same target is a new process.
  ASSERT_TRUE(fixture.start(fixture.target(fixture.profile())));
  // One start from before the stop and one from after it. Had the second call found the old engine
  // still in its slot, the count would have stayed at 1.
  EXPECT_EQ(fixture.starts().size(), 2u);
}

// Tells whether the engine has ended, without waiting for it. A failed look and a process still
// running both give false, so the polling loop below just tries again.
boost::asio::awaitable<bool> exited(server::RunningEngine& engine) {
  auto status = engine.process->try_wait();
  co_return status && *status;
}

TEST(EngineStop, EngineThatExitedByItselfStopsCleanly) {
  EngineFixture fixture;
  fixture.write_scenario(R"({"exit_trigger": "exit-now", "exit_trigger_status": 3})");
  auto started = fixture.start(fixture.target(fixture.profile()));
  ASSERT_TRUE(started) << api_error_text(started.error());
  const pid_t pid = fixture.state.engine->engine.process->pid();
  // The temporary stream creates an empty file and closes it at once. Its name is the scenario's
  // exit_trigger, which makes the engine exit with status 3 before any stop is asked for.
  std::ofstream(fixture.engine_dir / "runtime" / "exit-now");
  // Waits at most 1000 rounds of 10 ms, about ten seconds, so that the stop meets a process that
  // has already ended.
  for (int i = 0; i < 1000 && !fixture.run(exited(fixture.state.engine->engine)); ++i) std::this_thread::sleep_for(10ms);
  auto stopped = fixture.stop();
  EXPECT_TRUE(stopped) << api_error_text(stopped.error());
  EXPECT_FALSE(process_alive(pid));
}

// A server out of descriptors still ends its engine: the exit is looked for
// without one, and the stop is no storage failure.
TEST(EngineStop, AStopWithNoDescriptorFreeEndsTheEngine) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
  EngineFixture fixture;
  ASSERT_TRUE(fixture.start(fixture.target(fixture.profile())));
  const pid_t pid = fixture.state.engine->engine.process->pid();
  // Declared outside the block so that only the stop runs while the descriptors are taken; the
  // checks come after they are given back.
  Result<void> stopped;
  {
    const platform::testing::AllDescriptorsTaken taken;
    stopped = fixture.stop();
  }
  EXPECT_TRUE(stopped) << api_error_text(stopped.error());
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(fixture.state.engine->engine.process);
}

// What the engine writes reaches the parser line by line: colour codes
// removed, CR and LF both ending lines, over-long lines cut, broken bytes
// replaced.
TEST(EngineOutput, LinesReachTheLogState) {
  EngineFixture fixture;
  fixture.engine_offer.backend = "cuda";
  fixture.engine_offer.artifacts = {artifact_of(fixture.engine_dir, "runtime/llama-server")};
  {
    std::lock_guard lock(fixture.state.shared->mutex);
    fixture.state.shared->value.installed = {fixture.engine_offer, fixture.model_offer};
  }
  // The bytes FF and FE are not valid UTF-8 and cannot stand in the scenario's JSON text, so this
  // line travels as base64.
  const std::string broken = base64_encode("\xFF\xFE llama_kv_cache: CUDA0 KV buffer size = 2.00 MiB");
  // One case a line: colour codes, a CR between two messages, broken bytes, then 49 characters
  // repeated 2000 times, about 98,000 in one line. The RS line follows directly to show that
  // reading recovers.
  fixture.write_scenario(R"({"default_log_lines": false, "log_lines": [)"
                         R"("\u001b[1;32mllama_model_load_from_file_impl: using device CUDA0 (GPU) (0000:01:00.0)\u001b[0m",)"
                         R"("load_tensors: CUDA0 model buffer size = 1.00 MiB\rload_tensors: CUDA0 compute buffer size = 3.00 MiB",)"
                         R"({"base64": ")" + broken + R"("},)"
                         R"({"text": "load_tensors: CUDA0 output buffer size = 9.00 MiB", "repeat": 2000},)"
                         R"("load_tensors: CUDA0 RS buffer size = 4.00 MiB",)"
                         R"("load_tensors: offloaded 5/33 layers to GPU"]})");
  Profile profile = fixture.profile("cuda");
  profile.gpu_layers = 5;
  profile.device = "CUDA0";
  ASSERT_TRUE(fixture.start(fixture.target(profile)));
  // The log is a reference into the guarded value, so the lock is held until the last expectation.
  std::lock_guard lock(fixture.state.engine->engine.log_state->mutex);
  const EngineLogState& log = fixture.state.engine->engine.log_state->value;
  EXPECT_EQ(log.devices, std::vector<std::string>{"CUDA0"});
  const std::uint64_t mib = 1'048'576;
  // The parser files sizes under its own names: "model" in the log becomes "weights", "KV" becomes
  // "kv" and "RS" becomes "recurrent". 1.00 MiB is 1,048,576 bytes.
  EXPECT_EQ(log.buffer_bytes.at({"CUDA0", "weights"}), 1 * mib);
  EXPECT_EQ(log.buffer_bytes.at({"CUDA0", "compute"}), 3 * mib);
  EXPECT_EQ(log.buffer_bytes.at({"CUDA0", "kv"}), 2 * mib);
  // An over-long line reads as nothing and does not swallow the line after it.
  EXPECT_EQ(log.buffer_bytes.count({"CUDA0", "output"}), 0u);
  EXPECT_EQ(log.buffer_bytes.at({"CUDA0", "recurrent"}), 4 * mib);
  // From "5/33" the number before the slash is taken.
  EXPECT_EQ(log.offloaded_layers, 5u);
}

TEST(EngineStop, AHolderKilledOutrightLeavesNoEngine) {
  EngineFixture fixture;
  // The listing sleeps for two minutes, far longer than the ten seconds waited below, so the
  // engine cannot pass the test by finishing on its own.
  fixture.write_scenario(R"({"listing": {"sleep_ms": 120000}})");
  auto holder = platform::launch_process({.program = platform::testing::test_child_program(),
                                          .arguments = {"launch", (fixture.engine_dir / "runtime/llama-server").string(),
                                                        "--list-devices"},
                                          .capture_stdout = true});
  ASSERT_TRUE(holder);
  // The holder prints the engine's pid as its first line. Reading byte by byte stops right at the
  // newline, and also at the end of the pipe.
  std::string line;
  char c = 0;
  while (::read(holder->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
  const pid_t engine = static_cast<pid_t>(std::stol(line));
  ASSERT_TRUE(process_alive(engine));
  ::kill(holder->pid(), SIGKILL);
  // SIGKILL cannot be caught, so the holder had no chance to clean up; the engine has to go
  // without its help.
  for (int i = 0; i < 1000 && process_alive(engine); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_alive(engine));
}

}  // namespace
}  // namespace tavrin::testing
