/*
 * Covers version parsing, ordering and channel names. Valid texts go through `v`, which reports a
 * parse failure and carries on with an empty `Version`; the ordering test feeds its results to
 * `compare_versions` in both directions.
 */
#include <gtest/gtest.h>

#include "ai-updater/contract/version.hpp"

using namespace tavrin::updater;

namespace {

Version v(std::string_view text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Version{};
}

}  // namespace

TEST(Version, Parsing) {
  // 18446744073709551615 is the largest 64-bit number, and one more is refused below. Leading
  // zeros are allowed in build identifiers (`+001`) but not in numeric pre-release ones (`-01`),
  // where a lone `0` is fine.
  for (const std::string text : {"1.0.0", "1.0.0-rc.1+build.7", "0.0.0", "18446744073709551615.0.0",
                                 "1.0.0-alpha-1.x", "1.0.0+001", "1.0.0-0"})
    EXPECT_TRUE(parse_version(text)) << text;
  for (const std::string text :
       {"v1.0.0", "1.0", "01.0.0", "1.0.0-01", "1.0.0-", "1.0.0+", "1.0.0-a..b", "1.0.0-a_b", "1.0.0.0",
        "18446744073709551616.0.0", "1.0.0%", "1.0.0/x", "1.0.0 ", "1.0.0\n", "", "1..0"})
    EXPECT_EQ(parse_version(text), code("UPDATE_VERSION_INVALID")) << text;
  // Length is judged first: 96 bytes pass, 97 do not.
  const std::string at_limit = "1.0.0+" + std::string(90, 'a');
  // Six characters of `1.0.0+` and 90 letters make the 96 bytes.
  EXPECT_TRUE(parse_version(at_limit));
  EXPECT_FALSE(parse_version(at_limit + "a"));
  const auto parts = v("2.10.3-rc.1+build.7");
  EXPECT_EQ(parts.minor, 10u);
  EXPECT_EQ(parts.pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(parts.build, (std::vector<std::string>{"build", "7"}));
}

TEST(Version, Order) {
  // Each row: older, newer.
  const std::vector<std::pair<std::string, std::string>> ascending{
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-2", "1.0.0-10"},
      {"1.0.0-99", "1.0.0-a"},
      {"1.0.0-B", "1.0.0-a"},
      {"1.0.0", "1.0.0+1"},
      {"1.0.0+2", "1.0.0+10"},
      {"1.0.0+7", "1.0.0+007"},
      {"1.0.0+9", "1.0.0+a"},
      {"1.0.0+a", "1.0.0+a.b"},
      {"1.9.9", "1.10.0"},
      {"1.0.5-beta.1", "1.0.5"},
      {"1.0.4", "1.0.5-beta.1"},
      {"9.0.0", "10.0.0-rc.1"},
  };
  // Both directions are compared, since an order that held only one way round would let an older
  // version pass as newer.
  for (const auto& [older, newer] : ascending) {
    EXPECT_LT(compare_versions(v(older), v(newer)), 0) << older << " < " << newer;
    EXPECT_GT(compare_versions(v(newer), v(older)), 0) << newer << " > " << older;
    EXPECT_TRUE(version_not_newer(v(older), v(newer)));
    EXPECT_FALSE(version_not_newer(v(newer), v(older)));
  }
  // Equal versions count as not newer.
  EXPECT_TRUE(version_not_newer(v("1.2.3-rc.1+b"), v("1.2.3-rc.1+b")));
}

TEST(Version, Channels) {
  EXPECT_TRUE(validate_channel("stable"));
  EXPECT_TRUE(validate_channel("development"));
  for (const std::string text : {"Stable", "STABLE", "stable ", "", "beta"})
    EXPECT_EQ(validate_channel(text), code("UPDATE_CHANNEL_INVALID")) << text;
}
