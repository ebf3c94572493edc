/*
 * Checks which texts parse_semantic_version accepts, how it splits them, and how
 * compare_semantic_versions orders the results.
 */
#include "ai-core/semantic_version.hpp"

#include <gtest/gtest.h>

namespace {

using tavrin::parse_semantic_version;

TEST(SemanticVersion, AcceptsOnlyWholeVersions) {
  // The long number is the largest 64-bit unsigned value; one more is refused below. Leading zeros
  // are allowed in build metadata ("001") but not in a numeric pre-release part ("-01").
  for (const char* good : {"0.0.0", "1.4.2", "1.4.2+build.7", "2.0.0-rc.1", "1.0.0-alpha-1.x+001", "18446744073709551615.0.0"})
    EXPECT_TRUE(parse_semantic_version(good)) << good;
  for (const char* bad : {"", "1.4", "01.4.2", "v1.4.2", "1.4.2 ", "1.4.2-", "1.4.2+", "1.4.2-01", "1.4.2-a..b",
                          "1.4.2+b_c", "1.4.2.0", "18446744073709551616.0.0", "latest"})
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  auto version = parse_semantic_version("3.2.1-rc.1+b.01");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 3u);
  EXPECT_EQ(version->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(version->build, "b.01");
}

TEST(SemanticVersion, PrecedenceOrdersReleasesAbovePreReleases) {
  // Must stay strictly ascending, since neighbours are compared in both directions. Numeric parts
  // compare as numbers, so beta.2 precedes beta.11, and a number precedes a word.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2", "1.0.0-beta.11",
                             "1.0.0-rc.1",  "1.0.0",         "1.2.0",            "1.10.0",       "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semantic_version(ascending[i]);
    auto b = parse_semantic_version(ascending[i + 1]);
    EXPECT_TRUE(tavrin::compare_semantic_versions(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(tavrin::compare_semantic_versions(*b, *a) > 0);
  }
}

}  // namespace
