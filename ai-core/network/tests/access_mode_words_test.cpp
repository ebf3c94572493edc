/*
 * Checks at compile time and at run time that an enum described with the words local and network
 * is written and read as those JSON strings, alone and as a struct member. Its enums and Settings
 * are local to the test, so it shows that the words decide, not one particular type.
 */
#include <gtest/gtest.h>

#include <boost/describe.hpp>

#include "ai-core/network/access_mode_words.hpp"

namespace access_test {

enum class AccessMode { local, network };
BOOST_DESCRIBE_ENUM(AccessMode, local, network)

enum class OtherWords { local, lan };
BOOST_DESCRIBE_ENUM(OtherWords, local, lan)

struct Settings {
  AccessMode access = AccessMode::local;
};
BOOST_DESCRIBE_STRUCT(Settings, (), (access))

// Only a word set of exactly these two words is an access mode.
template <class E>
concept WritesAccessWords = requires(E e) { tavrin::access_mode_value(e); };
static_assert(WritesAccessWords<AccessMode>);
// OtherWords shares local but not network, so the call has to drop out as an unmet constraint; an
// error raised inside the function body would stop this file from compiling.
static_assert(!WritesAccessWords<OtherWords>);

TEST(AccessModeWords, EveryOutputForm) {
  using namespace tavrin;
  EXPECT_EQ(json::write_compact(access_mode_value(AccessMode::local)), R"("local")");
  EXPECT_EQ(json::write_compact(access_mode_value(AccessMode::network)), R"("network")");
  const Settings settings{AccessMode::network};
  EXPECT_EQ(json::to_compact(settings), R"({"access":"network"})");
  EXPECT_EQ(json::to_pretty(settings), "{\n  \"access\": \"network\"\n}");
  EXPECT_EQ(json::to_value(settings).as_object().at("access"), access_mode_value(AccessMode::network));
  auto back = json::read_json<Settings>(R"({"access":"local"})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->access, AccessMode::local);
  // Words match by case, and a wrong one fails the read instead of leaving the default local.
  EXPECT_FALSE(json::read_json<Settings>(R"({"access":"Network"})"));
}

}  // namespace access_test
