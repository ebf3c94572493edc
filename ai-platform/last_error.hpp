#pragma once
#include <cerrno>
#include <system_error>

namespace tavrin::platform {

// The error of the system call that just failed, from errno.
inline std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace tavrin::platform
