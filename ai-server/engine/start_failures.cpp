#include "ai-server/engine/start_failures.hpp"

#include <mutex>

namespace tavrin::server {

std::shared_ptr<const EngineStartFailure> held_start_failure(EngineSlot& slot, std::string_view model,
                                                             std::string_view key,
                                                             std::chrono::steady_clock::time_point now) {
  auto failure = last_start_failure(slot, model);
  if (!failure || failure->identity_key != key || now >= failure->held_until) return nullptr;
  return failure;
}

void note_start_outcome(EngineSlot& slot, std::string_view model, std::string_view key, const Result<void>& outcome,
                        std::uint64_t failed_at, std::chrono::steady_clock::time_point now) {
  if (outcome) {
    std::lock_guard lock(slot.start_failures.mutex);
    if (auto found = slot.start_failures.value.find(model); found != slot.start_failures.value.end())
      slot.start_failures.value.erase(found);
    return;
  }
  if (!is_engine_start_failure(outcome.error())) return;
  auto failure = std::make_shared<EngineStartFailure>();
  failure->identity_key = std::string(key);
  failure->error = outcome.error();
  {
    // The readers of the ended process are done: the stop waited for them.
    std::lock_guard lock(slot.engine.log_state->mutex);
    failure->output = start_output_text(slot.engine.log_state->value);
  }
  failure->failed_at = failed_at;
  failure->held_until = now + slot.times.start_failure_hold;
  std::lock_guard lock(slot.start_failures.mutex);
  slot.start_failures.value.insert_or_assign(std::string(model), std::move(failure));
}

std::shared_ptr<const EngineStartFailure> last_start_failure(EngineSlot& slot, std::string_view model) {
  std::lock_guard lock(slot.start_failures.mutex);
  const auto found = slot.start_failures.value.find(model);
  return found == slot.start_failures.value.end() ? nullptr : found->second;
}

json::Object start_failures_value(EngineSlot& slot) {
  json::Object failures;
  std::lock_guard lock(slot.start_failures.mutex);
  for (const auto& [model, failure] : slot.start_failures.value) {
    json::Object entry;
    entry["code"] = failure->error.code;
    entry["output"] = failure->output;
    entry["failed_at"] = failure->failed_at;
    failures[model] = std::move(entry);
  }
  return failures;
}

}  // namespace tavrin::server
