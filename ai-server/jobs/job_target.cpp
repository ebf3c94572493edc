/*
 * Brings a submission into one request form, then settles what serves that request or why it is
 * refused. The API and the kind pick the path into that form: chat requests are normalized and
 * validated here, while the Responses forms go to the engine services. Resolving a target comes
 * next, followed by checks that end at the first failure, so their order decides which error a
 * caller sees. A translated request carries the fingerprint it was made for, which ties the two
 * stages together if the configuration changes between them.
 */
#include "ai-server/jobs/job_target.hpp"

#include <algorithm>
#include <limits>

#include "ai-core/inference/reasoning.hpp"
#include "ai-core/inference/request.hpp"
#include "ai-server/jobs/inference_target.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

namespace {

// An absent, negative or non-integer window gives nullopt, so resolution sees no requested size
// rather than an error.
std::optional<std::uint32_t> requested_window(const json::Value& request) {
  const json::Value* window = json::member(request, "context_window");
  if (!window) return std::nullopt;
  std::uint64_t value = 0;
  if (window->is_uint64())
    value = window->get_uint64();
  else if (window->is_int64() && window->get_int64() >= 0)
    value = static_cast<std::uint64_t>(window->get_int64());
  else
    return std::nullopt;
  // Clamped because a plain cast would wrap: 4294967297 would become a window of 1, where here it
  // becomes 4294967295.
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

bool lists(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// For a model without a capability document, its own capability list decides.
Result<void> check_offer_capabilities(const Offer& model, const json::Value& request) {
  const json::Value* messages = json::member(request, "messages");
  // The search runs over the serialized text, so it finds the quoted word at any depth, as a key
  // or as a whole string value. Prose that quotes the word does not match, since its quotes are
  // escaped there.
  if (messages && json::write_compact(*messages).find("\"image_url\"") != std::string::npos &&
      !lists(model.capabilities, "vision"))
    return fail(400, "VISION_UNAVAILABLE");
  // Presence alone counts: an empty tools array needs the capability too.
  if (json::member(request, "tools") && !lists(model.capabilities, "tools")) return fail(400, "CAPABILITY_UNAVAILABLE");
  if (json::member(request, "response_format") && !lists(model.capabilities, "json_schema"))
    return fail(400, "CAPABILITY_UNAVAILABLE");
  return {};
}

// The translation records the model fingerprint it computed.
bool translated_for(std::string_view api, const json::Value& request, std::string_view model_fingerprint) {
  if (api != "responses" && api != "responses_input_tokens") return true;
  const json::Value* responses = json::member(request, "_tavrin_responses");
  const json::Value* recorded = responses ? json::member(*responses, "fingerprint") : nullptr;
  // A translated request with no recorded fingerprint, or one that is not a string, counts as a
  // mismatch.
  return recorded && recorded->is_string() && recorded->get_string() == model_fingerprint;
}

}  // namespace

Result<json::Value> engine_form(const AppState& state, const Auth& auth, const Submission& submission) {
  const EngineServices& services = *state.engine_services;
  if (submission.api == "chat_completions") {
    auto request = normalize_chat_request(submission.request);
    if (!request) return std::unexpected(api_error_from_validation(request.error()));
    if (auto valid = validate_chat_request(*request); !valid)
      return std::unexpected(api_error_from_validation(valid.error()));
    return std::move(*request);
  }
  if (submission.api == "responses") return services.translate_responses_request(state, auth, submission.request);
  // Any other kind under this API falls through to UNSUPPORTED_API.
  if (submission.api == "responses_input_tokens" && submission.kind == "count")
    return services.translate_input_tokens_request(state, auth, submission.request);
  return fail(400, "UNSUPPORTED_API");
}

Result<JobTarget> job_target(const AppState& state, const SharedData& shared, std::string_view api,
                             const json::Value& request, const HeaderReading& expected) {
  const EngineServices& services = *state.engine_services;
  const json::Value* model = json::member(request, "model");
  const std::string model_id = model && model->is_string() ? std::string(model->get_string()) : std::string();
  auto target = resolve_inference_target(shared, services, model_id, requested_window(request));
  if (!target) {
    // A caller that sent an expected fingerprint gets the conflict in place of the resolution
    // error.
    if (expected.present) return fail(409, "MODEL_CONFIGURATION_CHANGED");
    return std::unexpected(target.error());
  }
  std::string fingerprint = model_fingerprint(*target);
  if (auto effort = check_reasoning_effort(target->qualification, request); !effort)
    return std::unexpected(effort.error());
  if (auto capable = services.check_request_capabilities(*target, request); !capable)
    return std::unexpected(capable.error());
  if (api == "responses_input_tokens" && !services.exact_token_count_qualified(*target, request))
    return fail(400, "COUNT_UNQUALIFIED");
  // The fingerprint is already taken, so the ids recorded here have no part in it.
  services.request_qualification_ids(*target, request);
  if (!translated_for(api, request, fingerprint)) return fail(409, "MODEL_CONFIGURATION_CHANGED");
  // Without a readable expected value there is nothing to compare, and the target is accepted as
  // resolved.
  if (expected.text && *expected.text != fingerprint) return fail(409, "MODEL_CONFIGURATION_CHANGED");
  if (!target->qualification)
    if (auto capable = check_offer_capabilities(target->model, request); !capable)
      return std::unexpected(capable.error());
  return JobTarget{std::move(*target), std::move(fingerprint)};
}

}  // namespace tavrin::server
