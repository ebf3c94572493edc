/*
 * Describes each installed model for clients: its capabilities, context sizes, limits and whether
 * a request would resolve. Discovery checks the query, then walks the installed components under
 * the shared-data lock, resolves each model against its engine and profile, and builds one entry
 * from the model and that resolution. A failed resolution does not drop the model; its error code
 * becomes the entry's reason. Where the resolved target carries a capability document, that
 * evidence is used in place of what the package lists.
 */
#include "ai-server/engine/model_discovery.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "ai-core/capabilities/capability_projections.hpp"
#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/engine/inference_target.hpp"
#include "ai-core/files/input_file_policy.hpp"
#include "ai-core/inference/reasoning.hpp"
#include "ai-server/jobs/inference_target.hpp"

namespace tavrin::server {

namespace {

// The names reported for a model, whether the states come from a capability document or from the
// package.
constexpr std::array<std::string_view, 4> capability_names{"text", "vision", "json_schema", "tools"};
constexpr std::uint32_t window_minimum = 512;
constexpr std::uint32_t window_maximum = 262144;

bool of_files_distribution(const Offer& offer) { return offer.distribution == files_distribution; }

// How far one model got: the base resolution, then the one with the window.
struct Resolution {
  std::optional<std::uint32_t> default_context;
  // Starts as an error, so document() is null until a target has resolved.
  Result<InferenceTarget> target = std::unexpected(ApiError{});

  // The resolved target's capability document, when there is one.
  const json::Value* document() const {
    // The pointer leads into this object's own target and lasts only as long as that target does.
    return target && target->qualification ? &*target->qualification : nullptr;
  }
};

// Resolves twice: first without a window, to learn the profile's default context, then with the
// requested one. If the first fails, its error is kept and there is no default; if only the second
// fails, the default context is still reported beside the error.
Resolution resolve(const SharedData& shared, const EngineServices& services, const Offer& model,
                   std::optional<std::uint32_t> window) {
  Resolution resolution;
  const CapabilityDocumentBuilder build = [&](const InferenceTarget& target) {
    return services.build_effective_capabilities(shared, target);
  };
  auto base = resolve_model_and_engine(shared.installed, shared.profiles, model.id, build);
  if (!base) {
    resolution.target = std::unexpected(std::move(base.error()));
    return resolution;
  }
  resolution.default_context = base->profile.context;
  resolution.target = resolve_inference_target(shared, services, model.id, window);
  return resolution;
}

// Null when the document or its member is not an object. The pointer borrows from the document.
const json::Value* capabilities_of(const json::Value& document) {
  if (!document.is_object()) return nullptr;
  const auto found = document.get_object().find("capabilities");
  return found == document.get_object().end() || !found->value().is_object() ? nullptr : &found->value();
}

// A missing capabilities object and a missing name both give null, so callers cannot tell them
// apart.
const json::Value* capability_member(const json::Value& document, std::string_view name) {
  const json::Value* capabilities = capabilities_of(document);
  if (!capabilities) return nullptr;
  const auto found = capabilities->get_object().find(name);
  return found == capabilities->get_object().end() ? nullptr : &found->value();
}

json::Value capabilities_value(const Offer& model, const Resolution& resolution) {
  if (const json::Value* document = resolution.document())
    return capabilities::copy_capability_states(*document, capability_names);
  json::Object out;
  for (std::string_view name : capability_names) out[name] = offer_capability_support(model, name);
  return out;
}

// JSON null without a document, and a document that is not an object is passed on unchanged.
// `effective_identity` is erased from a copy, so the target's own document keeps it.
json::Value qualification_value(const Resolution& resolution) {
  const json::Value* document = resolution.document();
  if (!document) return nullptr;
  if (!document->is_object()) return *document;
  json::Object published = document->get_object();
  published.erase("effective_identity");
  return published;
}

// The value at /capabilities/contextLength of a package qualification, when
// it is a non-negative integer written without fraction or exponent.
json::Value package_qualified_context(const Offer& model) {
  if (!model.model_info || !model.model_info->qualification.is_object()) return nullptr;
  const auto capabilities = model.model_info->qualification.get_object().find("capabilities");
  if (capabilities == model.model_info->qualification.get_object().end() || !capabilities->value().is_object())
    return nullptr;
  const auto length = capabilities->value().get_object().find("contextLength");
  if (length == capabilities->value().get_object().end()) return nullptr;
  const json::Value& value = length->value();
  // An integer may be held signed or unsigned, so both are tried. 8192 is returned as it is; -1
  // gives null, and so does 8192.0, which is held as a double.
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) return value.get_int64();
  return nullptr;
}

// The package's own qualification answers for models outside the files distribution. For the
// others the context counts as qualified only when the document has `context_measured` set to
// true; missing, false or not a boolean gives null.
json::Value qualified_context(const Offer& model, const Resolution& resolution) {
  if (!of_files_distribution(model)) return package_qualified_context(model);
  const json::Value* document = resolution.document();
  if (!document || !document->is_object()) return nullptr;
  const auto measured = document->get_object().find("context_measured");
  if (measured == document->get_object().end() || !measured->value().is_bool() || !measured->value().get_bool())
    return nullptr;
  // A document exists only when the target resolved, so the target holds a value here.
  return resolution.target->profile.context;
}

json::Value technical_limits(std::uint32_t maximum_context) {
  json::Object window;
  window["minimum"] = window_minimum;
  // Capped by both the model and the general limit: a model maximum of 32768 stays 32768, and
  // 1000000 becomes 262144.
  window["maximum"] = std::min(maximum_context, window_maximum);
  json::Object output;
  output["minimum"] = 1;
  output["maximum"] = 131072;
  json::Object limits;
  limits["context_window"] = std::move(window);
  limits["max_output_tokens"] = std::move(output);
  limits["context_safety_margin_tokens"] = 128;
  return limits;
}

// With a document, a state it lacks is published as null and not filled in from the package. The
// package is asked only when there is no document at all.
json::Value attachments_value(const Offer& model, const Resolution& resolution) {
  json::Object attachments;
  if (const json::Value* document = resolution.document()) {
    const json::Value* text = capability_member(*document, "text");
    const json::Value* vision = capability_member(*document, "vision");
    attachments["text"] = text ? *text : json::Value();
    attachments["images"] = vision ? *vision : json::Value();
  } else {
    attachments["text"] = offer_capability_support(model, "text");
    attachments["images"] = offer_capability_support(model, "vision");
  }
  // Only published evidence limits how images are counted: a model without it has them counted
  // by its engine, as any request is.
  attachments["requires_image_count_qualification"] = of_files_distribution(model);
  attachments["limits"] = input_file_policy().at("limits");
  return attachments;
}

json::Value or_null(const std::optional<std::uint32_t>& value) {
  return value ? json::Value(*value) : json::Value();
}

// Resolved and unresolved entries have the same members. When resolved, `context`, `engine` and
// `model_fingerprint` are taken from the target and `reason` is null; otherwise those three are
// null and `reason` holds the error code. `default_context` stands apart, since it can be known
// even when the requested window did not resolve.
json::Value inference_model_entry(const Offer& model, const Resolution& resolution) {
  const bool resolved = resolution.target.has_value();
  const std::uint32_t maximum_context = model_maximum_context(model);
  json::Object entry;
  entry["id"] = model.id;
  entry["identity"] = inference_identity_value(model);
  entry["capabilities"] = capabilities_value(model, resolution);
  entry["qualification"] = qualification_value(resolution);
  entry["reasoning"] = resolved ? reasoning_descriptor(resolution.target->qualification) : json::Value();
  entry["default_context"] = or_null(resolution.default_context);
  entry["context"] = resolved ? json::Value(resolution.target->profile.context) : json::Value();
  entry["maximum_context"] = maximum_context;
  entry["qualified_context"] = qualified_context(model, resolution);
  entry["technical_limits"] = technical_limits(maximum_context);
  entry["qualification_scope"] = "published_evidence_not_local_guarantee";
  entry["attachments"] = attachments_value(model, resolution);
  entry["engine"] = resolved ? inference_identity_value(resolution.target->engine) : json::Value();
  entry["can_submit"] = resolved;
  entry["reason"] = resolved ? json::Value() : json::Value(resolution.target.error().code);
  entry["model_fingerprint"] = resolved ? json::Value(model_fingerprint(*resolution.target)) : json::Value();
  return entry;
}

// An empty query passes. A window needs a model beside it and must lie within 512 to 262144, both
// ends included, so 511 is refused. The three failures share one code.
Result<void> check_query(const InferenceModelsQuery& query) {
  if (query.model && !is_valid_component_id(*query.model))
    return std::unexpected(api_error_bad_request("INVALID_MODEL_DISCOVERY"));
  if (query.context_window && !query.model) return std::unexpected(api_error_bad_request("INVALID_MODEL_DISCOVERY"));
  if (query.context_window && (*query.context_window < window_minimum || *query.context_window > window_maximum))
    return std::unexpected(api_error_bad_request("INVALID_MODEL_DISCOVERY"));
  return {};
}

}  // namespace

