#pragma once
// Turning a profile's backend ("cpu", "cuda", "vulkan" or "auto") into a
// running engine on one concrete backend and device.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/engine/inference_target.hpp"
#include "ai-server/engine/engine_slot.hpp"

namespace tavrin::server {

struct AppState;

// The first listed device of a GPU backend ("CUDA" names for "cuda",
// "Vulkan" names otherwise) that is `wanted`, when a device is wanted.
std::optional<std::string> choose_device(const std::vector<std::string>& devices, std::string_view backend,
                                         const std::optional<std::string>& wanted);

// The only way engines are started. Keeps an engine of the same identity;
// otherwise stops it, checks the installed files again, picks backend and
// device (falling back in order for "auto") and starts the engine. On success
// the slot's identity is the given target's, not the candidate's.
boost::asio::awaitable<Result<void>> start_engine_for_profile(RunningEngine& engine, const AppState& state,
                                                              const InferenceTarget& target);

}  // namespace tavrin::server
