#pragma once
// Whether a newer capability set really continues the one before it.
#include <string>
#include <string_view>
#include <utility>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::capabilities {

// The later document must name the predecessor's revision and digest, speak
// of the same model release, not be issued earlier, and keep every
// withdrawal. INVALID_CAPABILITY_KNOWLEDGE (400) otherwise.
Result<void> check_capability_set_succession(const json::Value& later, const json::Value& predecessor,
                                             std::string_view predecessor_digest);

// (the first 19 bytes of `issuedAt`, its fraction padded to 20 digits): a
// pair that orders UTC times of issue whatever their fractional digits.
Result<std::pair<std::string, std::string>> issued_at_order_key(const json::Value& capability_set);

}  // namespace tavrin::capabilities
