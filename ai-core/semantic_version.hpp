#pragma once
// Semantic Versioning 2.0.0: MAJOR.MINOR.PATCH, an optional pre-release after
// a hyphen and optional build metadata after a plus sign.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers; empty: a release
  std::string build;                     // without the plus sign; empty: none
};

// Nothing for any text that is not exactly one version: no leading "v", no
// blanks, no leading zeros in numeric parts, numbers that fit in 64 bits.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: major, minor, patch, then the pre-release (a release ranks
// above its pre-releases), then the build metadata by bytes.
std::strong_ordering compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace tavrin
