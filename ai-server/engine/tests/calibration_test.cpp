// GPU-layer calibration against the stand-in engine: the request through the
// router, the run as an operation with real engine starts, the trial's
// verdicts from the engine's log and a fake nvidia-smi's free memory.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include <signal.h>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/config/security_record.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/config/management_bodies.hpp"
#include "ai-core/json/record.hpp"
#include "ai-server/engine/tests/engine_fixture.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::HttpResponse;
using server::Operation;

// Compared with the sent bodies character by character, so spacing and the order of the fields
// count.
constexpr std::string_view trial_body =
    R"({"model":"m1","messages":[{"role":"user","content":"Reply OK."}],"max_tokens":1,"temperature":0})";

// Reads the whole file in binary. A file that cannot be opened gives an empty text, not an error.
std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Accepts 36 characters with dashes at 8, 13, 18 and 23, the version digit 4 at index 14, and
// lower-case hex elsewhere. The length is tested first, which keeps the index 14 in range.
bool is_uuid_v4(std::string_view text) {
  if (text.size() != 36 || text[14] != '4') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The engine fixture with an engine package that carries both GPU runtimes,
// a stored profile for the model, and the router over its state.
class Calibration {
 public:
  // The order matters: the offers and the stored profile are built first, prepare may then edit
  // them, and only after that are they copied into the shared state. A change that a test makes to
  // the offers after construction does not reach the installed list.
  explicit Calibration(std::function<void(Calibration&)> prepare = {}) {
    for (const char* library : {"runtime/libggml-cuda.so", "runtime/libggml-vulkan.so"}) {
      std::ofstream(fixture.engine_dir / library) << "runtime";
      fixture.engine_offer.artifacts.push_back(artifact_of(fixture.engine_dir, library));
    }
    fixture.engine_offer.distribution = std::string(engine_distribution);
    fixture.engine_offer.backend.reset();
    stored = fixture.profile("cpu");
    if (prepare) prepare(*this);
    {
      std::lock_guard lock(fixture.state.shared->mutex);
      fixture.state.shared->value.installed = {fixture.engine_offer, fixture.model_offer};
      for (const Offer& offer : more_installed) fixture.state.shared->value.installed.push_back(offer);
      fixture.state.shared->value.profiles["m1"] = stored;
    }
    // This text is no usable profile, only a marker: if a calibration saved profiles, the file
    // would change and the comparison would show it.
    std::ofstream(fixture.state.data_dir() / "profiles.json") << R"({"m1":"as stored"})";
    router = server::build_router(fixture.state);
  }

  // A fake nvidia-smi that reports one GPU on the stand-in's bus.
  void fake_nvidia_smi(std::string_view total_mib, std::string_view used_mib) {
    const fs::path tool = fixture.state.data_dir() / "nvidia-smi";
    // The two sizes are pasted in as text, so a test can pass fractions of a MiB. The doubled
    // backslash leaves the newline escape for the shell's printf to expand.
    std::ofstream(tool) << "#!/bin/sh\nprintf 'GPU-5d1c, Stand-in GPU, " << total_mib << ", " << used_mib
                        << ", 3, 00000000:01:00.0\\n'\n";
    fs::permissions(tool, fs::perms::owner_all);
    // The path is captured by value, because the state calls this after the function has returned.
    fixture.state.locate_nvidia_smi = [tool] { return std::optional<fs::path>(tool); };
  }

  HttpResponse post(const Profile& profile, std::string backend = "cuda") {
    server::HttpRequest request = make_request("POST", "/api/v1/models/m1/calibration",
                                               {{"Content-Type", "application/json"}});
    // The draft travels in the request and may differ from the stored profile, which is how tests
    // try other settings without saving them.
    request.body = json::to_compact(calibration::Request{profile, std::move(backend)});
    return fixture.run(router(std::move(request)));
  }

  // The id of a started calibration.
  std::string start(const Profile& profile, std::string backend = "cuda") {
    // A refusal is reported here as a failed expectation and gives an empty id; callers stop on
    // that, since the empty id matches no operation to wait for.
    const HttpResponse response = post(profile, std::move(backend));
    EXPECT_EQ(response.status, 202) << response.body;
    auto answer = json::parse_value(response.body);
    if (!answer || !answer->is_object() || !answer->as_object().contains("id")) return {};
    return std::string(answer->at("id").as_string());
  }

  // Returns a copy made under the lock, so the caller can look at it while the run goes on
  // changing the original. An unknown id gives nullopt.
  std::optional<Operation> operation(const std::string& id) {
    std::lock_guard lock(fixture.state.shared->mutex);
    auto& operations = fixture.state.shared->value.operations;
    const auto found = operations.find(id);
    if (found == operations.end()) return std::nullopt;
    return found->second;
  }

  // Waits until `holds` is true of the operation; generous for a loaded machine.
  bool wait_until(const std::string& id, const std::function<bool(const Operation&)>& holds) {
    // 3000 rounds of 50 ms are about 150 s. The predicate gets a copy and runs without the lock,
    // so it may call helpers that lock the state.
    for (int i = 0; i < 3000; ++i) {
      if (auto found = operation(id); found && holds(*found)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The operation once its run has given everything back.
  Operation finished(const std::string& id) {
    EXPECT_TRUE(wait_until(id, [](const Operation& op) { return op.status != "running"; }));
    // The flag and the slot follow the operation's end.
    for (int i = 0; i < 200 && !released(); ++i) std::this_thread::sleep_for(50ms);
    // The second wait is limited to about 10 s and does not fail by itself, so tests still check
    // released. An operation that is not found comes back as a default one, whose fields then fail
    // the comparisons.
    return operation(id).value_or(Operation{});
  }

  bool flag_set() {
    std::lock_guard lock(fixture.state.shared->mutex);
    return fixture.state.shared->value.updating;
  }

  bool slot_free() {
    // A successful try takes the slot only until this function returns. The probe must therefore
    // not run where the test itself needs the slot to stay free for another taker.
    auto guard = fixture.state.engine->mutex->try_lock();
    return guard.has_value();
  }

  bool released() { return !flag_set() && slot_free(); }

  // The --n-gpu-layers of each engine start, in order (device listings left out).
  std::vector<std::string> gpu_layer_starts() const {
    std::vector<std::string> layers;
    for (const json::Value& start : fixture.starts()) {
      const auto& argv = start.at("argv").as_array();
      // Stopping one short of the end keeps argv[i + 1] in range when the flag is the last
      // argument.
      for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i].as_string() == "--n-gpu-layers") layers.emplace_back(argv[i + 1].as_string());
    }
    return layers;
  }

  // No process that any start made still runs, and the slot holds none.
  void expect_no_engine() const {
    for (const json::Value& start : fixture.starts())
      EXPECT_FALSE(process_alive(static_cast<pid_t>(start.at("pid").to_number<std::int64_t>())));
    EXPECT_FALSE(fixture.state.engine->engine.process.has_value());
  }

  EngineFixture fixture;
  Profile stored;
  std::vector<Offer> more_installed;
  // Declared after the fixture and therefore destroyed before it, since the router was built over
  // the fixture's state.
  server::Router router;
};

std::vector<std::string> layer_texts(std::initializer_list<int> counts) {
  std::vector<std::string> texts;
  for (int count : counts) texts.push_back(std::to_string(count));
  return texts;
}

TEST(CalibrationRun, FortyLayersFitAfterTwelveTrials) {
  // The draft profile is made before this edit, so the reported context follows from the model's
  // offer: with 65536 the result says 32768, while the runs with the unedited offer report 8192.
  Calibration calibration([](Calibration& c) { c.fixture.model_offer.context = 65536; });
  calibration.fixture.write_scenario(R"({"oom_above_layers":40})");
  const std::string profiles_before = file_text(calibration.fixture.state.data_dir() / "profiles.json");

  const HttpResponse response = calibration.post(calibration.stored);
  ASSERT_EQ(response.status, 202) << response.body;
  auto answer = json::parse_value(response.body);
  ASSERT_TRUE(answer && answer->is_object());
  // The answer has the id and nothing else; the result is found later in the operation.
  ASSERT_EQ(answer->as_object().size(), 1u);
  const std::string id(answer->at("id").as_string());
  EXPECT_TRUE(is_uuid_v4(id)) << id;
  EXPECT_EQ(response.body, R"({"id":")" + id + R"("})");

  const Operation op = calibration.finished(id);
  EXPECT_EQ(op.status, "completed") << op.error.value_or("");
  EXPECT_EQ(op.kind, "calibration");
  EXPECT_EQ(op.target, "m1");
  // A bisection between the most layers that fit and the fewest that do not. 999, 499, 249, 124
  // and 62 fail, 31 fits, then (31 + 62) / 2 = 46 fails, 38 fits, 42 fails, 40 fits and 41 fails.
  // With 40 and 41 adjacent the search ends, and 40 is started once more, which makes twelve.
  EXPECT_EQ(calibration.gpu_layer_starts(), layer_texts({999, 499, 249, 124, 62, 31, 46, 38, 42, 40, 41, 40}));
  const auto bodies = calibration.fixture.requests("/v1/chat/completions");
  EXPECT_FALSE(bodies.empty());
  // Each trial asks for the same fixed short answer, whatever the number of layers.
  for (const json::Value& request : bodies) EXPECT_EQ(request.at("body").as_string(), trial_body);

  // The saved operation carries the result; the profile is left as it was.
  auto saved = json::read_json<server::OperationRegistry>(
      file_text(calibration.fixture.state.data_dir() / "operations.json"));
  // Read from the file and not from memory, so this also shows that the finished result was
  // written to disk.
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->contains(id));
  EXPECT_EQ(json::write_compact(saved->at(id).result),
            R"({"gpu_layers":40,"backend":"cuda","device":"CUDA0","context":32768,"applies_to":"draft_only"})");
  EXPECT_EQ(file_text(calibration.fixture.state.data_dir() / "profiles.json"), profiles_before);
  {
    std::lock_guard lock(calibration.fixture.state.shared->mutex);
    // Compared in memory as well as on disk, because a change to either one would alter the user's
    // profile.
    EXPECT_EQ(calibration.fixture.state.shared->value.profiles.at("m1"), calibration.stored);
  }
  EXPECT_TRUE(calibration.released());
  calibration.expect_no_engine();
}

TEST(CalibrationRun, OutcomeOfEachGpu) {
  const std::string id_less;
  // When nothing fits, the halving runs 999, 499, 249 and so on down to 1, ten starts with no
  // repeat; when 999 fits, it is started a second time. In the memory cases the buffers need 1024
  // + 512 = 1536 MiB and the GPU has 24564 - 23028 = 1536 MiB free, so equality still fits and one
  // byte less does not.
  const struct Case {
    std::string name;
    std::string scenario;
    std::function<void(Calibration&)> prepare;
    std::string backend;
    std::optional<std::string> device;
    std::vector<std::string> starts;
    std::string result;  // the result document, or the error code
  } cases[] = {
      {"every layer fits", "{}", {}, "cuda", std::nullopt, layer_texts({999, 999}),
       R"({"gpu_layers":999,"backend":"cuda","device":"CUDA0","context":8192,"applies_to":"draft_only"})"},
      {"no layer fits", R"({"oom_above_layers":0})", {}, "cuda", std::nullopt,
       layer_texts({999, 499, 249, 124, 62, 31, 15, 7, 3, 1}), "CALIBRATION_NO_GPU_FIT"},
      {"out-of-memory line beside a correct answer", R"({"log_lines":["CUDA error: out of memory"]})", {}, "cuda",
       std::nullopt, layer_texts({999, 499, 249, 124, 62, 31, 15, 7, 3, 1}), "CALIBRATION_NO_GPU_FIT"},
      {"buffers equal to the GPU's free memory", R"({"model_buffer_mib":1024,"kv_buffer_mib":512})",
       [](Calibration& c) { c.fake_nvidia_smi("24564", "23028"); }, "cuda", std::nullopt, layer_texts({999, 999}),
       R"({"gpu_layers":999,"backend":"cuda","device":"CUDA0","context":8192,"applies_to":"draft_only"})"},
      // 2^-20 MiB is one byte.
      {"buffers one byte over the GPU's free memory", R"({"model_buffer_mib":1024,"kv_buffer_mib":512})",
       [](Calibration& c) { c.fake_nvidia_smi("24564", "23028.00000095367431640625"); }, "cuda", std::nullopt,
       layer_texts({999, 499, 249, 124, 62, 31, 15, 7, 3, 1}), "CALIBRATION_NO_GPU_FIT"},
      {"vulkan with only CUDA devices", "{}", {}, "vulkan", std::nullopt, {}, "BACKEND_UNAVAILABLE"},
      {"a device the engine does not list", "{}", {}, "cuda", "CUDA7", {}, "BACKEND_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new fixture, so the recorded starts belong to that case alone. An empty
    // prepare is allowed; the constructor skips it.
    Calibration calibration(c.prepare);
    calibration.fixture.write_scenario(c.scenario);
    Profile draft = calibration.stored;
    draft.device = c.device;
    const std::string id = calibration.start(draft, c.backend);
    ASSERT_FALSE(id.empty());
    const Operation op = calibration.finished(id);
    // A leading brace marks an expected result document; anything else is an error code.
    if (c.result.starts_with("{")) {
      EXPECT_EQ(op.status, "completed") << op.error.value_or("");
      EXPECT_EQ(json::write_compact(op.result), c.result);
    } else {
      EXPECT_EQ(op.status, "failed");
      EXPECT_EQ(op.error, c.result);
    }
    // An empty list means that the request was accepted but the run failed before any trial.
    // Device listings may still have run, since they carry no layer count.
    EXPECT_EQ(calibration.gpu_layer_starts(), c.starts);
    EXPECT_TRUE(calibration.released());
    calibration.expect_no_engine();
  }
}

// A run whose trial engine never becomes ready, stopped by a cancel or by the
// run's time limit; the slot and the flag are given back and the next
// calibration is accepted.
TEST(CalibrationRun, CancelAndTimeLimitStopTheEngine) {
  // Both cases use an engine that never becomes ready, so the run can end only from outside, and
  // then start a second calibration to show that nothing was left locked.
  const struct Case {
    std::string name;
    bool cancel;
    std::string status;
    std::string code;
  } cases[] = {
      {"cancelled", true, "cancelled", "OPERATION_CANCELLED"},
      {"time limit", false, "failed", "CALIBRATION_TIMEOUT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calibration calibration;
    calibration.fixture.write_scenario(R"({"never_ready":true})");
    // Set before the request, so that the limit is already in place when the run begins.
    if (!c.cancel) calibration.fixture.state.engine->times.calibration_limit = 1500ms;
    const std::string id = calibration.start(calibration.stored);
    ASSERT_FALSE(id.empty());
    // Seen while the trial loads only when cancelled: the time limit may
    // pass first on a slow machine.
    if (c.cancel) {
      ASSERT_TRUE(calibration.wait_until(id, [](const Operation& op) { return op.phase == "loading"; }));
      // While it runs, the operation's result describes the trial in progress: it has a candidate
      // where the final document has gpu_layers.
      EXPECT_EQ(json::write_compact(calibration.operation(id)->result),
                R"({"candidate":999,"backend":"cuda","device":"CUDA0","context":8192})");
      EXPECT_TRUE(calibration.flag_set());
      EXPECT_FALSE(calibration.slot_free());
      // Taken after flag_set, which locks the same mutex, and released at the end of this block;
      // finished needs the lock to see the operation end.
      std::lock_guard lock(calibration.fixture.state.shared->mutex);
      calibration.fixture.state.shared->value.operations.at(id).cancelled = true;
    }
    const Operation op = calibration.finished(id);
    EXPECT_EQ(op.status, c.status);
    EXPECT_EQ(op.error, c.code);
    EXPECT_TRUE(calibration.released());
    calibration.expect_no_engine();

    // The next run must come to an end by itself, so the engine now answers every trial with an
    // out-of-memory failure.
    calibration.fixture.write_scenario(R"({"oom_above_layers":0})");
    // Put back to ten minutes, since the ten trials of this run could take longer than the 1500 ms
    // set above.
    calibration.fixture.state.engine->times.calibration_limit = 600s;
    const std::string next = calibration.start(calibration.stored);
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(calibration.finished(next).error, "CALIBRATION_NO_GPU_FIT");
  }
}

TEST(CalibrationRun, AnUpdateThatEnteredMaintenanceKeepsTheFlag) {
  // The two records differ in whether the update has entered maintenance. If it has, the flag
  // belongs to the update and the ending calibration must leave it set; if it is only staged, the
  // calibration clears the flag as usual.
  const struct Case {
    std::string name;
    std::string record;
    bool flag_after;
  } cases[] = {
      {"update draining", R"({"operation":"u","transaction":"t","maintenance":true,"drain_started":5})", true},
      {"update only staged", R"({"operation":"u","transaction":"t","maintenance":false,"drain_started":0})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calibration calibration;
    calibration.fixture.write_scenario(R"({"never_ready":true})");
    const std::string id = calibration.start(calibration.stored);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(calibration.wait_until(id, [](const Operation& op) { return op.phase == "loading"; }));
    fs::create_directories(calibration.fixture.state.data_dir() / "updates");
    std::ofstream(calibration.fixture.state.data_dir() / "updates" / "pending.json") << c.record;
    // Set after the record is written, so whoever sees the mark also finds the file.
    calibration.fixture.state.update_pending->store(true);
    {
      std::lock_guard lock(calibration.fixture.state.shared->mutex);
      calibration.fixture.state.shared->value.operations.at(id).cancelled = true;
    }
    EXPECT_TRUE(calibration.wait_until(id, [](const Operation& op) { return op.status != "running"; }));
    // Waits for the slot alone. finished would also wait for the flag to clear, which does not
    // happen in the draining case, and would use up its whole 10 s there.
    for (int i = 0; i < 200 && !calibration.slot_free(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(calibration.slot_free());
    // Read once the slot is free, so the test relies on the run settling the flag before it gives
    // the slot back.
    EXPECT_EQ(calibration.flag_set(), c.flag_after);
  }
}

TEST(CalibrationRequest, RefusalsChangeNothing) {
  using Edit = std::function<void(Calibration&)>;
  // Returns an edit that puts one job of the given status into the shared queue before the router
  // is built. Queued, loading and running jobs each make the engine busy.
  const auto add_job = [](JobStatus status) {
    return [status](Calibration& c) {
      Metadata job;
      job.id = "job-1";
      job.status = status;
      std::lock_guard lock(c.fixture.state.shared->mutex);
      c.fixture.state.shared->value.jobs.push_back(Job{.metadata = job});
    };
  };
  // A second GPU engine "other" as `edit` leaves it, installed beside the stand-in.
  const auto other_engine = [](bool listed, std::function<void(Offer&)> edit) {
    return [listed, edit](Calibration& c) {
      Offer other = c.fixture.engine_offer;
      other.id = "other";
      edit(other);
      // Unless the model lists the engine, the refusal would come from the list and say nothing of
      // the platform or architecture under test.
      if (listed) c.fixture.model_offer.compatible_engines.push_back("other");
      c.more_installed.push_back(other);
    };
  };
  // Each case breaks one condition of an otherwise acceptable request, so the expected code points
  // at that condition. Bad input is answered with 400, a stale revision or a busy engine with 409.
  const struct Case {
    std::string name;
    Edit prepare;  // before the state is bound
    std::function<void(Profile&)> draft;
    std::string backend;
    std::uint16_t status;
    std::string code;
    Edit during = {};
  } cases[] = {
      {"upper-case backend", {}, {}, "CUDA", 400, "INVALID_BACKEND"},
      {"cpu backend", {}, {}, "cpu", 400, "INVALID_BACKEND"},
      {"auto backend", {}, {}, "auto", 400, "INVALID_BACKEND"},
      {"invalid draft profile", {}, [](Profile& p) { p.batch = 0; }, "cuda", 400, "INVALID_PROFILE"},
      {"unknown model", [](Calibration& c) { c.fixture.model_offer.id = "m2"; }, {}, "cuda", 400,
       "MODEL_NOT_INSTALLED"},
      {"revision one behind", [](Calibration& c) { c.stored.revision = 2; }, [](Profile& p) { p.revision = 1; },
       "cuda", 409, "REVISION_CONFLICT"},
      {"engine the model does not list", other_engine(false, [](Offer&) {}), [](Profile& p) { p.engine = "other"; }, "cuda",
       400, "MODEL_ENGINE_INCOMPATIBLE"},
      {"engine for another platform", other_engine(true, [](Offer& e) { e.platform = "windows"; }),
       [](Profile& p) { p.engine = "other"; }, "cuda", 400, "MODEL_ENGINE_INCOMPATIBLE"},
      {"engine for another architecture", other_engine(true, [](Offer& e) { e.architecture = "riscv"; }),
       [](Profile& p) { p.engine = "other"; }, "cuda", 400, "MODEL_ENGINE_INCOMPATIBLE"},
      {"context over the model's maximum", [](Calibration& c) { c.fixture.model_offer.context = 32768; },
       [](Profile& p) { p.context = 40000; }, "cuda", 400, "MODEL_ENGINE_INCOMPATIBLE"},
      {"engine without the GPU runtime",
       [](Calibration& c) {
         // The constructor adds the CUDA runtime first and the Vulkan one second, so removing the
         // last artifact leaves CUDA in place.
         c.fixture.engine_offer.artifacts.pop_back();  // the Vulkan runtime
       },
       {}, "vulkan", 400, "BACKEND_UNAVAILABLE"},
      {"queued job", add_job(JobStatus::queued), {}, "cuda", 409, "ENGINE_BUSY"},
      {"loading job", add_job(JobStatus::loading), {}, "cuda", 409, "ENGINE_BUSY"},
      {"running job", add_job(JobStatus::running), {}, "cuda", 409, "ENGINE_BUSY"},
      {"maintenance", [](Calibration& c) { c.fixture.state.shared->value.updating = true; }, {}, "cuda", 409,
       "ENGINE_BUSY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calibration calibration(c.prepare);
    // Copied after prepare has run: in the revision case the stored profile is at 2 and the draft
    // is then set back to 1.
    Profile draft = calibration.stored;
    if (c.draft) c.draft(draft);
    // Remembered because the maintenance case starts with the flag already set; a refusal must
    // neither set it nor clear it.
    const bool flag_before = calibration.flag_set();
    const HttpResponse response = calibration.post(draft, c.backend);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(error_code(response), c.code);
    EXPECT_EQ(calibration.flag_set(), flag_before);
    EXPECT_TRUE(calibration.slot_free());
    // Locked last, since flag_set above takes the same mutex. An empty list shows that the refusal
    // came before an operation was recorded.
    std::lock_guard lock(calibration.fixture.state.shared->mutex);
    EXPECT_TRUE(calibration.fixture.state.shared->value.operations.empty());
  }
}

TEST(CalibrationRequest, EngineInUseOrASecondCalibrationIsBusy) {
  Calibration calibration;
  {
    // Holds the slot as a running engine user would. The guard ends with this block, which lets
    // the calibration below take the slot.
    auto held = calibration.fixture.state.engine->mutex->try_lock();
    ASSERT_TRUE(held);
    const HttpResponse response = calibration.post(calibration.stored);
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(error_code(response), "ENGINE_BUSY");
    EXPECT_FALSE(calibration.flag_set());
  }

  calibration.fixture.write_scenario(R"({"never_ready":true})");
  const std::string id = calibration.start(calibration.stored);
  ASSERT_FALSE(id.empty());
  // Asks for another backend, to show that the refusal does not depend on the two requests being
  // alike.
  const HttpResponse second = calibration.post(calibration.stored, "vulkan");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(error_code(second), "ENGINE_BUSY");
  {
    std::lock_guard lock(calibration.fixture.state.shared->mutex);
    // One entry means that the refused request left no operation behind.
    EXPECT_EQ(calibration.fixture.state.shared->value.operations.size(), 1u);
    calibration.fixture.state.shared->value.operations.at(id).cancelled = true;
  }
  EXPECT_EQ(calibration.finished(id).error, "OPERATION_CANCELLED");
  EXPECT_TRUE(calibration.released());
}

// An installed component as the built server finds it: its files, and an
// offer.json that describes them.
void install_component(const fs::path& folder, Offer offer, const std::vector<std::string>& files) {
  // Each artifact is described from the file on disk, so the files must be written before this is
  // called and left alone afterwards.
  for (const std::string& file : files) offer.artifacts.push_back(artifact_of(folder, file));
  offer.download_bytes = 1;
  offer.sha256 = std::string(64, '0');
  offer.version = "1.0.0";
  write_file(folder / "offer.json", json::to_pretty(offer));
}

// The engine that a calibration started, once it has started: its process id.
std::optional<pid_t> calibration_engine_pid(const fs::path& record) {
  // Looks for up to about 30 s, 600 rounds of 50 ms.
  for (int i = 0; i < 600; ++i) {
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      auto value = json::parse_value(line);
      // A line that is still being written may not parse yet; it is skipped and read again in the
      // next round.
      if (!value || value->at("record").as_string() != "start") continue;
      // The layer count tells a trial from a device listing, which is also recorded as a start but
      // ends by itself.
      for (const json::Value& argument : value->at("argv").as_array())
        if (argument.as_string() == "--n-gpu-layers") return static_cast<pid_t>(value->at("pid").to_number<std::int64_t>());
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// Uses the built server as a process of its own, because SIGKILL cannot be caught: the server gets
// no chance to stop its engine, which must end all the same. The engine never becomes ready, so
// the calibration is still in its first trial when the kill comes.
TEST(CalibrationServer, KilledDuringACalibrationLeavesNoEngine) {
  const fs::path data = temp_folder("calibration-server");
  const fs::path engine = data / "engines" / "standin";
  const fs::path model = data / "models" / "m1";
  fs::create_directories(engine / "runtime");
  fs::create_directories(model);
  fs::copy_file(TAVRIN_STANDIN_ENGINE, engine / "runtime" / "llama-server");
  fs::permissions(engine / "runtime" / "llama-server", fs::perms::owner_all);
  write_file(engine / "runtime" / "libggml-cuda.so", "runtime");
  write_file(engine / "runtime" / "standin-scenario.json", R"({"never_ready":true})");
  write_file(model / "model.gguf", "GGUF stand-in weights");

  Offer engine_offer;
  engine_offer.id = "standin";
  engine_offer.kind = "engine";
  engine_offer.name = "Stand-in engine";
  engine_offer.platform = "linux";
  engine_offer.distribution = std::string(engine_distribution);
  engine_offer.executable = "runtime/llama-server";
  install_component(engine, engine_offer, {"runtime/llama-server", "runtime/libggml-cuda.so"});
  Offer model_offer;
  model_offer.id = "m1";
  model_offer.kind = "model";
  model_offer.name = "Model one";
  model_offer.weights = "model.gguf";
  model_offer.compatible_engines = {"standin"};
  model_offer.context = 8192;
  install_component(model, model_offer, {"model.gguf"});

  // With an administrator password set, only the client key opens the route.
  Security security = fresh_security(random_token());
  // No password is ever entered here; the hash only has to be present for the request without a
  // key to be refused.
  security.password_hash = "$argon2id$v=19$m=65536,t=3,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA";
  // The key carries the configure permission alone, so the accepted request also shows that this
  // one is enough.
  ASSERT_TRUE(insert_client_key(security, make_client_key(new_uuid_v4(), "calibrator", "calibration-key", {"configure"}, 1)));
  write_file(data / "security.json", json::to_pretty(security));

  const unsigned short port = free_port();
  ServerProcess server({"--data-dir", data.string(), "--port", std::to_string(port)});
  // Waits for the ready line before the first request, which could otherwise reach a port that is
  // not open yet.
  ASSERT_EQ(server.read_line(), "SERVER_READY port=" + std::to_string(port) + " transport=http");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/models/m1/calibration";
  // The context equals the model's maximum of 8192, which is still allowed.
  const std::string body = json::to_compact(calibration::Request{default_profile("standin", 8192), "cuda"});
  const std::vector<std::string> post{"-X", "POST", "-H", "Content-Type: application/json", "--data", body, url};

  // Sent first and without the key: a refused request must not start a calibration that would make
  // the next one busy.
  EXPECT_EQ(run_curl(post).status, 401u);
  std::vector<std::string> with_key = post;
  // Inserted at the front, so the address stays the last argument.
  with_key.insert(with_key.begin(), {"-H", "Authorization: Bearer calibration-key"});
  const CurlResult started = run_curl(with_key);
  ASSERT_EQ(started.status, 202u) << started.body;

  const auto pid = calibration_engine_pid(engine / "runtime" / "standin-record.jsonl");
  // Without a known engine process the kill would prove nothing, so the test stops here if none
  // was found.
  ASSERT_TRUE(pid);
  // Seen alive before the kill, so that its absence afterwards means something.
  EXPECT_TRUE(process_alive(*pid));
  server.signal(SIGKILL);
  // Collects the ended server before the engine is watched.
  EXPECT_NE(server.wait(), -1);
  bool gone = false;
  // The engine may take a moment to end after the server, so it is given about 20 s, 400 rounds of
  // 50 ms.
  for (int i = 0; i < 400 && !gone; ++i) {
    gone = !process_alive(*pid);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "engine " << *pid << " outlived the server";
  // Cleans up after a failure, so that a surviving engine does not go on running beside later
  // tests.
  if (!gone) ::kill(*pid, SIGKILL);
}

}  // namespace
}  // namespace tavrin::testing
