#pragma once
// The evaluation of a firewall report against the ports a target needs: a
// verdict ("verified_local", "blocked" or "unknown") and its reason.
#include <cstdint>
#include <vector>

#include "ai-core/json/json.hpp"
#include "ai-core/network/firewall_records.hpp"

namespace tavrin {

// `http_port` when `http_required`, then `https_port` when set; none without network access.
std::vector<std::uint16_t> inspection_ports(const FirewallTarget& target);

// {"manager":"unknown","state":"unknown","reason":"INVALID_FIREWALL_TARGET"}
json::Object invalid_target_inspection();
// What stands in for a report the inspection could not get.
json::Object unavailable_inspection(std::string_view manager);

// The report with `state` and `reason` set (added when missing); every other
// member is kept as it was.
json::Object parse_firewall_inspection(const FirewallTarget& target, json::Object report);

}  // namespace tavrin
