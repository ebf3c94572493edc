/*
 * Computes retry delays, renewal times and the HSTS header value without reading a clock; the
 * caller passes the time in.
 */
#include "ai-core/tls/tls_timing.hpp"

#include <algorithm>
#include <limits>

namespace tavrin {

std::uint64_t tls_retry_delay_seconds(std::uint32_t failures) {
  // The cap keeps the shift small for any count. Five failures give 60 << 4 = 960 seconds; from
  // ten on, 21600 applies.
  const std::uint32_t doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 10);
  return std::min<std::uint64_t>(std::uint64_t{60} << doublings, 21600);
}

std::uint64_t tls_renew_at(std::uint64_t not_before, std::uint64_t not_after, std::uint64_t now) {
  const std::uint64_t lifetime = not_after > not_before ? not_after - not_before : 0;
  // 2 × lifetime / 3 without overflow.
  const std::uint64_t offset = lifetime / 3 * 2 + (lifetime % 3) * 2 / 3;
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping around.
  const std::uint64_t at = not_before > most - offset ? most : not_before + offset;
  return std::max(at, now);
}

std::string hsts_value(const TlsConfig& config) {
  // A disabled HSTS yields "max-age=0", which makes browsers drop the stored policy.
  return "max-age=" + std::to_string(config.hsts_enabled ? config.hsts_max_age_seconds : 0);
}

}  // namespace tavrin
