#pragma once
// One resolved model: which installed model, engine and profile run a
// request, the digest that names that state, and the key that recognises a
// running engine for it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/config/profile.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin {

struct InferenceTarget {
  Offer model;
  Offer engine;
  Profile profile;
  // The model's effective capability document, for models of the file distribution.
  std::optional<json::Value> qualification;
};

// `model_info.maximum_context` when given, else the offer's `context`.
std::uint32_t model_maximum_context(const Offer& model);

// {id, version, sha256, llm, quantization} of an installed package.
json::Value inference_identity_value(const Offer& offer);

// SHA-256 of the compact fingerprint document, 64 lower-case hex digits.
std::string model_fingerprint(const InferenceTarget& target);

// The compact text of {"model", "engine", "profile"} in their record forms;
// STORAGE_UNAVAILABLE (500) when a record holds a number JSON cannot carry.
Result<std::string> engine_identity_key(const InferenceTarget& target);

// The request's own context window in place of the profile's:
// CONTEXT_WINDOW_EXCEEDS_MODEL or INVALID_PROFILE (400).
Result<InferenceTarget> apply_requested_context_window(InferenceTarget target, std::optional<std::uint32_t> window);

// Platform absent or this system's, architecture absent or this machine's.
bool offer_fits_machine(const Offer& offer);

// Given the target as resolved so far (no document yet).
using CapabilityDocumentBuilder = std::function<json::Value(const InferenceTarget& target)>;

// For callers that only ask whether a model resolves: the document plays no part in that.
inline json::Value no_capability_document(const InferenceTarget&) { return json::Value(nullptr); }

// The model, engine and profile in force for `model_id`: MODEL_NOT_INSTALLED
// (400), ENGINE_NOT_INSTALLED (503), INVALID_PROFILE or
// MODEL_ENGINE_INCOMPATIBLE (400).
Result<InferenceTarget> resolve_model_and_engine(const std::vector<Offer>& installed, const Profiles& profiles,
                                                 std::string_view model_id,
                                                 const CapabilityDocumentBuilder& build_capabilities);

// (offer id, profile in force), or nothing when the offer does not resolve.
std::optional<std::pair<std::string, Profile>> effective_profile_entry(const std::vector<Offer>& installed,
                                                                       const Profiles& profiles, const Offer& offer,
                                                                       const CapabilityDocumentBuilder& build_capabilities);

}  // namespace tavrin
