/*
 * Reads the system clock as whole Unix seconds, giving 0 for times before 1970 so the unsigned
 * result cannot wrap.
 */
#include "ai-server/startup/clock.hpp"

#include <chrono>

namespace tavrin::server {

std::uint64_t system_unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace tavrin::server
