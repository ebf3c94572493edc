/*
 * Decides whether the engine's own token count of a request may be promised as exact on one
 * target. Published profiles are matched to the request by reasoning effort and by whether it
 * carries images. For text the profile's capability summary settles the matter; for images the
 * engine body is also built, and its reasoning controls and the assertion limits must agree with
 * the profile. A member of the wrong shape reads as null or empty, so a malformed profile fails to
 * match instead of raising an error.
 */
#include "ai-core/capabilities/exact_token_count.hpp"

#include "ai-core/capabilities/json_reading.hpp"
#include "ai-core/capabilities/request_qualification.hpp"
#include "ai-core/engine/engine_body.hpp"

namespace tavrin::capabilities {

namespace {

// The search goes on past a supported assertion whose limits fail, so a later one can still
// qualify.
bool supported_count_assertion_holds(const json::Value& profile, const InferenceTarget& target,
                                     const json::Value& request) {
  for (const auto& assertion : elements(member(profile, "assertions"))) {
    if (is_text(member(assertion, "capability"), "tokens.count_exact") && is_text(member(assertion, "state"), "supported") &&
        assertion_limits_hold(assertion, target.profile.context, request)) {
      return true;
    }
  }
  return false;
}

}  // namespace

json::Object body_reasoning_controls(const json::Value& body) {
  json::Object controls;
  if (!body.is_object()) return controls;
  const auto& object = body.get_object();
  if (const auto* effort = object.if_contains("reasoning_effort")) controls["reasoning_effort"] = *effort;
  if (const auto* budget = object.if_contains("reasoning_budget_tokens")) controls["reasoning_budget_tokens"] = *budget;
  const auto& kwargs = member(body, "chat_template_kwargs");
  if (kwargs.is_object()) {
    if (const auto* thinking = kwargs.get_object().if_contains("enable_thinking")) {
      controls["chat_template_kwargs.enable_thinking"] = *thinking;
    }
  }
  return controls;
}

bool exact_token_count_qualified(const InferenceTarget& target, const json::Value& request) {
  const bool images = request_contains_images(request);
  // Without published evidence there is no tested configuration to hold the engine to: its own
  // count, of images as of text, is the one it will use for the request.
  if (!target.qualification) return true;
  const json::Value* effort = request.is_object() ? request.get_object().if_contains("reasoning_effort") : nullptr;
  const auto& kwargs = member(request, "chat_template_kwargs");
  // Template arguments without an effort cannot be matched to a profile's settings below; an empty
  // object counts as none.
  if (effort == nullptr && kwargs.is_object() && !kwargs.get_object().empty()) return false;
  for (const auto& profile : elements(member(*target.qualification, "profiles"))) {
    const auto& settings = member(profile, "settings");
    const bool effort_matches = effort != nullptr ? member(settings, "reasoning_effort") == *effort
                                                  : settings.is_object() && settings.get_object().empty();
    if (!effort_matches || is_text(member(profile, "domain"), "images") != images) continue;
    if (images && effort == nullptr && !is_text(member(profile, "omission"), "tested")) continue;
    if (!is_text(member(member(profile, "capabilities"), "tokens.count_exact"), "supported")) continue;
    if (!images) return true;
    const json::Value body = build_engine_body_with_profile(target, request);
    // The whole object has to be equal: a body that also carries a token budget does not match
    // settings holding just an effort.
    if (json::Value(body_reasoning_controls(body)) == settings && supported_count_assertion_holds(profile, target, request)) {
      return true;
    }
  }
  return false;
}

}  // namespace tavrin::capabilities
