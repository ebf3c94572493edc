#pragma once
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"

namespace tavrin {

// 64 hexadecimal digits, bare or after "sha256:", as 64 lower-case digits;
// INVALID_KELDO_CATALOG (503) for any other text.
Result<std::string> normalize_sha256_digest(std::string_view text);

}  // namespace tavrin
