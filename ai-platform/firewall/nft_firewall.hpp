#pragma once
// The firewall over nftables: the inspection of what the machine's rules let
// through to the server's ports, and the apply that creates, verifies,
// restores or deletes the product's two managed rules in its own table
// `inet tavrin_ai_server`. `nft` is run by argument vector through the
// firewall runner; nothing outside our table is ever changed.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai-core/json/json.hpp"
#include "ai-core/network/firewall_records.hpp"

namespace tavrin::platform {

// One run of nft: its arguments and optional standard input; its output, or
// nothing on any failure.
using NftRun = std::function<std::optional<std::string>(const std::vector<std::string>& arguments,
                                                        std::optional<std::string> input)>;

// /usr/sbin/nft through the firewall runner. `prefix` goes before nft's own
// arguments and `program` replaces nft (a wrapper that runs it elsewhere).
NftRun system_nft(std::filesystem::path program = "/usr/sbin/nft", std::vector<std::string> prefix = {});

// The evaluated inspection of `target` for `program`; never fails: an invalid
// target or an unreadable ruleset is a report that says so.
json::Object inspect_firewall_blocking(const NftRun& nft, const FirewallTarget& target, const std::string& program);
boost::asio::awaitable<json::Object> inspect_firewall(NftRun nft, FirewallTarget target, std::string program);

// Applies the input {"target","profiles","program","previous_program","remove"}
// and answers the output object, or the failure word. Before any change:
// FIREWALL_PROGRAM_INVALID, FIREWALL_PROFILE_INVALID, FIREWALL_PORT_INVALID,
// FIREWALL_MANAGED_POLICY, FIREWALL_OWNERSHIP_CONFLICT; after a change that
// failed and was undone as far as possible: FIREWALL_APPLY_OR_RECOVERY_REQUIRED.
std::expected<json::Object, std::string> apply_managed_rules(const NftRun& nft, const json::Value& input);

// The plan apply as the elevated commands run it: the compact output, or
// nothing on any failure.
boost::asio::awaitable<std::optional<std::string>> run_plan_apply(NftRun nft, std::string input);

}  // namespace tavrin::platform
