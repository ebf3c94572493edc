// Start, reuse, stop and backend choice of the engine, against the stand-in
// engine started as a real process and probed over loopback HTTP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-platform/cpu_allowance.hpp"
#include "ai-server/engine/backend_selection.hpp"
#include "ai-server/engine/engine_stop.hpp"
#include "ai-server/engine/start_failures.hpp"
#include "ai-server/engine/tests/engine_fixture.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What an engine whose runtime lacks a library prints before it exits.
constexpr std::string_view missing_library = "error: libfoo.so.1: cannot open shared object file";

std::vector<std::string> arguments_of(const json::Value& start) {
  std::vector<std::string> arguments;
  for (const json::Value& argument : start.at("argv").as_array()) arguments.emplace_back(argument.as_string());
  arguments.erase(arguments.begin());  // the program
  return arguments;
}

// Returns the first match, and an empty string if the option is absent or stands last without a
// value; a caller that compares the result then fails on the empty string instead of reading past
// the end.
std::string argument_after(const std::vector<std::string>& arguments, std::string_view option) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
    if (arguments[i] == option) return arguments[i + 1];
  return {};
}

// The fixed first 29 arguments, with the values the start chose; a profile
// without threads runs on the CPUs this process may use.
std::vector<std::string> fixed_arguments(const EngineFixture& fixture, const std::vector<std::string>& seen,
                                         std::string_view context, std::string_view gpu_layers,
                                         std::uint32_t threads = 0) {
  if (threads == 0) threads = platform::usable_cpu_count();
  // The port and the key file are chosen by the start, so their values are taken from `seen` and
  // agree with themselves; for these two the comparison checks only that the option is present in
  // its place. Order matters, since the lists are compared element by element.
  return {"--model",       fs::canonical(fixture.model_dir / "model.gguf").string(),
          "--alias",       "m1",
          "--host",        "127.0.0.1",
          "--port",        argument_after(seen, "--port"),
          "--api-key-file", argument_after(seen, "--api-key-file"),
          "--parallel",    "1",
          "--ctx-size",    std::string(context),
          "--n-gpu-layers", std::string(gpu_layers),
          "--batch-size",  "512",
          "--jinja",       "--no-webui",
          "--no-context-shift",
          "--log-colors",  "off",
          "--log-verbosity", "4",
          "--metrics",     "--slots",
          "--threads",     std::to_string(threads)};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An engine package that carries both GPU runtimes.
void make_gpu_engine(EngineFixture& fixture) {
  for (const char* library : {"runtime/libggml-cuda.so", "runtime/libggml-vulkan.so"}) {
    std::ofstream(fixture.engine_dir / library) << "runtime";
    fixture.engine_offer.artifacts.push_back(artifact_of(fixture.engine_dir, library));
  }
  fixture.engine_offer.distribution = std::string(engine_distribution);
  fixture.engine_offer.backend.reset();
}

TEST(EngineStart, CommandLineOfEachProfile) {
  struct Case {
    std::string name;
    std::string backend;
    std::uint32_t threads = 0;
    bool projector = false;
    bool chat_template = false;
    std::vector<std::string> tail;  // after the fixed 29, with {mmproj} and {template} for the paths
    std::string gpu_layers = "0";
  };
  // On the cpu backend the device is none, the layers are 0 and a projector also gets
  // --no-mmproj-offload. With auto and no GPU settings neither a device nor that option is given,
  // and the layers argument is the word auto.
  const Case cases[] = {
      {"cpu", "cpu", 0, false, false, {"--device", "none"}},
      {"threads", "cpu", 8, false, false, {"--device", "none"}},
      {"projector_on_cpu", "cpu", 0, true, false, {"--device", "none", "--mmproj", "{mmproj}", "--no-mmproj-offload"}},
      {"chat_template", "cpu", 0, false, true, {"--device", "none", "--chat-template-file", "{template}"}},
      {"auto_without_gpu_settings", "auto", 0, true, false, {"--mmproj", "{mmproj}"}, "auto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fixture;
    if (c.backend == "auto") make_gpu_engine(fixture);
    if (c.projector) {
      std::ofstream(fixture.model_dir / "mmproj.gguf") << "projector";
      fixture.model_offer.projector = "mmproj.gguf";
      fixture.model_offer.artifacts.push_back(artifact_of(fixture.model_dir, "mmproj.gguf"));
    }
    if (c.chat_template) {
      std::ofstream(fixture.model_dir / "template.jinja") << "{{ messages }}";
      fixture.model_offer.chat_template = "template.jinja";
      fixture.model_offer.artifacts.push_back(artifact_of(fixture.model_dir, "template.jinja"));
    }
    Profile profile = fixture.profile(c.backend);
    profile.threads = c.threads;
    ASSERT_TRUE(fixture.start(fixture.target(profile)));
    const auto starts = fixture.starts();
    ASSERT_EQ(starts.size(), 1u);
    const auto seen = arguments_of(starts[0]);
    std::vector<std::string> tail = c.tail;
    // The fixture's paths are not known when the table is written, so the placeholders are
    // replaced here, in the canonical form the engine is given.
    for (std::string& argument : tail) {
      if (argument == "{mmproj}") argument = fs::canonical(fixture.model_dir / "mmproj.gguf").string();
      if (argument == "{template}") argument = fs::canonical(fixture.model_dir / "template.jinja").string();
    }
    EXPECT_EQ(seen, concat(fixed_arguments(fixture, seen, "8192", c.gpu_layers, c.threads), tail));
  }
}

TEST(EngineStart, KeyOnlyInAProtectedFileEnvironmentAllowListedFolderOfItsOwn) {
  EngineFixture fixture;
  ::setenv("TAVRIN_TEST_SECRET", "must-not-pass", 1);
  // The variable is set in this process around the start alone; the check of the names below would
  // find it if the engine inherited the whole environment.
  ASSERT_TRUE(fixture.start(fixture.target(fixture.profile())));
  ::unsetenv("TAVRIN_TEST_SECRET");
  const auto start = fixture.starts().at(0);
  const auto seen = arguments_of(start);

  const fs::path key_file = argument_after(seen, "--api-key-file");
  // A reference to the slot's own engine, not a copy: stop() below changes the same object, which
  // is how the later checks see its fields cleared. The key is copied before that for the same
  // reason.
  const auto& engine = fixture.state.engine->engine;
  std::ifstream key_in(key_file);
  std::string key((std::istreambuf_iterator<char>(key_in)), {});
  EXPECT_EQ(key, engine.api_key);
  EXPECT_EQ(engine.api_key.size(), 43u);
  // The file may be read and written by its owner alone, and the folder is closed to others as
  // well. The mask perms::all drops special bits such as the sticky bit before the comparison.
  EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(key_file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  // The key goes by file because a command line can be seen in the system's process list; a key
  // inside one of the arguments fails here.
  for (const std::string& argument : seen) EXPECT_EQ(argument.find(engine.api_key), std::string::npos);

  for (const json::Value& entry : start.at("environment").as_array()) {
    const std::string_view text = entry.as_string();
    const std::string_view name = text.substr(0, text.find('='));
    EXPECT_TRUE(name == "PATH" || name == "TEMP" || name == "TMP" || name == "LD_LIBRARY_PATH" ||
                name == "CUDA_VISIBLE_DEVICES" || name == "GGML_VK_VISIBLE_DEVICES")
        << text;
  }
  EXPECT_EQ(fs::path(std::string(start.at("cwd").as_string())), fs::canonical(fixture.engine_dir / "runtime"));

  // Every request carried the key; the status document is the ready engine's.
  for (const json::Value& request : fixture.requests("/health")) EXPECT_EQ(request.at("authorization_valid"), true);
  EXPECT_EQ(json::write_compact(server::engine_status(engine)),
            R"({"model":"m1","engine":"standin","profile_revision":1,"context":8192,"backend":"cpu",)"
            R"("configured_backend":"cpu","device":null,"configured_device":null})");

  // The file stays, for the next engine to take its key in place, and holds no engine's key.
  const std::string stopped_key = engine.api_key;
  ASSERT_TRUE(fixture.stop());
  std::ifstream after(key_file);
  const std::string left((std::istreambuf_iterator<char>(after)), {});
  EXPECT_EQ(left.size(), 43u);
  EXPECT_NE(left, stopped_key);
  EXPECT_TRUE(engine.status->value.is_null());
  EXPECT_TRUE(engine.identity_key.empty());
  EXPECT_TRUE(engine.output_readers.empty());
  EXPECT_FALSE(engine.model_alias || engine.observed_backend || engine.last_used_at);
}

// The number of recorded starts tells reuse from restart: 1 after two equal starts, 2 after the
// process was killed, 3 after the profile's revision moved to 2 although nothing else in it was
// changed.
TEST(EngineStart, ReusesALiveEngineAndStartsAnewAfterItDiedOrTheProfileMoved) {
  EngineFixture fixture;
  fixture.write_scenario(R"({"loading_answers": 1})");
  const auto target = fixture.target(fixture.profile());
  ASSERT_TRUE(fixture.start(target));
  // It answered 503 while loading and was asked again.
  EXPECT_GE(fixture.requests("/health").size(), 2u);
  ASSERT_TRUE(fixture.start(target));
  EXPECT_EQ(fixture.starts().size(), 1u);

  const pid_t first = fixture.state.engine->engine.process->pid();
  ::kill(first, SIGKILL);
  // Waits up to 500 times 10 ms, 5 seconds, for the process to be gone, since kill only sends the
  // signal and the next start could still find the old engine alive.
  for (int i = 0; i < 500 && process_alive(first); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fixture.start(target));
  EXPECT_EQ(fixture.starts().size(), 2u);

  Profile saved_again = fixture.profile();
  saved_again.revision = 2;
  ASSERT_TRUE(fixture.start(fixture.target(saved_again)));
  EXPECT_EQ(fixture.starts().size(), 3u);
  EXPECT_EQ(fixture.state.engine->engine.status->value.at("profile_revision"), 2);
}

TEST(EngineStart, FailuresLeaveNoEngine) {
  struct Case {
    std::string name;
    std::string scenario;
    std::string code;
    std::chrono::milliseconds start_limit;
  };
  // The limits leave a slow machine time to start the stand-in.
  const Case cases[] = {
      {"exits_at_start", R"({"exit_at_start_status": 3, "log_lines": [")" + std::string(missing_library) + R"("]})",
       "ENGINE_START_FAILED", 60s},
      {"never_ready", R"({"never_ready": true})", "ENGINE_START_TIMEOUT", 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fixture;
    // The check further down reads server.jsonl, so diagnostic logging is set on before the start.
    Settings logging = fixture.state.settings();
    logging.diagnostic_logs = true;
    fixture.state.shared->value.settings.replace(logging);
    fixture.state.engine->times.start_limit = c.start_limit;
    fixture.write_scenario(c.scenario);
    auto started = fixture.start(fixture.target(fixture.profile()));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), (ApiError{c.code, 503}));
    const auto& engine = fixture.state.engine->engine;
    // After either failure the slot has to hold nothing a later start could take for an engine: no
    // process, no identity key to match and a null status.
    EXPECT_FALSE(engine.process);
    EXPECT_TRUE(engine.identity_key.empty());
    EXPECT_TRUE(engine.status->value.is_null());
    const auto starts = fixture.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_FALSE(process_alive(static_cast<pid_t>(starts[0].at("pid").to_number<std::int64_t>())));
    // The diagnostic log says how an engine that exited ended, and its last lines why.
    std::ifstream log(fixture.state.data_dir() / "diagnostics" / "server.jsonl");
    std::vector<std::string> exits;
    for (std::string line; std::getline(log, line);) {
      const json::Value event = json::parse_value(line).value();
      if (event.at("event") != "engine_exited") continue;
      exits.emplace_back(event.at("code").as_string());
      EXPECT_TRUE(event.at("output").as_string().ends_with("\n" + std::string(missing_library))) << line;
    }
    // An exit with status 3 is logged once, as EXIT_STATUS_3. An engine that was stopped after the
    // timeout leaves no engine_exited event.
    EXPECT_EQ(exits, c.code == "ENGINE_START_FAILED" ? std::vector<std::string>{"EXIT_STATUS_3"} : std::vector<std::string>{});
  }
}

// A start the engine failed is not made again for the same model, engine
// and profile while its hold lasts: the retry fails at once with the same
// error. Another profile tries at once; so does the same one once the hold
// has passed, and a calibration's trials are never held back.
TEST(EngineStart, AFailedStartHoldsBackTheSameStart) {
  EngineFixture fixture;
  server::EngineSlot& slot = *fixture.state.engine;
  // Long enough that the hold does not run out during the test; the step that lets it pass sets
  // the time by hand.
  slot.times.start_failure_hold = 600s;
  fixture.write_scenario(R"({"exit_at_start_status": 1, "log_lines": [")" + std::string(missing_library) + R"("]})");
  const InferenceTarget target = fixture.target(fixture.profile());
  const ApiError failed{"ENGINE_START_FAILED", 503};
  EXPECT_EQ(fixture.start(target).error(), failed);
  EXPECT_EQ(fixture.start(target).error(), failed);
  EXPECT_EQ(fixture.starts().size(), 1u);
  const auto held = server::last_start_failure(slot, "m1");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->error, failed);
  EXPECT_TRUE(held->output.ends_with(missing_library)) << held->output;

  Profile saved_again = fixture.profile();
  saved_again.revision = 2;
  EXPECT_EQ(fixture.start(fixture.target(saved_again)).error(), failed);
  EXPECT_EQ(fixture.starts().size(), 2u);

  // Revision 2 has just failed, so without this flag the same start would be held back and the
  // count would stay at 2. The flag is cleared again so that the last start is judged by the hold
  // alone.
  slot.engine.calibration_active = true;
  EXPECT_EQ(fixture.start(fixture.target(saved_again)).error(), failed);
  EXPECT_EQ(fixture.starts().size(), 3u);
  slot.engine.calibration_active = false;

  {
    // The hold passes.
    std::lock_guard lock(slot.start_failures.mutex);
    // The entry is replaced by a changed copy and not edited in place, so whoever still holds the
    // old pointer keeps an unchanged record. A held_until of now means the hold is over when the
    // next start asks. The block releases the mutex before that start.
    auto passed = std::make_shared<EngineStartFailure>(*slot.start_failures.value.at("m1"));
    passed->held_until = std::chrono::steady_clock::now();
    slot.start_failures.value.at("m1") = std::move(passed);
  }
  fixture.write_scenario("{}");
  EXPECT_TRUE(fixture.start(fixture.target(saved_again)));
  EXPECT_EQ(fixture.starts().size(), 4u);
  EXPECT_FALSE(server::last_start_failure(slot, "m1")) << "a start that succeeds forgets the failure";
}

TEST(EngineStart, ShutdownWhileWaitingStopsTheEngine) {
  EngineFixture fixture;
  fixture.write_scenario(R"({"never_ready": true})");
  // Waits for the first health request, for about 10 seconds at most, so that the cancel lands
  // while the start is polling an engine that does not get ready. A separate thread is needed
  // because fixture.start blocks this one until the start ends.
  std::thread stopper([&] {
    for (int i = 0; i < 1000 && fixture.requests("/health").empty(); ++i) std::this_thread::sleep_for(10ms);
    fixture.state.shutdown.cancel();
  });
  auto started = fixture.start(fixture.target(fixture.profile()));
  stopper.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), (ApiError{"SERVER_STOPPING", 503}));
  EXPECT_FALSE(fixture.state.engine->engine.process);
}

