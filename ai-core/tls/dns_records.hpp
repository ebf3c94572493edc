#pragma once
// DNS-01 support records: the provider credentials file that the
// administrator writes (only ever read), and the TXT record created at the
// provider and not yet removed (`tls/dns-pending.json`).
#include <boost/describe/class.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tls/tls_config.hpp"

namespace tavrin::dns {

struct Credentials {
  std::optional<std::string> token;               // cloudflare: bearer token
  std::optional<std::string> zone_id;             // cloudflare: zone in the API paths
  std::optional<std::string> application_key;     // ovh: X-Ovh-Application
  std::optional<std::string> application_secret;  // ovh: only inside the signature
  std::optional<std::string> consumer_key;        // ovh: X-Ovh-Consumer

  static constexpr std::string_view record_name = "Credentials";
  static constexpr std::array<std::string_view, 5> defaulted_members{"token", "zone_id", "application_key",
                                                                     "application_secret", "consumer_key"};
};
BOOST_DESCRIBE_STRUCT(Credentials, (), (token, zone_id, application_key, application_secret, consumer_key))

// The pending TXT record, with the configuration that created it.
struct Record {
  DnsConfig config;
  std::string id;     // the provider's identifier: 1 to 64 ASCII letters and digits
  std::string name;   // "_acme-challenge." + domain
  std::string value;  // the DNS-01 value

  static constexpr std::string_view record_name = "Record";
  static constexpr bool skip_unknown_members = true;
  friend bool operator==(const Record&, const Record&) = default;
};
BOOST_DESCRIBE_STRUCT(Record, (), (config, id, name, value))

// Content of `tls/dns-pending.json`: a record, or null for none.
using Pending = std::optional<Record>;

// A credential its provider needs: present, 1 to 4096 bytes, and visible
// ASCII only, since every credential ends up in an HTTP header or a
// signature line; else DNS_CREDENTIALS_INVALID (400).
Result<std::string> require_dns_credential_text(const std::optional<std::string>& member);

// A Cloudflare zone id: exactly 32 hexadecimal digits, either case.
Result<std::string> require_cloudflare_zone_id(const Credentials& credentials);

// 1 to 64 ASCII letters and digits.
bool is_valid_record_id(std::string_view id);

// The record id in a creation reply: Cloudflare's text `result.id`, OVH's
// non-negative integer `id` in decimal; nothing unless it is a valid id.
std::optional<std::string> created_record_id(std::string_view provider, const json::Value& reply);

// The provider's reading of a record is the one that was created: a TXT
// record of the same name and value (OVH: the value in double quotes).
bool is_created_record(const Record& record, const json::Value& reply);

// `subdomain` is a text and it, ".", and the zone make `name`.
bool ovh_record_name_matches(const json::Value* subdomain, const DnsConfig& config, std::string_view name);

// The X-Ovh-Signature of a request: "$1$" and the lower-case hexadecimal
// SHA-1 of secret, consumer key, method, URL, body and timestamp joined by "+".
std::string ovh_signature(std::string_view application_secret, std::string_view consumer_key, std::string_view method,
                          std::string_view url, std::string_view body, std::string_view timestamp);

}  // namespace tavrin::dns
