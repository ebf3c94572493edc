#pragma once
// The network diagnostic and firewall plan records: what the firewall must
// let through, the stored plan, and the two request bodies.
#include <boost/describe/class.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/json/record.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-core/tls/tls_config.hpp"

namespace tavrin {

struct FirewallTarget {
  std::uint16_t http_port = 0;
  bool http_required = false;
  std::optional<std::uint16_t> https_port;  // absent when the server serves no HTTPS itself
  bool network = false;

  static constexpr std::string_view record_name = "FirewallTarget";
  friend bool operator==(const FirewallTarget&, const FirewallTarget&) = default;
};
BOOST_DESCRIBE_STRUCT(FirewallTarget, (), (http_port, http_required, https_port, network))

// One plan, stored as firewall-plans/<id>.json.
struct PlanDocument {
  std::string id;  // UUID version 4 as 32 lower-case hexadecimal digits
  std::uint64_t expires_at = 0;
  std::string baseline;
  FirewallTarget target;
  std::vector<std::string> profiles;
  json::Value observed_profiles;  // any JSON value, null included, kept in its order
  std::string mac;

  static constexpr std::string_view record_name = "PlanDocument";
  static constexpr std::array<std::string_view, 1> required_members{"observed_profiles"};
  friend bool operator==(const PlanDocument&, const PlanDocument&) = default;
};
BOOST_DESCRIBE_STRUCT(PlanDocument, (), (id, expires_at, baseline, target, profiles, observed_profiles, mac))

struct DiagnosticRequest {
  std::optional<Settings> settings;  // absent: the stored settings
  std::optional<TlsConfig> tls;      // absent: the stored configuration, when it applies

  static constexpr std::string_view record_name = "DiagnosticRequest";
};
BOOST_DESCRIBE_STRUCT(DiagnosticRequest, (), (settings, tls))

struct PlanRequest {
  DiagnosticRequest diagnostic;
  std::string configuration_id;
  std::uint64_t checked_at = 0;
  std::vector<std::string> profiles;

  static constexpr std::string_view record_name = "PlanRequest";
};
BOOST_DESCRIBE_STRUCT(PlanRequest, (), (diagnostic, configuration_id, checked_at, profiles))

// What settings and a TLS configuration under test need open.
FirewallTarget firewall_target_for(const Settings& settings, const std::optional<TlsConfig>& tls);

// The compact text that `mac` authenticates: every member but `mac`, in
// declared order.
std::string firewall_plan_mac_text(const PlanDocument& plan);

// A new plan id: a random UUID version 4 without hyphens.
std::string new_firewall_plan_id();

}  // namespace tavrin
