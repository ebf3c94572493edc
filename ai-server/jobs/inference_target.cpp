/*
 * Resolves a model to its engine and profile, applies the requested context window and, where the
 * target carries a capability document, builds it again from the resulting profile.
 */
#include "ai-server/jobs/inference_target.hpp"

#include "ai-server/startup/state.hpp"

namespace tavrin::server {

Result<InferenceTarget> resolve_inference_target(const SharedData& shared, const EngineServices& services,
                                                 std::string_view model_id, std::optional<std::uint32_t> window) {
  // Holds references to this call's arguments, so it is good only until the call returns.
  const CapabilityDocumentBuilder build = [&](const InferenceTarget& resolved) {
    return services.build_effective_capabilities(shared, resolved);
  };
  auto resolved = resolve_model_and_engine(shared.installed, shared.profiles, model_id, build);
  if (!resolved) return resolved;
  auto target = apply_requested_context_window(std::move(*resolved), window);
  if (!target) return target;
  // The document describes the profile in force, so it follows the window.
  if (target->qualification) target->qualification = build(*target);
  return target;
}

}  // namespace tavrin::server
