#include "ai-core/engine/calibration_rules.hpp"

#include <limits>

namespace tavrin {

namespace {

constexpr std::uint16_t calibration_status = 503;

ApiError calibration_error(std::string_view code) { return ApiError{std::string(code), calibration_status}; }

// The calibration code of an engine request's failure.
std::string_view calibration_code_of(std::string_view code) {
  if (code == "INVALID_RESPONSE") return "CALIBRATION_RESPONSE_INVALID";
  if (code == "ENGINE_UNAVAILABLE" || code == "ENGINE_REQUEST_REJECTED") return "CALIBRATION_HTTP_FAILED";
  if (code == "ENGINE_START_FAILED" || code == "GPU_DISCOVERY_FAILED") return "CALIBRATION_START_FAILED";
  if (code == "ENGINE_START_TIMEOUT") return "CALIBRATION_TIMEOUT";
  return "CALIBRATION_INCONCLUSIVE";
}

}  // namespace

std::optional<LayerSearch::Trial> LayerSearch::next_trial() {
  if (verified_) return std::nullopt;
  if (verifying_) return Trial{best_, "verifying"};
  if (low_ <= high_) return Trial{candidate_, "calibrating"};
  if (best_ == 0) return std::nullopt;
  verifying_ = true;
  return Trial{best_, "verifying"};
}

void LayerSearch::record(bool fits) {
  if (verifying_) {
    if (fits) {
      verified_ = best_;
      return;
    }
    // Searched again below the count that failed, starting just under it.
    verifying_ = false;
    low_ = 1;
    high_ = best_ - 1;
    candidate_ = best_ - 1;
    best_ = 0;
    return;
  }
  if (fits) {
    best_ = candidate_;
    low_ = candidate_ + 1;
  } else {
    high_ = candidate_ == 0 ? 0 : candidate_ - 1;
  }
  candidate_ = high_ >= low_ ? low_ + (high_ - low_) / 2 : low_;
}

Result<std::uint32_t> LayerSearch::outcome() const {
  if (verified_) return *verified_;
  return std::unexpected(calibration_error("CALIBRATION_NO_GPU_FIT"));
}

Result<void> count_calibration_trial(std::uint64_t& attempts) {
  if (attempts >= calibration_trial_limit) return std::unexpected(calibration_error("CALIBRATION_INCONCLUSIVE"));
  ++attempts;
  return {};
}

InferenceTarget calibration_trial_target(const InferenceTarget& target, std::uint32_t layers) {
  InferenceTarget trial = target;
  trial.profile.gpu_layers = layers;
  if (trial.profile.gpu_settings) {
    GpuLayers& entry = trial.profile.backend == "cuda" ? trial.profile.gpu_settings->cuda : trial.profile.gpu_settings->vulkan;
    entry = GpuLayers{"custom", layers};
  }
  return trial;
}

json::Value calibration_trial_body(std::string_view model_id) {
  json::Object message;
  message["role"] = "user";
  message["content"] = "Reply OK.";
  json::Array messages;
  messages.emplace_back(std::move(message));
  json::Object body;
  body["model"] = model_id;
  body["messages"] = std::move(messages);
  body["max_tokens"] = 1;
  body["temperature"] = 0;
  return body;
}

json::Value calibration_progress_document(const Profile& profile, std::uint32_t candidate) {
  json::Object progress;
  progress["candidate"] = candidate;
  progress["backend"] = profile.backend;
  progress["device"] = json::text_or_null(profile.device);
  progress["context"] = profile.context;
  return progress;
}

json::Value calibration_result_document(const Profile& profile, std::uint32_t gpu_layers) {
  json::Object result;
  result["gpu_layers"] = gpu_layers;
  result["backend"] = profile.backend;
  result["device"] = json::text_or_null(profile.device);
  result["context"] = profile.context;
  result["applies_to"] = "draft_only";
  return result;
}

bool calibration_evidence(const EngineLogState& log, const std::optional<std::string>& device) {
  return device && log.offloaded_layers != 0 && log.devices.size() == 1 && log.last_device == *device;
}

bool device_over_budget(const EngineLogState& log, std::string_view device, const MemoryBudgets& budgets) {
  const auto bus = log.device_bus_ids.find(std::string(device));
  if (bus == log.device_bus_ids.end() || !bus->second) return false;
  const auto budget = budgets.find(*bus->second);
  if (budget == budgets.end()) return false;
  std::uint64_t sum = 0;
  for (const auto& [key, bytes] : log.buffer_bytes) {
    if (key.first != device) continue;
    // More than can be counted is certainly more than any GPU holds.
    if (bytes > std::numeric_limits<std::uint64_t>::max() - sum) return true;
    sum += bytes;
  }
  return sum > budget->second;
}

Result<bool> check_calibration_reply(const Result<json::Value>& reply, bool evidence, bool misfit) {
  if (misfit) return false;
  if (!reply) return std::unexpected(calibration_error(calibration_code_of(reply.error().code)));
  if (!evidence) return std::unexpected(calibration_error("CALIBRATION_EVIDENCE_MISSING"));
  const json::Object* object = reply->if_object();
  const json::Value* choices = object ? object->if_contains("choices") : nullptr;
  const json::Array* list = choices ? choices->if_array() : nullptr;
  if (list && !list->empty() && list->front().is_object()) return true;
  return std::unexpected(calibration_error("CALIBRATION_RESPONSE_INVALID"));
}

}  // namespace tavrin
