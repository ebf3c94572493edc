/*
 * Parses versions and puts them in a total order that, unlike plain semantic versioning, also
 * ranks build identifiers. `parse_version` splits the text into the identifier lists that
 * `compare_versions` walks after the three numbers.
 */
#include "ai-updater/contract/version.hpp"

#include <algorithm>

#include "ai-core/semantic_version.hpp"
#include "ai-core/text.hpp"

namespace tavrin::updater {

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

// Digit strings by value, whatever their length.
int compare_digits(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a[0] == '0') a.remove_prefix(1);
  while (b.size() > 1 && b[0] == '0') b.remove_prefix(1);
  // Without leading zeros the longer number is the larger, so 2 stands before 10, and digits of
  // equal length compare as text. Nothing is converted, so nothing can overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return sign(a.compare(b));
}

// Identifier lists in turn; all-digit identifiers below the others; a list
// that is a prefix of the other ranks lower. Build identifiers equal in value
// put the shorter text first.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b, bool build) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool da = all_digits(a[i]);
    const bool db = all_digits(b[i]);
    int order = 0;
    if (da && db) {
      order = compare_digits(a[i], b[i]);
      // Makes `+7` older than `+007`: both are worth 7, but one character is shorter than three.
      if (order == 0 && build && a[i].size() != b[i].size()) order = a[i].size() < b[i].size() ? -1 : 1;
    } else if (da != db) {
      order = da ? -1 : 1;
    } else {
      order = sign(a[i].compare(b[i]));
    }
    if (order != 0) return order;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

CodeResult<Version> parse_version(std::string_view text) {
  const auto invalid = [] { return code("UPDATE_VERSION_INVALID"); };
  if (text.size() > 96) return invalid();
  if (text.find_first_of("/?\\#% \n\r") != std::string_view::npos) return invalid();
  auto parsed = parse_semantic_version(text);
  if (!parsed) return invalid();
  Version version{parsed->major, parsed->minor, parsed->patch, std::move(parsed->pre_release), {}};
  // A version without build text must keep an empty list, since `compare_versions` tests for that.
  if (!parsed->build.empty())
    for (auto part : split(parsed->build, '.')) version.build.emplace_back(part);
  return version;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release comes before its release: `1.0.0-rc.1` is older than `1.0.0`.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  if (const int order = compare_identifiers(a.pre_release, b.pre_release, false); order != 0) return order;
  // The opposite of the pre-release rule: `1.0.0` is older than `1.0.0+1`.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build, true);
}

bool version_not_newer(const Version& a, const Version& b) { return compare_versions(a, b) <= 0; }

CodeResult<void> validate_channel(std::string_view channel) {
  if (channel == "stable" || channel == "development") return {};
  return code("UPDATE_CHANNEL_INVALID");
}

}  // namespace tavrin::updater
