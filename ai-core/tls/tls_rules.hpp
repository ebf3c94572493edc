#pragma once
// Whether an HTTPS configuration may be saved and applied, and the syntax of
// a public DNS name. Nothing here opens a file.
#include <cstdint>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/tls/tls_config.hpp"
#include "ai-core/tls/tls_state.hpp"

namespace tavrin {

// At most 253 bytes, at least one dot and none at the end, labels of 1 to 63
// bytes of a-z, 0-9 and inner hyphens; a dotted IPv4 address is refused.
bool is_valid_domain_name(std::string_view text);

// The first broken rule, all 400: INVALID_TLS_CONFIGURATION, INVALID_DOMAIN,
// INVALID_HTTPS_PORT, DNS_CONFIGURATION_REQUIRED, INVALID_DNS_CONFIGURATION,
// INVALID_ACME_CHALLENGE_METHOD. `http_port` is the plain-HTTP port the
// configuration must not share.
Result<void> validate_tls_config(const TlsConfig& config, std::uint16_t http_port);

// HTTPS switched off: no configuration in force or waiting, and no error of
// one kept. The certificate material and its timing stay.
void switch_https_off(TlsState& state);

}  // namespace tavrin
