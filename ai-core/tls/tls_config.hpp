#pragma once
// The HTTPS configuration and its DNS-01 part. The readers check the JSON
// shape only; whether a configuration is usable is the TLS check's business.
#include <boost/describe/class.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/json/record.hpp"

namespace tavrin {

struct DnsConfig {
  std::string provider;  // "cloudflare" or "ovh"
  std::string zone;
  std::string credentials_file;
  std::uint64_t propagation_seconds = 60;

  static constexpr std::string_view record_name = "DnsConfig";
  static constexpr std::array<std::string_view, 1> defaulted_members{"propagation_seconds"};
  friend bool operator==(const DnsConfig&, const DnsConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(DnsConfig, (), (provider, zone, credentials_file, propagation_seconds))

inline constexpr std::string_view default_challenge_method() { return "dns-01"; }

struct TlsConfig {
  std::string mode;  // "external", "letsencrypt" or "reverse_proxy"
  std::string domain;
  std::uint16_t https_port = 32181;
  std::optional<std::uint16_t> public_https_port;  // left out of the written form when absent
  std::string challenge_method = std::string(default_challenge_method());
  std::optional<std::uint16_t> http_challenge_port;  // kept and compared, never written
  std::optional<std::string> certificate_file;
  std::optional<std::string> chain_file;
  std::optional<std::string> key_file;
  std::optional<DnsConfig> dns;
  std::optional<std::string> email;
  bool terms_accepted = false;
  bool hsts_enabled = false;
  std::uint64_t hsts_max_age_seconds = 86400;

  static constexpr std::string_view record_name = "TlsConfig";
  static constexpr std::array<std::string_view, 12> defaulted_members{
      "https_port", "public_https_port", "challenge_method", "http_challenge_port", "certificate_file", "chain_file",
      "key_file",   "dns",               "email",            "terms_accepted",      "hsts_enabled",     "hsts_max_age_seconds"};
  static constexpr std::array<std::string_view, 1> omitted_when_absent{"public_https_port"};
  static constexpr std::array<std::string_view, 1> unwritten_members{"http_challenge_port"};

  // All 14 members, http_challenge_port included.
  friend bool operator==(const TlsConfig&, const TlsConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(TlsConfig, (),
                      (mode, domain, https_port, public_https_port, challenge_method, http_challenge_port,
                       certificate_file, chain_file, key_file, dns, email, terms_accepted, hsts_enabled,
                       hsts_max_age_seconds))

}  // namespace tavrin
