#pragma once
// The pure rules of HTTPS timing and headers: the failure back-off, the
// renewal time of a new certificate and the HSTS value.
#include <cstdint>
#include <string>

#include "ai-core/tls/tls_config.hpp"

namespace tavrin {

// 60 s doubled once per earlier failure (at most ten doublings), capped at
// six hours. `failures` counts the current one; 0 reads as 1.
std::uint64_t tls_retry_delay_seconds(std::uint32_t failures);

// The later of `now` and two thirds into the validity; an end before the
// start is a lifetime of 0, and the sum stops at the largest value.
std::uint64_t tls_renew_at(std::uint64_t not_before, std::uint64_t not_after, std::uint64_t now);

// "max-age=" and the configured age, or 0 with HSTS off.
std::string hsts_value(const TlsConfig& config);

}  // namespace tavrin
