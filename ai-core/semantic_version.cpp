/*
 * Reads version text into its parts and puts two versions in order. Parsing cuts from the right:
 * build metadata goes first, then the pre-release, and what remains must be three numbers.
 * Comparison relies on what parsing has checked, above all that numeric pre-release identifiers
 * carry no leading zeros. A version built by hand must keep to the same rules to be ordered
 * properly.
 */
#include "ai-core/semantic_version.hpp"
#include "ai-core/text.hpp"

namespace tavrin {

namespace {

bool is_identifier_byte(char c) { return is_ascii_digit(c) || is_ascii_alpha(c) || c == '-'; }

// A numeric identifier: digits without a leading zero.
std::optional<std::uint64_t> numeric_identifier(std::string_view s) {
  // A lone "0" passes; "01" does not.
  if (s.size() > 1 && s.front() == '0') return std::nullopt;
  return parse_whole_number(s);
}

// The flag is set for pre-releases and clear for build metadata: "1.0.0-01" is refused, "1.0.0+01"
// is accepted.
bool valid_identifiers(std::string_view text, bool numeric_without_zeros) {
  for (auto part : split(text, '.')) {
    if (part.empty()) return false;
    for (char c : part)
      if (!is_identifier_byte(c)) return false;
    if (numeric_without_zeros && all_digits(part) && part.size() > 1 && part.front() == '0') return false;
  }
  return true;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_number = all_digits(a);
  const bool b_number = all_digits(b);
  if (a_number && b_number) {
    // Without leading zeros the longer number is the larger, so "9" is below "10" and numbers too
    // long for 64 bits still compare correctly.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below one with letters or hyphens: "1.0.0-1" comes before
  // "1.0.0-alpha".
  if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The plus sign must be handled before the hyphen, since build metadata may hold hyphens:
  // "1.0.0+a-b" has no pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(version.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // The first hyphen is the separator; later ones belong to the identifiers, so "1.0.0-x-y" has
  // the single identifier "x-y".
  if (const auto hyphen = text.find('-'); hyphen != std::string_view::npos) {
    const auto pre = text.substr(hyphen + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    for (auto part : split(pre, '.')) version.pre_release.emplace_back(part);
    text = text.substr(0, hyphen);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = numeric_identifier(core[0]);
  auto minor = numeric_identifier(core[1]);
  auto patch = numeric_identifier(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const std::size_t common = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < common; ++i)
    if (auto order = compare_identifier(a.pre_release[i], b.pre_release[i]); order != 0) return order;
  // With equal leading identifiers the longer list ranks higher: "1.0.0-alpha" is below
  // "1.0.0-alpha.1".
  if (auto order = a.pre_release.size() <=> b.pre_release.size(); order != 0) return order;
  // Versions that differ only in build metadata are thus not equal, although Semantic Versioning
  // gives them the same precedence.
  return a.build.compare(b.build) <=> 0;
}

}  // namespace tavrin
