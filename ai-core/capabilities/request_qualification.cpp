/*
 * Checks a request against the qualification document attached to an inference target, and picks
 * the assertion and evidence ids that back that request. check_request_capabilities derives the
 * capabilities the request needs and refuses it when a matching profile rules one out or no
 * eligible profile supports it. request_qualification_ids walks the same profiles and rewrites two
 * id lists in the document. Both select profiles by the request's reasoning effort, but without an
 * effort the check also demands a tested omission. Without a document both do nothing.
 */
#include "ai-core/capabilities/request_qualification.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/capabilities/json_reading.hpp"
#include "ai-core/engine/engine_arguments.hpp"

namespace tavrin::capabilities {

namespace {


// For these, check_request_capabilities falls back to support from any profile when no matching
// one has it. An image request with effort "medium" can thus count as qualified for vision through
// a profile tested with "none". assertion_applies ignores the profile match for the same names.
constexpr std::array<std::string_view, 5> profile_independent{"vision", "tools.single", "tools.multiple",
                                                               "structured.json", "structured.json_schema"};

// A null pointer means the effort was left out, which selects profiles by another rule than a
// given value does. The pointer refers into the request, which must outlive it.
const json::Value* request_effort(const json::Value& request) {
  return request.is_object() ? request.get_object().if_contains("reasoning_effort") : nullptr;
}

// Adds up the parts of all messages: two messages with two images each measure 4 against an
// "images" limit.
std::uint64_t image_count(const json::Value& request) {
  std::uint64_t count = 0;
  for (const auto& message : elements(member(request, "messages"))) {
    for (const auto& part : elements(member(message, "content"))) {
      if (is_text(member(part, "type"), "image_url")) ++count;
    }
  }
  return count;
}

// Gives the request's amount for a limit's metric. An unknown metric gives no amount, and
// assertion_limits_hold then answers false.
std::optional<std::uint64_t> measure(std::string_view metric, std::uint32_t context, const json::Value& request) {
  if (metric == "images") return image_count(request);
  // Each request is judged on its own, so a maximum of 4 holds and a minimum of 2 does not.
  if (metric == "concurrency") return 1;
  if (metric == "contextTokens") return context;
  if (metric == "outputTokens") {
    // max_completion_tokens wins over max_tokens, and a value that is no nonnegative integer falls
    // through to the next choice. With 512 and 1024 in that order the result is 512.
    if (const auto tokens = nonnegative_integer(member(request, "max_completion_tokens"))) return tokens;
    if (const auto tokens = nonnegative_integer(member(request, "max_tokens"))) return tokens;
    return default_output_tokens;
  }
  return std::nullopt;
}

// The order of the pushes decides which refusal a caller sees, since the check stops at the first
// capability that fails. Plain text adds nothing, so a request without these features passes even
// when no profile matches.
std::vector<std::string_view> required_capabilities(const json::Value& request) {
  std::vector<std::string_view> required;
  const bool responses = has_member(request, "_tavrin_responses");
  const auto& tools = member(request, "tools");
  const bool any_tools = !elements(tools).empty();
  const auto& format = member(request, "response_format");
  // A streamed request without "_tavrin_responses" does not need the streaming capability.
  if (member(request, "stream") == json::Value(true) && responses) required.push_back("streaming");
  if (has_member(request, "reasoning_effort")) required.push_back("reasoning");
  if (any_tools) required.push_back("tools.single");
  // Only an explicit false lifts this requirement: a request with tools that leaves
  // parallel_tool_calls out needs both tool capabilities.
  if (any_tools && member(request, "parallel_tool_calls") != json::Value(false)) required.push_back("tools.multiple");
  if (format.is_object() && is_text(member(format, "type"), "json_object")) required.push_back("structured.json");
  if (format.is_object() && is_text(member(format, "type"), "json_schema")) required.push_back("structured.json_schema");
  if (request_contains_images(request)) required.push_back("vision");
  const auto messages = elements(member(request, "messages"));
  if (std::any_of(messages.begin(), messages.end(),
                  [](const json::Value& m) { return has_member(m, "reasoning_content"); })) {
    required.push_back("reasoning.continuity");
  }
  return required;
}

bool supports(const json::Value& profile, std::string_view capability) {
  return is_text(member(member(profile, "capabilities"), capability), "supported");
}

// The profile matches for the ids: the effort, or no settings at all;
// `omission` is not consulted here.
bool profile_matches_for_ids(const json::Value* effort, const json::Value& profile) {
  const auto& settings = member(profile, "settings");
  if (effort != nullptr) return member(settings, "reasoning_effort") == *effort;
  // Settings that are not an object do not pass for empty settings.
  return settings.is_object() && settings.get_object().empty();
}

// Decides whether a supported assertion says anything about this request, so that its id is worth
// naming. `matches` is the result of profile_matches_for_ids for the profile that holds the
// assertion.
bool assertion_applies(std::string_view capability, bool matches, const json::Value& profile,
                       const json::Value& request) {
  if (capability == "text" || capability == "termination" || capability == "render.exact" ||
      capability == "render.schema_order") {
    return matches;
  }
  if (capability == "vision") return request_contains_images(request);
  if (capability == "reasoning") return matches && has_member(request, "reasoning_effort");
  if (capability == "streaming") return matches && member(request, "stream") == json::Value(true);
  if (capability == "tools.single" || capability == "tools.multiple") return has_member(request, "tools");
  if (capability == "structured.json" || capability == "structured.json_schema") {
    return has_member(request, "response_format");
  }
  if (capability == "tokens.count_exact") {
    // The profile's domain must agree with the request: an "images" profile counts only when
    // images are present, and a profile of another domain only when there are none.
    return matches && is_text(member(profile, "domain"), "images") == request_contains_images(request);
  }
  if (capability == "reasoning.continuity") return matches && has_member(request, "_tavrin_responses");
  // A capability not listed above adds no ids.
  return false;
}

}  // namespace

bool request_contains_images(const json::Value& request) { return image_count(request) > 0; }

bool assertion_limits_hold(const json::Value& assertion, std::uint32_t context, const json::Value& request) {
  for (const auto& limit : elements(member(assertion, "limits"))) {
    const auto measured = measure(text_of(member(limit, "metric")), context, request);
    const auto value = nonnegative_integer(member(limit, "value"));
    // A limit that cannot be measured or read counts as not covering the request.
    if (!measured || !value) return false;
    // Any relation other than "minimum" is read as an upper bound. Three images fail a maximum of
    // 2, while two images meet a minimum of 2.
    const bool holds = is_text(member(limit, "relation"), "minimum") ? *measured >= *value : *measured <= *value;
    if (!holds) return false;
  }
  return true;
}

bool profile_matches_request_effort(const json::Value* effort, const json::Value& profile) {
  const auto& settings = member(profile, "settings");
  if (effort != nullptr) return member(settings, "reasoning_effort") == *effort;
  return settings.is_object() && settings.get_object().empty() && is_text(member(profile, "omission"), "tested");
}

Result<void> check_request_capabilities(const InferenceTarget& target, const json::Value& request) {
  if (!target.qualification) return {};
  const json::Value& doc = *target.qualification;
  // Withdrawal comes before all capability checks, so it refuses even a plain text request.
  if (is_text(member(doc, "knowledge_status"), "withdrawn")) {
    return std::unexpected(api_error_conflict("CAPABILITY_QUALIFICATION_WITHDRAWN"));
  }
  const json::Value* effort = request_effort(request);
  const auto profiles = elements(member(doc, "profiles"));
  std::vector<const json::Value*> matching;
  for (const auto& profile : profiles) {
    // The pointers refer into the document, which is not changed while they are in use.
    if (profile_matches_request_effort(effort, profile)) matching.push_back(&profile);
  }
  const bool auto_context = member(member(request, "_tavrin_responses"), "auto_context") == json::Value(true);
  for (const std::string_view capability : required_capabilities(request)) {
    bool qualified = std::any_of(matching.begin(), matching.end(), [&](const json::Value* p) { return supports(*p, capability); });
    if (!qualified && std::find(profile_independent.begin(), profile_independent.end(), capability) != profile_independent.end()) {
      qualified = std::any_of(profiles.begin(), profiles.end(), [&](const json::Value& p) { return supports(p, capability); });
    }
    for (const json::Value* profile : matching) {
      for (const auto& assertion : elements(member(*profile, "assertions"))) {
        // An unsupported claim in a matching profile is looked for even when the capability
        // already counts as qualified, and it wins.
        if (!is_text(member(assertion, "capability"), capability)) continue;
        if (!is_text(member(assertion, "state"), "unsupported") &&
            !is_text(member(assertion, "declared_state"), "unsupported")) {
          continue;
        }
        // The context is not chosen yet: its limits cannot decide.
        if (auto_context && has_context_limit(assertion)) continue;
        // The claim refuses only requests within its limits. With "images" at a minimum of 2, a
        // request with one image gets past it.
        if (assertion_limits_hold(assertion, target.profile.context, request)) {
          return std::unexpected(api_error_bad_request("CAPABILITY_UNAVAILABLE"));
        }
      }
    }
    // Reached only when no matching profile refused the capability, so CAPABILITY_UNAVAILABLE
    // takes precedence for the same capability.
    if (!qualified) return std::unexpected(api_error_bad_request("CAPABILITY_SCOPE_UNQUALIFIED"));
  }
  return {};
}

// The limits of an assertion are not consulted here; its state, the profile and the request's
// features decide.
void request_qualification_ids(InferenceTarget& target, const json::Value& request) {
  if (!target.qualification) return;
  json::Value& doc = *target.qualification;
  const json::Value* effort = request_effort(request);
  // Sets drop ids that several profiles or cases share and give the lists a sorted order.
  std::set<std::string> assertion_ids;
  std::set<std::string> evidence_ids;
  for (const auto& profile : elements(member(doc, "profiles"))) {
    const bool matches = profile_matches_for_ids(effort, profile);
    for (const auto& assertion : elements(member(profile, "assertions"))) {
      if (!is_text(member(assertion, "state"), "supported") ||
          !assertion_applies(text_of(member(assertion, "capability")), matches, profile, request)) {
        continue;
      }
      assertion_ids.emplace(text_of(member(assertion, "id")));
      for (const auto& ref : elements(member(assertion, "case_refs"))) {
        evidence_ids.emplace(text_of(member(ref, "evidenceId")));
      }
    }
  }
  // The lists can only be stored in an object. They replace earlier ones, and are empty when
  // nothing applies.
  if (!doc.is_object()) return;
  doc.get_object()["assertion_ids"] = text_array(assertion_ids);
  doc.get_object()["evidence_ids"] = text_array(evidence_ids);
}

}  // namespace tavrin::capabilities
