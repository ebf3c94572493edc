#pragma once
// The socket command reconcile_network: the server's managed firewall rules
// brought in line with its current port, access mode and HTTPS settings,
// within what an administrator authorised in the firewall journal, under the
// firewall folder lock and then the server's network-configuration lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ai-core/json/json.hpp"
#include "ai-core/network/firewall_records.hpp"
#include "ai-platform/firewall/nft_firewall.hpp"
#include "ai-updater/contract/server_documents.hpp"
#include "ai-updater/contract/update_code.hpp"
#include "ai-updater/contract/updater_config.hpp"

namespace tavrin::updater {

// The JSON object in the file, within 1 MiB and followed by whitespace only:
// "FIREWALL_CONFIGURATION_UNSAFE" when it cannot be opened as a plain file,
// "FIREWALL_CONFIGURATION_INVALID" for anything else. A missing file is an
// empty object when `missing_allowed`.
CodeResult<json::Object> read_network_settings(const std::filesystem::path& path, bool missing_allowed);

// {"http_port","http_required","https_port" (null when absent),"network"}.
json::Value firewall_target_value(const FirewallTarget& target);

// Same kinds, numbers of the same representation and value, texts byte for
// byte, members in any order.
bool json_equal(const json::Value& a, const json::Value& b);

struct ReconcileOptions {
  platform::NftRun nft;
  std::function<std::uint64_t()> now;  // whole Unix seconds
};

// /usr/sbin/nft and the system clock.
ReconcileOptions system_reconcile_options();

// Success, or the one code of the first failure; both locks are released on
// every path.
CodeResult<void> reconcile_network(const Config& config, const ReconcileOptions& options);

}  // namespace tavrin::updater
