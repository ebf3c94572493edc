#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ai-core/fair_share.hpp"

namespace {

using namespace tavrin;

FairShare room(std::uint64_t capacity, std::vector<std::pair<std::string, std::uint64_t>> holdings) {
  FairShare share(capacity);
  for (const auto& [caller, amount] : holdings) share.add(caller, amount);
  return share;
}

TEST(FairShare, TheEqualPartCountsTheAskingCallerAmongTheHolders) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint64_t>> holdings;
    std::string asking;
    std::uint64_t part;
  };
  const std::vector<Case> cases{
      {"alone", {}, "key:a", 100},
      {"a holder asks again", {{"key:a", 60}}, "key:a", 100},
      {"a newcomer beside four", {{"key:a", 25}, {"key:b", 25}, {"key:c", 25}, {"key:d", 25}}, "key:e", 20},
      {"a zero holding makes no holder", {{"key:a", 0}}, "key:b", 100},
      {"a member splits its group's part", {{"account:33 via 10.0.0.1", 10}}, "account:33 via 10.0.0.2", 50},
      {"a group's members share one part beside another group",
       {{"account:33 via 10.0.0.1", 10}, {"account:33 via 10.0.0.2", 10}, {"key:a", 10}},
       "account:33 via 10.0.0.1", 25},
      {"the group's own calls are one of its members", {{"account:33 via 10.0.0.1", 10}}, "account:33", 50},
  };
  for (const Case& c : cases) EXPECT_EQ(room(100, c.holdings).part(c.asking), c.part) << c.name;
}

TEST(FairShare, NoNumberOfCallersSumsToTheWholeRoomAgainstTheNext) {
  // Four owners at the quarter the room once gave each: a fifth is within
  // its part, and each of the four is over its own by what the fifth may take.
  FairShare share = room(100, {{"key:a", 25}, {"key:b", 25}, {"key:c", 25}, {"key:d", 25}});
  EXPECT_EQ(share.free(), 0u);
  EXPECT_TRUE(share.within_part("key:e", 20));
  EXPECT_FALSE(share.within_part("key:a", 1));
  const auto over = share.over_part("key:e");
  ASSERT_EQ(over.size(), 4u);
  for (const auto& excess : over) EXPECT_EQ(excess.over, 5u) << excess.caller;
}

TEST(FairShare, TheMostOverGivesWayFirstAndTheAskingCallerNever) {
  FairShare share = room(90, {{"key:a", 50}, {"key:b", 35}, {"key:c", 5}});
  const auto over = share.over_part("key:c");  // parts of 30
  ASSERT_EQ(over.size(), 2u);
  EXPECT_EQ(over[0].caller, "key:a");
  EXPECT_EQ(over[0].over, 20u);
  EXPECT_EQ(over[1].caller, "key:b");
  EXPECT_EQ(over[1].over, 5u);
  const auto asked_by_a = share.over_part("key:a");
  ASSERT_EQ(asked_by_a.size(), 1u);
  EXPECT_EQ(asked_by_a[0].caller, "key:b");
}

TEST(FairShare, ForgedMembersSplitTheirGroupsPartAndNeverGrowIt) {
  // A proxy's clients, one of them naming itself anew on every request:
  // together they stay within the proxy account's part beside a key.
  FairShare share(120);
  for (int i = 0; i < 10; ++i) share.add("account:33 via 10.0.0." + std::to_string(i), 6);
  share.add("key:a", 60);
  EXPECT_EQ(share.part("account:33 via 10.0.0.99"), 60u / 11);
  EXPECT_FALSE(share.within_part("account:33 via 10.0.0.99", 6));
  // The key is within its part: nothing of it is over.
  for (const auto& excess : share.over_part("account:33 via 10.0.0.99")) EXPECT_NE(excess.caller, "key:a");
  // A member over its split part gives way to another member of its group,
  // and to another group only by what the whole group is over.
  FairShare crowded(120);
  crowded.add("account:33 via 10.0.0.1", 80);
  crowded.add("account:33 via 10.0.0.2", 10);
  crowded.add("key:a", 30);
  const auto for_member = crowded.over_part("account:33 via 10.0.0.3");
  ASSERT_EQ(for_member.size(), 1u);
  EXPECT_EQ(for_member[0].caller, "account:33 via 10.0.0.1");
  EXPECT_EQ(for_member[0].over, 80u - 60u / 3);
  const auto for_key = crowded.over_part("key:b");
  ASSERT_EQ(for_key.size(), 1u);
  EXPECT_EQ(for_key[0].caller, "account:33 via 10.0.0.1");
  EXPECT_EQ(for_key[0].over, 90u - 40u);
}

TEST(FairShare, ARoomThatCannotTakeBackKeepsTheNextCallersPartFree) {
  // Sixteen slots taken one at a time by callers that never give any back:
  // one alone takes half; whoever comes next finds the part of one more
  // caller free, and no newcomer is refused its first while any is free.
  FairShare share(16);
  const auto take_all = [&](const std::string& caller) {
    std::size_t taken = 0;
    while (share.grants(caller, 1)) share.add(caller, 1), ++taken;
    return taken;
  };
  EXPECT_EQ(take_all("key:a"), 8u);
  EXPECT_EQ(take_all("account:1000"), 8u - 16u / 3);
  for (int caller = 0; caller < 5; ++caller) {
    const std::string name = "192.168." + std::to_string(caller) + ".0/24";
    EXPECT_GE(take_all(name), 1u) << name;
  }
  EXPECT_EQ(share.free(), 0u);
  EXPECT_FALSE(share.grants("key:a", 1)) << "the first, over its part, is refused";
  // A newcomer takes no more than its equal part of what is free.
  FairShare bytes(1'000);
  bytes.add("key:a", 200);
  EXPECT_TRUE(bytes.grants("key:b", 500));
  EXPECT_FALSE(bytes.grants("key:b", 501));
}

TEST(FairShare, NamesSplitIntoGroupAndMember) {
  EXPECT_EQ(share_name("key:a").group, "key:a");
  EXPECT_EQ(share_name("key:a").member, "");
  EXPECT_EQ(share_name("account:33 via 2001:db8::1").group, "account:33");
  EXPECT_EQ(share_name("account:33 via 2001:db8::1").member, "2001:db8::1");
}

}  // namespace
