#pragma once
// DNS-01 records at the provider that hosts the zone (Cloudflare's API v4
// with a bearer token, OVH's API 1.0 with signed requests), and the one
// pending record in `tls/dns-pending.json` (0600) until it is removed.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/tls/dns_records.hpp"
#include "ai-core/tls/tls_config.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

inline constexpr std::string_view dns_pending_path = "tls/dns-pending.json";

// The credentials file read whole; DNS_CREDENTIALS_INVALID when it is no
// Credentials object, the reader's codes when it cannot be read.
Result<dns::Credentials> read_dns_credentials(const DnsConfig& config);

// The JSON body of a reply, at most `limit` bytes: NETWORK_FAILED when it
// does not come whole, RESPONSE_TOO_LARGE beyond the limit, INVALID_RESPONSE
// when it is no JSON (all 503). The status is not looked at.
Result<json::Value> read_capped_json_response(std::string_view body, bool complete, bool too_large);

// One authenticated call: the reply's JSON, null for a 404 to GET or DELETE.
boost::asio::awaitable<Result<json::Value>> dns_provider_request(AppState state, DnsConfig config,
                                                                 std::string method, std::string path,
                                                                 std::optional<json::Value> body);

// Publishes the TXT record and saves it as pending.
boost::asio::awaitable<Result<dns::Record>> create_dns_record(AppState state, DnsConfig config, std::string name,
                                                              std::string value);

// Removes the pending record, if any, with the configuration stored beside it.
boost::asio::awaitable<Result<void>> cleanup_dns_records(AppState state);

}  // namespace tavrin::server
