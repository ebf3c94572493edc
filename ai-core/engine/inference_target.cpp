/*
 * Turns a model id into a model, an engine and a profile that fit each other, and derives a digest
 * and a comparison key from the result. Resolution finds the model, takes its saved profile or
 * builds a default one, then looks up the engine that the profile names and checks the pair. A
 * request's own context window is a separate step on a target already resolved. Targets hold
 * copies, so they do not depend on the installed list afterwards.
 */
#include "ai-core/engine/inference_target.hpp"

#include <algorithm>
#include <cmath>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin {

namespace {

using json::member_or_null;

// Only the identity, or failing that the state and reason, enters the fingerprint; other changes
// in the document leave the digest alone.
json::Value qualification_value(const json::Value& document) {
  if (const auto* object = document.if_object())
    if (const auto* identity = object->if_contains("effective_identity")) return *identity;
  json::Object fallback;
  fallback["state"] = member_or_null(document, "state");
  fallback["reason"] = member_or_null(document, "reason");
  return fallback;
}

// The writer turns a non-finite number into null, which would let two
// different records share one key.
bool writable(const json::Value& value) {
  // Recurses through arrays and objects, so one infinite number at any depth refuses the whole
  // value.
  switch (value.kind()) {
    case boost::json::kind::double_: return std::isfinite(value.get_double());
    case boost::json::kind::array:
      return std::all_of(value.get_array().begin(), value.get_array().end(), writable);
    case boost::json::kind::object:
      return std::all_of(value.get_object().begin(), value.get_object().end(),
                         [](const auto& member) { return writable(member.value()); });
    default: return true;
  }
}

// The pointer leads into `installed` and holds only while that vector is unchanged. The machine
// check applies to engines alone, and the first match wins.
const Offer* find_offer(const std::vector<Offer>& installed, std::string_view id, std::string_view kind) {
  for (const Offer& offer : installed)
    if (offer.id == id && offer.kind == kind && (kind != "engine" || offer_fits_machine(offer))) return &offer;
  return nullptr;
}

bool lists(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::uint32_t model_maximum_context(const Offer& model) {
  if (model.model_info && model.model_info->maximum_context) return *model.model_info->maximum_context;
  return model.context;
}

json::Value inference_identity_value(const Offer& offer) {
  json::Object identity;
  identity["id"] = offer.id;
  identity["version"] = offer.version;
  identity["sha256"] = offer.sha256;
  // Both model fields are written as null for an offer without model info, so the set of keys
  // stays the same.
  identity["llm"] = offer.model_info ? json::Value(offer.model_info->model_id) : json::Value(nullptr);
  identity["quantization"] = offer.model_info ? json::text_or_null(offer.model_info->quantization) : json::Value(nullptr);
  return identity;
}

std::string model_fingerprint(const InferenceTarget& target) {
  json::Object document;
  document["model"] = inference_identity_value(target.model);
  document["engine"] = inference_identity_value(target.engine);
  document["profile"] = json::to_value(target.profile);
  // Exactly one of `capabilities` and `qualification` is written. A document that is JSON null
  // still counts as present, since the test asks whether the optional is filled.
  if (!target.qualification) {
    json::Array capabilities;
    for (const auto& capability : target.model.capabilities) capabilities.emplace_back(capability);
    document["capabilities"] = std::move(capabilities);
  }
  document["maximum_context"] = model_maximum_context(target.model);
  if (target.qualification) document["qualification"] = qualification_value(*target.qualification);
  return sha256_hex(json::write_compact(document));
}

// The key is built from the offers' record forms, where the fingerprint takes five identity fields
// of each. The capability document is not part of it.
Result<std::string> engine_identity_key(const InferenceTarget& target) {
  json::Object key;
  key["model"] = offer_to_json_value(target.model);
  key["engine"] = offer_to_json_value(target.engine);
  key["profile"] = json::to_value(target.profile);
  const json::Value value(std::move(key));
  if (!writable(value)) return std::unexpected(storage_unavailable_error());
  return json::write_compact(value);
}

Result<InferenceTarget> apply_requested_context_window(InferenceTarget target, std::optional<std::uint32_t> window) {
  // Without a window the target goes back as it came, with no second validation.
  if (!window) return target;
  // The limit itself is allowed: with a maximum of 8192, 8192 passes and 8193 is refused. This
  // test precedes the profile's own rules, so an oversized window gets this code.
  if (*window > model_maximum_context(target.model)) return fail(400, "CONTEXT_WINDOW_EXCEEDS_MODEL");
  target.profile.context = *window;
  if (auto valid = validate_profile(target.profile); !valid)
    return std::unexpected(api_error_from_validation(std::move(valid.error())));
  return target;
}

bool offer_fits_machine(const Offer& offer) {
  return (!offer.platform || *offer.platform == own_platform) &&
         (!offer.architecture || *offer.architecture == own_architecture());
}

Result<InferenceTarget> resolve_model_and_engine(const std::vector<Offer>& installed, const Profiles& profiles,
                                                 std::string_view model_id,
                                                 const CapabilityDocumentBuilder& build_capabilities) {
  const Offer* model = find_offer(installed, model_id, "model");
  if (!model) return fail(400, "MODEL_NOT_INSTALLED");

  Profile profile;
  // A saved profile is taken even when its engine is no longer installed; the lookup below then
  // fails instead of choosing another engine.
  if (const auto saved = profiles.find(std::string(model_id)); saved != profiles.end()) {
    profile = saved->second;
  } else {
    // The installed order decides, not the order of the compatible list.
    const auto engine = std::find_if(installed.begin(), installed.end(), [&](const Offer& offer) {
      return offer.kind == "engine" && lists(model->compatible_engines, offer.id) && offer_fits_machine(offer);
    });
    // The same code covers no engine at all and engines that are installed but not compatible or
    // not for this machine.
    if (engine == installed.end()) return fail(503, "ENGINE_NOT_INSTALLED");
    // The default starts from the offer's `context`, not from the model's maximum.
    profile = default_profile(engine->id, model->context);
  }
  if (auto valid = validate_profile(profile); !valid)
    return std::unexpected(api_error_from_validation(std::move(valid.error())));

  // A saved profile can name any engine, so existence, compatibility, context limit and backend
  // are all checked here, whichever way the profile came about.
  const Offer* engine = find_offer(installed, profile.engine, "engine");
  if (!engine) return fail(503, "ENGINE_NOT_INSTALLED");
  if (!lists(model->compatible_engines, engine->id)) return fail(400, "MODEL_ENGINE_INCOMPATIBLE");
  if (profile.context > model_maximum_context(*model)) return fail(400, "MODEL_ENGINE_INCOMPATIBLE");
  if (!engine_supports_backend(*engine, profile.backend)) return fail(400, "MODEL_ENGINE_INCOMPATIBLE");

  // The profile is moved away here; later steps must read `target.profile`.
  InferenceTarget target{*model, *engine, std::move(profile), std::nullopt};
  // The builder sees the target with its qualification still empty. For models of another
  // distribution it is not called.
  if (model->distribution == files_distribution) target.qualification = build_capabilities(target);
  return target;
}

std::optional<std::pair<std::string, Profile>> effective_profile_entry(const std::vector<Offer>& installed,
                                                                       const Profiles& profiles, const Offer& offer,
                                                                       const CapabilityDocumentBuilder& build_capabilities) {
  // The reason for a failure is dropped. The builder still runs for a file-distribution model
  // although only the profile is kept, so a caller can pass no_capability_document to spare the
  // work.
  auto target = resolve_model_and_engine(installed, profiles, offer.id, build_capabilities);
  if (!target) return std::nullopt;
  return std::pair{offer.id, std::move(target->profile)};
}

}  // namespace tavrin
