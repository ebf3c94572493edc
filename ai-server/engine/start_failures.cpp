/*
 * Records the last failed engine start of each model in a map with its own mutex, decides whether
 * a new start must be refused, and reports the records as JSON. Both note functions build a
 * complete record first and then swap it in under the map's lock, one record per model. Lookups
 * hand out shared pointers, so a caller can go on reading a record after the map has replaced or
 * erased it. The engine log's lock and the map's lock are taken one after the other, not nested.
 */
#include "ai-server/engine/start_failures.hpp"

#include <algorithm>
#include <mutex>

#include "ai-server/engine/engine_stop.hpp"

namespace tavrin::server {

std::shared_ptr<const EngineStartFailure> held_start_failure(EngineSlot& slot, std::string_view model,
                                                             std::string_view key,
                                                             std::chrono::steady_clock::time_point now) {
  auto failure = last_start_failure(slot, model);
  // The hold ends at held_until itself: a record made at 100 s with a 30 s hold refuses at 129 s
  // and no longer at 130 s. A different key is let through at once.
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

void note_unending_refusal(EngineSlot& slot, std::string_view model, std::string_view key, const ApiError& error,
                           pid_t process, std::uint64_t failed_at, std::chrono::steady_clock::time_point now) {
  auto failure = std::make_shared<EngineStartFailure>();
  failure->identity_key = std::string(key);
  failure->error = error;
  failure->process = process;
  failure->failed_at = failed_at;
  // held_start_failure refuses only while now is before held_until, so this record holds no start
  // back, yet last_start_failure still returns it.
  failure->held_until = now;
  std::lock_guard lock(slot.start_failures.mutex);
  slot.start_failures.value.insert_or_assign(std::string(model), std::move(failure));
}

std::shared_ptr<const EngineStartFailure> last_start_failure(EngineSlot& slot, std::string_view model) {
  std::lock_guard lock(slot.start_failures.mutex);
  const auto found = slot.start_failures.value.find(model);
  return found == slot.start_failures.value.end() ? nullptr : found->second;
}

json::Object start_failures_value(EngineSlot& slot) {
  // Taken first, each lock alone.
  const std::vector<UnendingEngine> unending = unending_engines(slot.engine);
  const auto lingers = [&unending](std::int64_t pid) {
    return std::any_of(unending.begin(), unending.end(), [pid](const UnendingEngine& u) { return u.pid == pid; });
  };
  const auto entry = [](std::string_view code, const std::string& output, std::uint64_t failed_at,
                        std::optional<std::int64_t> process) {
    json::Object value;
    value["code"] = code;
    value["output"] = output;
    value["failed_at"] = failed_at;
    if (process) value["process"] = *process;
    return value;
  };
  json::Object failures;
  {
    std::lock_guard lock(slot.start_failures.mutex);
    for (const auto& [model, failure] : slot.start_failures.value) {
      // The record stays in the map; it is only left out of the report once its process is gone.
      if (failure->process && !lingers(*failure->process)) continue;
      failures[model] = entry(failure->error.code, failure->output, failure->failed_at, failure->process);
    }
  }
  // Runs after the recorded failures, so a record with its own code and output wins over this
  // generic entry; of two unending engines of one model, the first is reported.
  for (const UnendingEngine& u : unending)
    if (!u.model.empty() && !failures.contains(u.model))
      failures[u.model] = entry(engine_not_ending_code, "", u.since, u.pid);
  return failures;
}

}  // namespace tavrin::server
