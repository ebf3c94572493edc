#pragma once
// The rules every network or HTTPS change passes, and the canonical texts and
// keyed digests that bind a diagnostic and a firewall plan to the
// configuration and firewall state they were made for.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/network/firewall_records.hpp"
#include "ai-core/tls/tls_config.hpp"
#include "ai-core/tls/tls_state.hpp"

namespace tavrin {

inline constexpr std::array<std::string_view, 3> firewall_profile_names{"Domain", "Private", "Public"};
inline constexpr std::uint64_t diagnostic_lifetime_seconds = 30;
inline constexpr std::uint64_t plan_lifetime_seconds = 300;

// The access mode against the HTTPS mode: a reverse proxy needs local access,
// an HTTP-01 challenge needs network access.
Result<void> check_access_and_https(const Settings& settings, const TlsConfig& tls);

// The HTTPS configuration network checks count when none is requested: the
// saved one while HTTPS is on, or a reverse proxy's even while it is off.
std::optional<TlsConfig> effective_tls_of_state(const TlsState& state);

// {"revision","port","access","tls"} compactly; "tls" is the saved config or null.
std::string network_configuration_text(const Settings& settings, const TlsState& state);

// {"baseline","target","profiles","checked_at","tls"} compactly.
std::string configuration_id_text(std::string_view digest, const FirewallTarget& target,
                                  const json::Value& baseline_view, std::uint64_t checked_at,
                                  const std::optional<TlsConfig>& tls);

// {"manager","profiles","zones"} copied from an inspection; null where missing.
json::Value firewall_baseline_view(const json::Value& inspection);

// Exactly 32 characters of 0-9 and a-f.
bool is_plan_id(std::string_view text);

// `http_port` not 0; an HTTPS port neither 0 nor the HTTP port.
bool firewall_target_valid(const FirewallTarget& target);
// One to three names, each exactly a profile name; repeats allowed.
bool firewall_profiles_valid(const std::vector<std::string>& profiles);
bool is_valid_plan(const PlanDocument& plan);

}  // namespace tavrin
