#pragma once
// The elevated firewall commands (--apply-network-plan, --sync-network-firewall,
// --remove-managed-firewall): a fixed order of checks, two inspections, the
// journal in the updater's storage written before and after, and one run of
// the plan apply. They run beside the service and reach it only through files.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "ai-platform/firewall/nft_firewall.hpp"
#include "ai-server/startup/clock.hpp"

namespace tavrin::server {

inline constexpr std::string_view firewall_service_name = "TavrinAIServer";

struct FirewallOperationOptions {
  platform::NftRun nft = platform::system_nft();
  UnixClock clock = system_unix_seconds;
};

// Success once the apply's output and a newline are on standard output; else the code.
boost::asio::awaitable<std::expected<void, std::string>> run_firewall_operation(
    std::optional<std::string> plan_id, bool remove, FirewallOperationOptions options = {});

}  // namespace tavrin::server
