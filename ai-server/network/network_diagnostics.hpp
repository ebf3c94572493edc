#pragma once
// POST /api/v1/network/diagnostics: what this machine can prove about a
// configuration being reachable, and the ticket a firewall plan needs.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "ai-core/json/json.hpp"
#include "ai-core/network/firewall_records.hpp"
#include "ai-server/front_door/router.hpp"

namespace tavrin::server {

// {"code","state","details"}.
json::Object diagnostic_check_entry(std::string_view code, std::string_view state, json::Object details);

boost::asio::awaitable<HttpResponse> run_network_diagnostics(RouteInput input, DiagnosticRequest request);

// The reconnect addresses of a diagnosed configuration; `interfaces` are the
// machine's addresses in the order the system lists them.
json::Array reconnect_urls(const Settings& settings, const std::optional<TlsConfig>& tls,
                           const std::vector<std::string>& interfaces);

// The addresses of the machine's interfaces, no more than the first 64.
std::vector<std::string> interface_addresses();

}  // namespace tavrin::server
