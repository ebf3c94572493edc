/*
 * Derives the ports a target needs from the settings and TLS configuration, and prepares the id
 * and the text to authenticate for a plan.
 */
#include "ai-core/network/firewall_records.hpp"

#include <algorithm>

#include "ai-core/tokens.hpp"

namespace tavrin {

FirewallTarget firewall_target_for(const Settings& settings, const std::optional<TlsConfig>& tls) {
  FirewallTarget target;
  target.http_port = settings.port;
  target.network = settings.access == AccessMode::network;
  // Without TLS of its own the server is reached over plain HTTP only, so `https_port` stays
  // empty.
  if (!tls || tls->mode == "reverse_proxy") {
    target.http_required = true;
    return target;
  }
  // An HTTP-01 challenge is answered on the plain HTTP port.
  target.http_required = tls->mode == "letsencrypt" && tls->challenge_method == "http-01";
  target.https_port = tls->https_port;
  return target;
}

// The order and names used here are part of what `mac` covers; changing either gives a different
// text for plans already stored.
std::string firewall_plan_mac_text(const PlanDocument& plan) {
  json::Object object;
  object.reserve(6);
  object.emplace("id", json::to_value(plan.id));
  object.emplace("expires_at", json::to_value(plan.expires_at));
  object.emplace("baseline", json::to_value(plan.baseline));
  object.emplace("target", json::to_value(plan.target));
  object.emplace("profiles", json::to_value(plan.profiles));
  object.emplace("observed_profiles", plan.observed_profiles);
  return json::write_compact(json::Value(std::move(object)));
}

std::string new_firewall_plan_id() {
  std::string id = new_uuid_v4();
  // A UUID has 36 characters; without its four hyphens the 32 remain that `is_plan_id` expects.
  std::erase(id, '-');
  return id;
}

}  // namespace tavrin
