/*
 * Decides whether an HTTPS configuration is acceptable and answers with the first rule it breaks.
 * Rules common to all modes run first, then the mode selects the rest, and only "letsencrypt" with
 * "dns-01" goes on to validate_dns. The domain and the DNS zone pass through the same name check.
 * Paths are judged by their text alone. A separate function clears the configurations from the
 * stored state when HTTPS is turned off.
 */
#include "ai-core/tls/tls_rules.hpp"

#include <algorithm>

namespace tavrin {

namespace {

// Both ends of this range, and of the propagation range below, are accepted.
constexpr std::uint64_t hsts_min_seconds = 86'400;
constexpr std::uint64_t hsts_max_seconds = 31'536'000;
constexpr std::uint64_t propagation_min_seconds = 10;
constexpr std::uint64_t propagation_max_seconds = 900;
constexpr std::size_t email_max_bytes = 254;

bool valid_label(std::string_view label) {
  // The empty case must leave first, because front() and back() need at least one character.
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// Four decimal parts of 0 to 255 without leading zeros, as an address parser reads them.
bool is_ipv4_text(std::string_view text) {
  int parts = 0;
  while (true) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // The limit of three characters also keeps value at 999 or less, so the int cannot overflow.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    // After a trailing dot nothing remains, and the next round refuses the empty part.
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// This system's absolute paths start at the root.
bool is_absolute(const std::optional<std::string>& path) { return path && !path->empty() && path->front() == '/'; }

bool acceptable_email(const std::optional<std::string>& email) {
  return email && email->find('@') != std::string::npos && email->size() <= email_max_bytes &&
         email->find_first_of("\r\n") == std::string::npos;
}

Result<void> refuse(std::string_view code) { return fail(400, code); }

Result<void> validate_dns(const TlsConfig& config) {
  if (!config.dns) return refuse("DNS_CONFIGURATION_REQUIRED");
  const DnsConfig& dns = *config.dns;
  const bool provider = dns.provider == "cloudflare" || dns.provider == "ovh";
  // The domain is the zone itself or a name below it. The size comparison keeps the index from
  // wrapping, and the dot enforces a label boundary: "shop.example.com" has '.' at 16 - 11 - 1 =
  // 4, while "badexample.com" has 'd' at 2.
  const bool in_zone = config.domain == dns.zone ||
                       (config.domain.size() > dns.zone.size() && config.domain.ends_with(dns.zone) &&
                        config.domain[config.domain.size() - dns.zone.size() - 1] == '.');
  const bool propagation =
      dns.propagation_seconds >= propagation_min_seconds && dns.propagation_seconds <= propagation_max_seconds;
  if (!provider || !is_valid_domain_name(dns.zone) || !in_zone || !is_absolute(dns.credentials_file) || !propagation)
    return refuse("INVALID_DNS_CONFIGURATION");
  return {};
}

}  // namespace

bool is_valid_domain_name(std::string_view text) {
  if (text.size() > 253 || text.find('.') == std::string_view::npos || text.ends_with('.')) return false;
  std::string_view rest = text;
  while (true) {
    const auto dot = rest.find('.');
    if (!valid_label(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return !is_ipv4_text(text);
}

Result<void> validate_tls_config(const TlsConfig& config, std::uint16_t http_port) {
  // Applies even while HSTS is disabled.
  if (config.hsts_max_age_seconds < hsts_min_seconds || config.hsts_max_age_seconds > hsts_max_seconds)
    return refuse("INVALID_TLS_CONFIGURATION");
  if (!is_valid_domain_name(config.domain)) return refuse("INVALID_DOMAIN");
  // Only https_port must differ from the HTTP port; the public port may equal it but not be zero.
  if (config.https_port == 0 || config.https_port == http_port ||
      (config.public_https_port && *config.public_https_port == 0))
    return refuse("INVALID_HTTPS_PORT");
  if (config.mode == "reverse_proxy") return {};
  if (config.mode == "external") {
    // The chain is optional, but a present empty path is refused.
    const bool chain = !config.chain_file || is_absolute(config.chain_file);
    if (!is_absolute(config.certificate_file) || !is_absolute(config.key_file) || !chain)
      return refuse("INVALID_TLS_CONFIGURATION");
    return {};
  }
  if (config.mode == "letsencrypt") {
    if (!config.terms_accepted || !acceptable_email(config.email)) return refuse("INVALID_TLS_CONFIGURATION");
    // The DNS part is not looked at for this method, whether present or not.
    if (config.challenge_method == "http-01") return {};
    if (config.challenge_method == "dns-01") return validate_dns(config);
    return refuse("INVALID_ACME_CHALLENGE_METHOD");
  }
  // Modes are compared exactly, so "Reverse_proxy" ends up here.
  return refuse("INVALID_TLS_CONFIGURATION");
}

// The domain and the failure count are left alone too.
void switch_https_off(TlsState& state) {
  state.enabled = false;
  state.config.reset();
  state.pending_config.reset();
  state.last_error.reset();
}

}  // namespace tavrin
