#pragma once
// Release version texts: the one parser, the one order, the channel names.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

// At most 96 bytes, none of "/?\#%", space, line feed or carriage return,
// then Semantic Versioning 2.0.0; else "UPDATE_VERSION_INVALID".
CodeResult<Version> parse_version(std::string_view text);

// Negative, zero or positive as a ranks below, with or above b. Build
// metadata ranks too: 1.0.0+1 is newer than 1.0.0.
int compare_versions(const Version& a, const Version& b);
bool version_not_newer(const Version& a, const Version& b);

// "stable" or "development", exactly; else "UPDATE_CHANNEL_INVALID".
CodeResult<void> validate_channel(std::string_view channel);

}  // namespace tavrin::updater
