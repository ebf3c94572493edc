#include "ai-server/jobs/component_references.hpp"

#include "ai-core/engine/inference_target.hpp"

namespace tavrin::server {

bool component_is_referenced(const SharedData& shared, std::string_view id) {
  for (const auto& [model, profile] : shared.profiles)
    if (profile.engine == id) return true;
  // Only the engine's id is looked at: no capability document is built.
  for (const Offer& offer : shared.installed) {
    if (offer.kind != "model") continue;
    auto target = resolve_model_and_engine(shared.installed, shared.profiles, offer.id, no_capability_document);
    if (target && target->engine.id == id) return true;
  }
  return false;
}

}  // namespace tavrin::server
