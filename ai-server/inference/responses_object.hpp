#pragma once
// The Responses object of a job, built from the engine's chat completion: the
// message, the function calls in the order the stream announced them, and,
// when reasoning came with tool calls, a reasoning item that carries the turn
// sealed (encrypted and authenticated, its `encrypted_content`) for the
// client to send back.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/engine/inference_target.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::server {

struct AppState;

// Seals a reasoning state into its token.
using ReasoningSealer = std::function<Result<std::string>(const json::Value& state)>;

// The object; `now` is the sealing time of a reasoning state.
Result<json::Value> build_responses_object_with(std::string_view job_id, const json::Value& request,
                                                const InferenceTarget& target, std::uint64_t created_at,
                                                const json::Value& completion, std::uint64_t now,
                                                const ReasoningSealer& seal);

// The same with the process's key and clock.
Result<json::Value> build_responses_object(const AppState& state, std::string_view job_id, const json::Value& request,
                                           const InferenceTarget& target, std::uint64_t created_at,
                                           const json::Value& completion);

}  // namespace tavrin::server
