#pragma once
// Time reaches the logic through one interface, so tests can set it.
#include <cstdint>
#include <functional>

namespace tavrin::server {

// Whole seconds since 1970-01-01 UTC.
using UnixClock = std::function<std::uint64_t()>;
std::uint64_t system_unix_seconds();

}  // namespace tavrin::server
