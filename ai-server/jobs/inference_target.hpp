#pragma once
// A model resolved as a request for it would run: installed model, engine,
// profile with the request's context window, and the capability document
// rebuilt for that profile.
#include <cstdint>
#include <optional>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/engine/inference_target.hpp"
#include "ai-server/engine/engine_services.hpp"

namespace tavrin::server {

// Under the shared-data lock. The errors of the resolution and of the
// window, unchanged.
Result<InferenceTarget> resolve_inference_target(const SharedData& shared, const EngineServices& services,
                                                 std::string_view model_id, std::optional<std::uint32_t> window);

}  // namespace tavrin::server