TEST(EngineStart, NothingIsSentToAPortHeldByAnotherProcess) {
  EngineFixture fixture;
  // The engine cannot get ready while another process holds its port, so the whole limit is waited
  // out; 1.5 seconds keeps that short.
  fixture.state.engine->times.start_limit = 1500ms;
  fixture.write_scenario(R"({"port_thief": true})");
  auto started = fixture.start(fixture.target(fixture.profile()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().code, "ENGINE_START_TIMEOUT");
  // The thief came up and listened, yet heard nothing: no key, no prompt.
  std::size_t thief_requests = 0;
  bool thief_started = false;
  for (const json::Value& line : fixture.records("standin-thief-record.jsonl")) {
    thief_started |= line.at("record") == "start";
    thief_requests += line.at("record") == "request";
  }
  // Needed for the zero below to mean something: a thief that did not run would have received no
  // request either.
  EXPECT_TRUE(thief_started);
  EXPECT_EQ(thief_requests, 0u);
}

// A packaged engine whose program is a launcher: it starts the real server as
// its child and waits for it, without exec. The listener is in its group.
TEST(EngineStart, ALauncherThatDoesNotExecIsReadyOnceItsChildListens) {
  EngineFixture fixture;
  fixture.state.engine->times.start_limit = 10s;
  const fs::path runtime = fixture.engine_dir / "runtime";
  fs::rename(runtime / "llama-server", runtime / "standin");
  std::ofstream(runtime / "llama-server") << "#!/bin/sh\n\"${0%/*}/standin\" \"$@\"\nexit $?\n";
  fs::permissions(runtime / "llama-server", fs::perms::owner_all);
  // The package's files have changed, so its artifacts are described anew once both are in place,
  // and the installed list is then set to the same offer.
  fixture.engine_offer.artifacts = {artifact_of(fixture.engine_dir, "runtime/llama-server"),
                                    artifact_of(fixture.engine_dir, "runtime/standin")};
  {
    std::lock_guard lock(fixture.state.shared->mutex);
    fixture.state.shared->value.installed = {fixture.engine_offer, fixture.model_offer};
  }
  auto started = fixture.start(fixture.target(fixture.profile()));
  ASSERT_TRUE(started) << started.error().code;
  const auto starts = fixture.starts();
  ASSERT_EQ(starts.size(), 1u);
  const auto server = static_cast<pid_t>(starts[0].at("pid").to_number<std::int64_t>());
  EXPECT_NE(server, fixture.state.engine->engine.process->pid()) << "the launcher did not exec";
  EXPECT_FALSE(fixture.requests("/health").empty());
  ASSERT_TRUE(fixture.stop());
  for (int i = 0; i < 500 && process_alive(server); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_alive(server)) << "the stop reaches the launcher's child";
}

TEST(EngineStart, ChangedFileRefusedBeforeAnyStart) {
  EngineFixture fixture;
  {
    // Opening with in and out together keeps the file's content, where out alone would empty it.
    // Only the byte at offset 3 changes, so the file is still there under its name and the check
    // has to look at its content.
    std::fstream weights(fixture.model_dir / "model.gguf", std::ios::in | std::ios::out | std::ios::binary);
    weights.seekp(3);
    weights.put('X');
  }
  auto started = fixture.start(fixture.target(fixture.profile()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), (ApiError{"INTEGRITY_FAILED", 400}));
  EXPECT_TRUE(fixture.starts().empty());
}

TEST(BackendSelection, AutoFallsBackInOrderAndKeepsTheAskedConfiguration) {
  EngineFixture fixture;
  make_gpu_engine(fixture);
  // Both GPUs run out of memory at any offload; only the CPU start lives.
  fixture.write_scenario(R"({"devices": [{"name": "Vulkan0", "bus_id": "0000:02:00.0"}, {"name": "CUDA0"}],)"
                         R"( "oom_above_layers": 0})");
  Profile profile = fixture.profile("auto");
  // The first setting goes to CUDA and is passed as 20 layers; the second goes to Vulkan, where
  // "maximum" becomes 999 and the 0 beside it is not used as a count. The scenario lists the
  // Vulkan device first, yet CUDA is tried first, so the order does not come from the listing.
  profile.gpu_settings = GpuSettings{{"custom", 20}, {"maximum", 0}};
  ASSERT_TRUE(fixture.start(fixture.target(profile)));

  std::vector<std::pair<std::string, std::string>> tried;  // (device, gpu layers)
  for (const json::Value& start : fixture.starts()) {
    const auto seen = arguments_of(start);
    // Listing the devices is a run of the same program and appears among the starts; it is left
    // out because it is no attempt to load the model.
    if (seen.size() == 1 && seen[0] == "--list-devices") continue;
    tried.emplace_back(argument_after(seen, "--device"), argument_after(seen, "--n-gpu-layers"));
  }
  EXPECT_EQ(tried, (std::vector<std::pair<std::string, std::string>>{{"CUDA0", "20"}, {"Vulkan0", "999"}, {"none", "0"}}));
  const auto& engine = fixture.state.engine->engine;
  // The key is that of the auto profile as asked, not of the CPU variant that finally ran. With
  // the variant's key the same request would not match the running engine and would go through the
  // failing GPU starts again.
  EXPECT_EQ(engine.identity_key, *engine_identity_key(fixture.target(profile)));
  const json::Value status = server::engine_status(engine);
  EXPECT_EQ(status.at("backend"), "cpu");
  EXPECT_EQ(status.at("configured_backend"), "auto");
  EXPECT_TRUE(status.at("configured_device").is_null());

  // The same profile again finds the engine started from the cpu copy.
  ASSERT_TRUE(fixture.start(fixture.target(profile)));
  EXPECT_EQ(fixture.starts().size(), 4u);  // listing and three starts
}

TEST(BackendSelection, NamedBackendNeverFallsBack) {
  struct Case {
    std::string name;
    std::string scenario;
    std::optional<std::string> device;
    ApiError error;
    std::size_t engine_starts;
  };
  // The package carries the Vulkan runtime too, so a fallback would show as a further start. An
  // unlisted device and a failed listing end the attempt before the engine is started; the start
  // that runs out of memory is made once and not repeated on another backend.
  const Case cases[] = {
      {"device_not_listed", R"({})", "CUDA7", {"BACKEND_UNAVAILABLE", 503}, 0},
      {"start_fails", R"({"oom_above_layers": 0})", std::nullopt, {"ENGINE_START_FAILED", 503}, 1},
      {"listing_fails", R"({"listing": {"exit_status": 1}})", std::nullopt, {"GPU_DISCOVERY_FAILED", 503}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture fixture;
    make_gpu_engine(fixture);
    fixture.write_scenario(c.scenario);
    Profile profile = fixture.profile("cuda");
    profile.gpu_layers = 35;
    profile.device = c.device;
    auto started = fixture.start(fixture.target(profile));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.error);
    std::size_t engine_starts = 0;
    for (const json::Value& start : fixture.starts()) engine_starts += arguments_of(start) != std::vector<std::string>{"--list-devices"};
    EXPECT_EQ(engine_starts, c.engine_starts);
  }
}

TEST(BackendSelection, ObservedBackendAndDeviceFromTheLog) {
  EngineFixture fixture;
  make_gpu_engine(fixture);
  Profile profile = fixture.profile("cuda");
  profile.gpu_layers = 33;
  ASSERT_TRUE(fixture.start(fixture.target(profile)));
  // The test sets no device on the profile, so CUDA0 in the status is what the engine's log
  // reported; the configured backend is kept apart from the observed one.
  const json::Value status = server::engine_status(fixture.state.engine->engine);
  EXPECT_EQ(status.at("backend"), "cuda");
  EXPECT_EQ(status.at("device"), "CUDA0");
  EXPECT_EQ(status.at("configured_backend"), "cuda");
  // The log state has its own mutex, which must stay held as long as the reference `log` is read,
  // here to the end of the test.
  std::lock_guard lock(fixture.state.engine->engine.log_state->mutex);
  const EngineLogState& log = fixture.state.engine->engine.log_state->value;
  EXPECT_TRUE(log.frozen);
  EXPECT_EQ(log.offloaded_layers, 33u);
  EXPECT_EQ(log.device_bus_ids.at("CUDA0"), "00000000:01:00.0");
}

}  // namespace
}  // namespace tavrin::testing
