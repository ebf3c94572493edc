/*
 * Holds the rules that tie access mode, TLS and firewall plans together, and builds the compact
 * texts that describe a network configuration. The text builders add members in a fixed order and
 * write null for absent values, so equal input gives equal text. `is_valid_plan` combines the
 * three smaller checks on id, target and profiles.
 */
#include "ai-core/network/network_rules.hpp"

#include <algorithm>

#include "ai-core/json/record.hpp"

namespace tavrin {

Result<void> check_access_and_https(const Settings& settings, const TlsConfig& tls) {
  if (tls.mode == "reverse_proxy" && settings.access == AccessMode::network)
    return fail(400, "REVERSE_PROXY_REQUIRES_LOCAL");
  if (tls.mode == "letsencrypt" && tls.challenge_method == "http-01" && settings.access == AccessMode::local)
    return fail(400, "HTTP01_REQUIRES_NETWORK");
  return {};
}

std::optional<TlsConfig> effective_tls_of_state(const TlsState& state) {
  if (!state.config) return std::nullopt;
  // A reverse proxy configuration applies even while `enabled` is false; the other modes need it
  // to be true.
  if (state.enabled || state.config->mode == "reverse_proxy") return state.config;
  return std::nullopt;
}

std::string network_configuration_text(const Settings& settings, const TlsState& state) {
  json::Object text;
  text.reserve(4);
  text.emplace("revision", settings.revision);
  text.emplace("port", settings.port);
  text.emplace("access", json::to_value(settings.access));
  // Uses the stored configuration whether or not it is enabled, unlike `effective_tls_of_state`.
  text.emplace("tls", state.config ? json::to_value(*state.config) : json::Value(nullptr));
  return json::write_compact(json::Value(std::move(text)));
}

std::string configuration_id_text(std::string_view digest, const FirewallTarget& target,
                                  const json::Value& baseline_view, std::uint64_t checked_at,
                                  const std::optional<TlsConfig>& tls) {
  json::Object text;
  text.reserve(5);
  text.emplace("baseline", digest);
  text.emplace("target", json::to_value(target));
  text.emplace("profiles", baseline_view);
  text.emplace("checked_at", checked_at);
  // Only four TLS fields enter the text, so a change to another one shows only if it alters
  // `target` or the other inputs.
  if (tls) {
    json::Object https;
    https.reserve(4);
    https.emplace("mode", tls->mode);
    https.emplace("domain", tls->domain);
    https.emplace("challenge", tls->challenge_method);
    https.emplace("public_port", tls->public_https_port ? json::Value(*tls->public_https_port) : json::Value(nullptr));
    text.emplace("tls", std::move(https));
  } else {
    text.emplace("tls", nullptr);
  }
  return json::write_compact(json::Value(std::move(text)));
}

json::Value firewall_baseline_view(const json::Value& inspection) {
  const json::Object* report = inspection.if_object();
  // Missing keys, or a report that is not an object, become null, so the view has the same three
  // members each time.
  auto member = [&](std::string_view key) -> json::Value {
    if (report == nullptr) return nullptr;
    const auto found = report->find(key);
    return found == report->end() ? json::Value(nullptr) : found->value();
  };
  json::Object view;
  view.reserve(3);
  view.emplace("manager", member("manager"));
  view.emplace("profiles", member("active_profiles"));
  view.emplace("zones", member("active_zones"));
  return view;
}

// The id names the plan's file, so only digits and the letters a to f pass; upper case is refused.
bool is_plan_id(std::string_view text) {
  return text.size() == 32 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool firewall_target_valid(const FirewallTarget& target) {
  // The HTTP port must be set even when `http_required` is false, as `firewall_target_for` fills
  // it in every case.
  if (target.http_port == 0) return false;
  // No HTTPS port is fine; a given one must be nonzero and differ from the HTTP port, so 8080 for
  // both fails.
  return !target.https_port || (*target.https_port != 0 && *target.https_port != target.http_port);
}

bool firewall_profiles_valid(const std::vector<std::string>& profiles) {
  if (profiles.empty() || profiles.size() > firewall_profile_names.size()) return false;
  return std::ranges::all_of(profiles, [](const std::string& name) {
    return std::ranges::find(firewall_profile_names, name) != firewall_profile_names.end();
  });
}

// Looks at form alone: `expires_at` and `mac` play no part in the answer.
bool is_valid_plan(const PlanDocument& plan) {
  return is_plan_id(plan.id) && firewall_target_valid(plan.target) && firewall_profiles_valid(plan.profiles);
}

}  // namespace tavrin
