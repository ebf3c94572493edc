/*
 * Checks the rules of GPU layer calibration: which layer counts the search tries, what a trial
 * sends and with which profile, and how its log and reply are judged. The search tests drive
 * LayerSearch through one loop that asks for a trial, answers it from a predicate and reads the
 * outcome at the end. The log tests start from one sound log and let each case edit its own copy.
 * The remaining tests compare documents as exact text, or replies with the verdict or error code
 * they must give.
 */
#include "ai-core/engine/calibration_rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "ai-core/tests/test_helpers.hpp"

namespace tavrin {
namespace {

// `trials` and `phases` run in parallel: the same index in both is the same trial.
struct Searched {
  std::vector<std::uint32_t> trials;
  std::vector<std::string> phases;
  Result<std::uint32_t> outcome;
};

// Drives the search as a run does, against a GPU told by `fits`.
Searched search_with(const std::function<bool(std::uint32_t layers, std::string_view phase)>& fits) {
  // The 0 only fills the result until the end; both ways out of the function overwrite it.
  Searched searched{{}, {}, 0};
  LayerSearch search;
  std::uint64_t attempts = 0;
  while (auto trial = search.next_trial()) {
    // Counted before it is noted down, so a refused trial does not appear in `trials`, and the
    // counter's error becomes the outcome of the search.
    if (auto counted = count_calibration_trial(attempts); !counted) {
      searched.outcome = std::unexpected(counted.error());
      return searched;
    }
    searched.trials.push_back(trial->layers);
    searched.phases.emplace_back(trial->phase);
    // Each trial is answered before the next is asked for, because the next count depends on
    // whether this one fitted.
    search.record(fits(trial->layers, trial->phase));
  }
  searched.outcome = search.outcome();
  return searched;
}

// `most` is captured by value, as the predicate outlives this call. The phase is ignored, so a
// count that fitted while searched also passes its verification.
auto fits_up_to(std::uint32_t most) {
  return [most](std::uint32_t layers, std::string_view) { return layers <= most; };
}

// The search starts at 999 and halves, rounding down, until a count fits, then bisects between the
// highest fit and the lowest misfit, and verifies the best count last. With forty fitting, 62
// fails and 31 fits, so (31 + 62) / 2 = 46 is tried, then 38, 42, 40 and 41, and 40 is run again
// as the verification. If even 1 does not fit, the search ends without a verification.
TEST(LayerSearch, SequenceOfEachGpu) {
  const ApiError no_fit{"CALIBRATION_NO_GPU_FIT", 503};
  // Kept outside the predicate and captured by reference, so copies of the std::function share one
  // count.
  int verifications_of_40 = 0;
  const struct {
    std::string name;
    std::function<bool(std::uint32_t, std::string_view)> fits;
    std::vector<std::uint32_t> trials;
    Result<std::uint32_t> outcome;
  } cases[] = {
      {"everything fits", fits_up_to(999), {999, 999}, 999},
      {"nothing fits", fits_up_to(0), {999, 499, 249, 124, 62, 31, 15, 7, 3, 1}, std::unexpected(no_fit)},
      {"forty fit", fits_up_to(40), {999, 499, 249, 124, 62, 31, 46, 38, 42, 40, 41, 40}, 40},
      {"one fits", fits_up_to(1), {999, 499, 249, 124, 62, 31, 15, 7, 3, 1, 2, 1}, 1},
      // The first verification of 40 fails: searched again from 39 down.
      {"best fails its verification",
       [&](std::uint32_t layers, std::string_view phase) {
         // The phase is tested before the increment, so the ordinary trial of 40 neither fails nor
         // uses up the one failure. After the failed verification 39 is searched and then
         // verified, which gives the closing 39, 39.
         if (layers == 40 && phase == "verifying" && verifications_of_40++ == 0) return false;
         return layers <= 40;
       },
       {999, 499, 249, 124, 62, 31, 46, 38, 42, 40, 41, 40, 39, 39},
       39},
      {"a verified one that fails", [](std::uint32_t layers, std::string_view phase) { return phase != "verifying" && layers <= 1; },
       {999, 499, 249, 124, 62, 31, 15, 7, 3, 1, 2, 1}, std::unexpected(no_fit)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Searched searched = search_with(c.fits);
    EXPECT_EQ(searched.trials, c.trials);
    EXPECT_EQ(searched.outcome, c.outcome);
  }
}

// Forty fitting takes twelve trials. The last one repeats the count of 40, and the phase alone
// tells it from the earlier trial of 40.
TEST(LayerSearch, VerificationPhaseOnlyForTheBestCount) {
  const Searched searched = search_with(fits_up_to(40));
  // Fatal on purpose: back() below needs a list that is not empty.
  ASSERT_EQ(searched.phases.size(), 12u);
  for (std::size_t i = 0; i + 1 < searched.phases.size(); ++i) EXPECT_EQ(searched.phases[i], "calibrating") << i;
  EXPECT_EQ(searched.phases.back(), "verifying");
}

// At two trials a count, sixty-four trials reach from 999 down to 968, so the trial limit ends
// this search long before it runs out of counts.
TEST(LayerSearch, VerificationsThatNeverHoldEndAfterSixtyFourTrials) {
  // Every count fits while searched and fails once verified.
  const Searched searched = search_with([](std::uint32_t, std::string_view phase) { return phase == "calibrating"; });
  EXPECT_EQ(searched.trials.size(), 64u);
  EXPECT_EQ(searched.outcome, std::unexpected(ApiError{"CALIBRATION_INCONCLUSIVE", 503}));
  // 999 fits, fails its verification, then each round is one lower.
  EXPECT_EQ(std::vector<std::uint32_t>(searched.trials.begin(), searched.trials.begin() + 6),
            (std::vector<std::uint32_t>{999, 999, 998, 998, 997, 997}));
}

TEST(CalibrationTrial, BodyIsExactly) {
  EXPECT_EQ(json::write_compact(calibration_trial_body("m1")),
            R"({"model":"m1","messages":[{"role":"user","content":"Reply OK."}],"max_tokens":1,"temperature":0})");
}

// The candidate goes into gpu_layers and, when the profile has gpu_settings, also into the entry
// of the profile's own backend as "custom". The other backend's entry keeps its value.
TEST(CalibrationTrial, TargetCarriesTheCandidateInTheBackendsEntry) {
  InferenceTarget target;
  target.profile.backend = "cuda";
  target.profile.gpu_layers = 7;
  EXPECT_EQ(calibration_trial_target(target, 40).profile.gpu_layers, 40u);
  // Missing gpu_settings stay missing; a trial does not create them.
  EXPECT_FALSE(calibration_trial_target(target, 40).profile.gpu_settings);

  target.profile.gpu_settings = GpuSettings{{"maximum", 0}, {"maximum", 0}};
  const Profile cuda = calibration_trial_target(target, 40).profile;
  EXPECT_EQ(cuda.gpu_settings->cuda, (GpuLayers{"custom", 40}));
  EXPECT_EQ(cuda.gpu_settings->vulkan, (GpuLayers{"maximum", 0}));
  // The candidate reaches the command-line value too: "40", not the "auto" passed beside it.
  EXPECT_EQ(gpu_layers_argument(cuda, "auto"), "40");

  target.profile.backend = "vulkan";
  const Profile vulkan = calibration_trial_target(target, 12).profile;
  EXPECT_EQ(vulkan.gpu_settings->vulkan, (GpuLayers{"custom", 12}));
  // The same target served the cuda trial above. Its cuda entry still reading "maximum" shows that
  // the earlier call changed a copy.
  EXPECT_EQ(vulkan.gpu_settings->cuda, (GpuLayers{"maximum", 0}));
}

// Both documents are compared as text, so member order counts. An unset device is written as null
// rather than left out.
TEST(CalibrationDocuments, MembersInOrder) {
  Profile profile;
  profile.backend = "cuda";
  profile.context = 8192;
  EXPECT_EQ(json::write_compact(calibration_progress_document(profile, 499)),
            R"({"candidate":499,"backend":"cuda","device":null,"context":8192})");
  profile.device = "CUDA0";
  EXPECT_EQ(json::write_compact(calibration_result_document(profile, 40)),
            R"({"gpu_layers":40,"backend":"cuda","device":"CUDA0","context":8192,"applies_to":"draft_only"})");
}

using test_helpers::mib;

// A log of the stand-in GPU on bus 00000000:01:00.0 with 1536 MiB of buffers.
EngineLogState gpu_log() {
  // Sound for both log rules: one device in use, layers offloaded, a known bus id, and 1024 + 512
  // = 1536 MiB of buffers on CUDA0. Each case below spoils a single part of it.
  EngineLogState log;
  log.devices = {"CUDA0"};
  log.last_device = "CUDA0";
  log.offloaded_layers = 33;
  log.device_bus_ids["CUDA0"] = "00000000:01:00.0";
  log.buffer_bytes[{"CUDA0", "weights"}] = 1024 * mib;
  log.buffer_bytes[{"CUDA0", "kv"}] = 512 * mib;
  log.buffer_bytes[{"CUDA1", "weights"}] = 4096 * mib;  // another device's: never counted
  return log;
}

// The budget is looked up from device to bus id to budget, and a gap anywhere on that path means
// not over budget. The limit itself is allowed; one byte more is not.
TEST(DeviceOverBudget, Table) {
  const std::uint64_t buffers = 1536 * mib;
  const std::string bus = "00000000:01:00.0";
  // In the last case the buffers add up to 1535 MiB more than this maximum. A wrapped sum would
  // look small, and one capped at the maximum would only equal the budget, so the overflow itself
  // has to count as over.
  const auto most = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::string name;
    std::function<void(EngineLogState&)> edit;
    MemoryBudgets budgets;
    bool over;
  } cases[] = {
      {"buffers equal to the budget", [](EngineLogState&) {}, {{bus, buffers}}, false},
      {"one byte more than the budget", [](EngineLogState&) {}, {{bus, buffers - 1}}, true},
      {"no bus id for the device", [](EngineLogState& log) { log.device_bus_ids.clear(); }, {{bus, 1}}, false},
      {"contradictory bus ids", [](EngineLogState& log) { log.device_bus_ids["CUDA0"] = std::nullopt; }, {{bus, 1}}, false},
      {"no budget for the bus", [](EngineLogState&) {}, {{"00000000:02:00.0", 1}}, false},
      {"no budgets at all", [](EngineLogState&) {}, {}, false},
      {"a sum past 64 bits", [&](EngineLogState& log) { log.buffer_bytes[{"CUDA0", "compute"}] = most - mib; },
       {{bus, most}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineLogState log = gpu_log();
    c.edit(log);
    EXPECT_EQ(device_over_budget(log, "CUDA0", c.budgets), c.over);
  }
}

// Evidence needs a configured device, a log that names that device and no other, and at least one
// offloaded layer.
TEST(CalibrationEvidence, Table) {
  const struct {
    std::string name;
    std::function<void(EngineLogState&)> edit;
    std::optional<std::string> device;
    bool evidence;
  } cases[] = {
      {"one device, the configured one", [](EngineLogState&) {}, "CUDA0", true},
      {"no configured device", [](EngineLogState&) {}, std::nullopt, false},
      {"two devices in use", [](EngineLogState& log) { log.devices.push_back("CUDA1"); }, "CUDA0", false},
      {"another device", [](EngineLogState& log) { log.devices = {"CUDA1"}; log.last_device = "CUDA1"; }, "CUDA0", false},
      {"no layers offloaded", [](EngineLogState& log) { log.offloaded_layers = 0; }, "CUDA0", false},
      {"no device named", [](EngineLogState& log) { log.devices.clear(); log.last_device.reset(); }, "CUDA0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineLogState log = gpu_log();
    c.edit(log);
    EXPECT_EQ(calibration_evidence(log, c.device), c.evidence);
  }
}

// True means the count fits, false that it does not, and an error that the trial decided nothing.
// Running out of memory is judged first and gives false even beside a correct answer or a failed
// start. A failed reply is then translated by its code, also when the device was not confirmed.
TEST(CheckCalibrationReply, Table) {
  // The parse result is dereferenced unchecked, so each text given here must be valid JSON.
  const auto reply = [](std::string_view text) -> Result<json::Value> { return *json::parse_value(text); };
  const auto failure = [](std::string code, std::uint16_t status) -> Result<json::Value> {
    return std::unexpected(ApiError{std::move(code), status});
  };
  // The verdict's status is 503 throughout, even where the engine's own failure carried 400.
  const auto code = [](std::string code) -> Result<bool> { return std::unexpected(ApiError{std::move(code), 503}); };
  const std::string good = R"({"choices":[{"message":{"content":"OK"}}]})";
  const struct {
    std::string name;
    Result<json::Value> reply;
    bool evidence;
    bool misfit;
    Result<bool> verdict;
  } cases[] = {
      {"answered on the device", reply(good), true, false, true},
      {"out of memory beside a correct answer", reply(good), true, true, false},
      {"out of memory beside a failed start", failure("ENGINE_START_FAILED", 503), false, true, false},
      {"correct answer, device not confirmed", reply(good), false, false, code("CALIBRATION_EVIDENCE_MISSING")},
      {"no choices", reply(R"({"id":"x"})"), true, false, code("CALIBRATION_RESPONSE_INVALID")},
      {"empty choices", reply(R"({"choices":[]})"), true, false, code("CALIBRATION_RESPONSE_INVALID")},
      {"first choice a string", reply(R"({"choices":["OK"]})"), true, false, code("CALIBRATION_RESPONSE_INVALID")},
      {"not an object", reply(R"([1])"), true, false, code("CALIBRATION_RESPONSE_INVALID")},
      {"invalid response", failure("INVALID_RESPONSE", 503), true, false, code("CALIBRATION_RESPONSE_INVALID")},
      {"engine unavailable", failure("ENGINE_UNAVAILABLE", 503), true, false, code("CALIBRATION_HTTP_FAILED")},
      {"engine rejected", failure("ENGINE_REQUEST_REJECTED", 400), true, false, code("CALIBRATION_HTTP_FAILED")},
      {"start failed", failure("ENGINE_START_FAILED", 503), false, false, code("CALIBRATION_START_FAILED")},
      {"discovery failed", failure("GPU_DISCOVERY_FAILED", 503), false, false, code("CALIBRATION_START_FAILED")},
      {"start timed out", failure("ENGINE_START_TIMEOUT", 503), false, false, code("CALIBRATION_TIMEOUT")},
      {"context exceeded", failure("CONTEXT_EXCEEDED", 400), false, false, code("CALIBRATION_INCONCLUSIVE")},
      {"any other code", failure("BACKEND_UNAVAILABLE", 503), true, false, code("CALIBRATION_INCONCLUSIVE")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_calibration_reply(c.reply, c.evidence, c.misfit), c.verdict);
  }
}

}  // namespace
}  // namespace tavrin
