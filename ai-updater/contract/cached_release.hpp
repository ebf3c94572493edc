#pragma once
// A release kept in the storage root's cache: its signed release document
// and its package, verified again before either is trusted.
#include <string_view>

#include "ai-updater/contract/release.hpp"
#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

// <root>/cache/<version>/release.json opened with the key and naming exactly
// that version, then package.deb verified against it: "UPDATE_CACHE_MISSING"
// (also for a package that is not there), "UPDATE_CACHE_INVALID" or the code
// of the verification.
CodeResult<Release> verify_cached_release(std::string_view version, std::string_view release_key);

}  // namespace tavrin::updater
