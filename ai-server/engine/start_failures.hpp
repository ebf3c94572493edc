#pragma once
// Failed engine starts, the last one of each model: held for a while, so
// that retries of the same model, engine and profile fail at once with the
// same error instead of starting the engine again; a change of any of them
// tries again at once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/engine/engine_slot.hpp"

namespace tavrin::server {

// The failure that holds back a start of `key` for `model`, if one does.
std::shared_ptr<const EngineStartFailure> held_start_failure(EngineSlot& slot, std::string_view model,
                                                             std::string_view key,
                                                             std::chrono::steady_clock::time_point now);

// After a start of `key` for `model`, under the slot's lock: a start the
// engine failed is held, with the lines the engine printed; a success
// forgets the model's failure. Other failures (files, devices, a stop)
// change nothing.
void note_start_outcome(EngineSlot& slot, std::string_view model, std::string_view key, const Result<void>& outcome,
                        std::uint64_t failed_at, std::chrono::steady_clock::time_point now);

// A start of `key` for `model` refused for the engine process `process`
// that does not end: the model's last failure, naming it, held back for no
// time (the next request looks again).
void note_unending_refusal(EngineSlot& slot, std::string_view model, std::string_view key, const ApiError& error,
                           pid_t process, std::uint64_t failed_at, std::chrono::steady_clock::time_point now);

// The model's last failed start, if no start has succeeded since.
std::shared_ptr<const EngineStartFailure> last_start_failure(EngineSlot& slot, std::string_view model);

// {model id: {"code","output","failed_at"[,"process"]}} of every model's last
// failed start, and of each model whose engine process does not end; a
// refusal that names a process since ended is left out.
json::Object start_failures_value(EngineSlot& slot);

}  // namespace tavrin::server