std::string_view offer_capability_support(const Offer& model, std::string_view name) {
  // An empty list says nothing about the model, so it means unknown, not unsupported. With only
  // "text" listed, "text" is supported and "vision" unsupported.
  if (of_files_distribution(model) || model.capabilities.empty()) return "unknown";
  const bool listed = std::find(model.capabilities.begin(), model.capabilities.end(), name) != model.capabilities.end();
  return listed ? "supported" : "unsupported";
}

Result<json::Value> discover_inference_models(const AppState& state, const InferenceModelsQuery& query) {
  if (auto valid = check_query(query); !valid) return std::unexpected(std::move(valid.error()));
  json::Array data;
  {
    // Held across the whole loop, so the entries describe one state of the installed components.
    // The references and resolutions inside depend on it.
    std::lock_guard lock(state.shared->mutex);
    const SharedData& shared = state.shared->value;
    for (const Offer& component : shared.installed) {
      if (component.kind != "model") continue;
      if (query.model && component.id != *query.model) continue;
      const Resolution resolution = resolve(shared, *state.engine_services, component, query.context_window);
      data.push_back(inference_model_entry(component, resolution));
    }
  }
  // Only a named model can be missing: without a name, an empty list is a valid answer. The id of
  // an installed component of another kind also ends here.
  if (query.model && data.empty()) return std::unexpected(api_error_bad_request("MODEL_NOT_INSTALLED"));
  json::Object answer;
  answer["data"] = std::move(data);
  answer["discovery_loads_model"] = false;
  answer["discovery_proves_inference"] = false;
  return answer;
}

boost::asio::awaitable<HttpResponse> list_inference_models(RouteInput input, InferenceModelsQuery query) {
  // The lock is taken and released inside this call, so the JSON text is written without it.
  auto answer = discover_inference_models(input.state, query);
  if (!answer) co_return api_error_response(answer.error());
  co_return json_response(200, json::write_compact(*answer));
}

}  // namespace tavrin::server
