#pragma once
// The pure rules of GPU-layer calibration: the search over layer counts, the
// trial's target and body, and the verdict of one trial.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/config/profile.hpp"
#include "ai-core/engine/engine_log.hpp"
#include "ai-core/engine/inference_target.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin {

// A run makes at most this many trials.
inline constexpr std::uint64_t calibration_trial_limit = 64;
// The context a calibration runs with, at most.
inline constexpr std::uint32_t calibration_context_limit = 32'768;

// Free bytes of each NVIDIA GPU by canonical PCI bus id.
using MemoryBudgets = std::map<std::string, std::uint64_t>;

// A binary search over 1 to 999 layers, then one verification of the best
// count; a best count that fails its verification restarts the search below it.
class LayerSearch {
 public:
  struct Trial {
    std::uint32_t layers = 0;
    std::string_view phase;  // "calibrating" or "verifying"
  };

  // The next count to try, or nothing once the search has ended.
  std::optional<Trial> next_trial();
  // The verdict of the trial `next_trial` gave last.
  void record(bool fits);
  // Once ended: the verified count, or CALIBRATION_NO_GPU_FIT (503).
  Result<std::uint32_t> outcome() const;

 private:
  std::uint32_t low_ = 1;
  std::uint32_t high_ = 999;
  std::uint32_t best_ = 0;
  std::uint32_t candidate_ = 999;
  bool verifying_ = false;
  std::optional<std::uint32_t> verified_;
};

// Counts one more trial: CALIBRATION_INCONCLUSIVE (503) past the limit.
Result<void> count_calibration_trial(std::uint64_t& attempts);

// The target with `layers` as its GPU-layer count, also in the backend's
// entry of `gpu_settings` when the profile has them.
InferenceTarget calibration_trial_target(const InferenceTarget& target, std::uint32_t layers);

// {"model", "messages": one user message "Reply OK.", "max_tokens": 1, "temperature": 0}.
json::Value calibration_trial_body(std::string_view model_id);

// The operation's result while a trial runs: candidate, backend, device, context.
json::Value calibration_progress_document(const Profile& profile, std::uint32_t candidate);
// The operation's result on success, marked as applying to the draft only.
json::Value calibration_result_document(const Profile& profile, std::uint32_t gpu_layers);

// The log shows the engine ran on exactly `device` with layers offloaded.
bool calibration_evidence(const EngineLogState& log, const std::optional<std::string>& device);

// The device's buffers add up to more than its GPU's free memory. Without a
// known bus id or a budget for it nothing is over budget; a sum too large to
// count is.
bool device_over_budget(const EngineLogState& log, std::string_view device, const MemoryBudgets& budgets);

// True: the candidate fits; false: it does not; else the calibration code of
// the failure (all 503).
Result<bool> check_calibration_reply(const Result<json::Value>& reply, bool evidence, bool misfit);

}  // namespace tavrin
