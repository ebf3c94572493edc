#pragma once
// What the firewall layer reads from and writes to nftables, as pure
// functions over its JSON: the inspection report of a ruleset, the check that
// our own table holds only our two managed rules, and the batches that
// replace or restore that table.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/json/json.hpp"
#include "ai-core/network/firewall_records.hpp"

namespace tavrin::platform {

inline constexpr std::string_view managed_table = "tavrin_ai_server";
inline constexpr std::string_view managed_group = "TavrinAIServer.ManagedFirewall.v1";
inline constexpr std::array<std::string_view, 2> managed_rule_names{"TavrinAIServer-Managed-HTTP-v1",
                                                                    "TavrinAIServer-Managed-HTTPS-v1"};
inline constexpr std::uint16_t placeholder_port = 32181;
inline constexpr std::size_t inspection_rule_limit = 512;

// The digest a managed rule's comment carries for the program it admits:
// SHA-256 of the program's path text.
std::string program_digest(std::string_view program);

// The inspection report of `nft -j list ruleset` for `program`: the rules of
// input-hook base chains that may admit or refuse new TCP connections from
// other hosts, the profiles and their policy. State "unknown", reason
// "FIREWALL_LOCAL_POLICY_ONLY": the evaluation sets both.
json::Object ruleset_report(const json::Value& ruleset, std::string_view program);

// Whether a base chain outside our table drops by default what no rule accepts.
bool foreign_input_policy_drops(const json::Value& ruleset);

// Our table in the ruleset: none when it does not exist, its objects (table,
// chain, rules, in listed order) when it holds only the managed rules of
// `digests`, else FIREWALL_OWNERSHIP_CONFLICT.
std::expected<std::optional<json::Array>, std::string> managed_table_snapshot(const json::Value& ruleset,
                                                                             const std::vector<std::string>& digests);

struct ManagedRule {
  std::string_view name;
  std::uint16_t port = 0;
  bool enabled = false;
  bool placeholder = false;  // no port configured: counts, opens and refuses nothing
};

// The two rules a target needs, HTTP then HTTPS.
std::array<ManagedRule, 2> managed_rules_for(const FirewallTarget& target);

// One `nft -f -` batch: our table created if missing, deleted, and written
// anew with the two rules; nothing else is touched.
std::string replace_table_batch(const std::array<ManagedRule, 2>& rules, std::string_view digest);
// The same for deleting our table (none there: nothing changes).
std::string delete_table_batch();
// A JSON batch (`nft -j -f -`) that puts the snapshot back, or deletes our
// table when there was none.
std::string restore_table_batch(const std::optional<json::Array>& snapshot);

// Whether `nft -j list table` of our table shows exactly these rules.
bool table_matches(const json::Value& listing, const std::array<ManagedRule, 2>& rules, std::string_view digest);

}  // namespace tavrin::platform
