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

std::string member(int i) { return "account:33 via 10.0.0." + std::to_string(i); }

// Units taken one at a time while granted, by `callers` in turn.
std::size_t take_while_granted(FairShare& share, const std::vector<std::string>& callers) {
  std::size_t taken = 0;
  for (bool more = true; more;) {
    more = false;
    for (const std::string& caller : callers)
      if (share.grants(caller, 1)) {
        share.add(caller, 1);
        ++taken;
        more = true;
      }
  }
  return taken;
}

TEST(FairShare, NamesSplitIntoGroupAndMember) {
  EXPECT_EQ(share_name("key:a").group, "key:a");
  EXPECT_EQ(share_name("key:a").member, "");
  EXPECT_EQ(share_name("account:33 via 2001:db8::1").group, "account:33");
  EXPECT_EQ(share_name("account:33 via 2001:db8::1").member, "2001:db8::1");
}

// A room that cannot take back: a caller alone holds half, and each holder
// leaves free at least what it holds, within its level, for the next caller
// to take of; no newcomer is refused while a unit is free.
TEST(FairShare, ARoomThatCannotTakeBackKeepsTheNextCallersRoomFree) {
  FairShare share(16);
  EXPECT_EQ(take_while_granted(share, {"key:a"}), 8u);
  EXPECT_EQ(take_while_granted(share, {"account:1000"}), 4u) << "beside the first, as much as it leaves free";
  const std::vector<std::size_t> networks{2, 1, 1, 0};
  for (std::size_t caller = 0; caller < networks.size(); ++caller) {
    const std::string name = "192.168." + std::to_string(caller) + ".0/24";
    EXPECT_EQ(take_while_granted(share, {name}), networks[caller]) << name;
  }
  EXPECT_EQ(share.free(), 0u);
  EXPECT_FALSE(share.grants("key:a", 1));
  // A newcomer takes no more than its level beside the next caller: what
  // the room gives each when those holding less keep what they hold.
  const FairShare bytes = room(1'000, {{"key:a", 200}, {"key:b", 50}});
  EXPECT_EQ(bytes.most("key:c"), 375u);
  EXPECT_TRUE(bytes.grants("key:c", 375));
  EXPECT_FALSE(bytes.grants("key:c", 376));
}

// The shrunk cases the properties found in the threshold rule, where a
// member holding nothing was granted its own part whatever its group held.
TEST(FairShare, MembersSplitTheirGroupsPartAndNeverGrowIt) {
  struct Case {
    std::string name;
    std::uint64_t capacity;
    std::vector<std::pair<std::string, std::uint64_t>> holdings;
    std::vector<std::string> takers;
    std::size_t taken;
    std::uint64_t left_free;
  };
  std::vector<std::string> nine;
  for (int i = 1; i <= 9; ++i) nine.push_back(member(i));
  std::vector<std::string> thirteen_and_own{"account:33"};
  for (int i = 1; i <= 13; ++i) thirteen_and_own.push_back(member(i));
  std::vector<std::string> sixty_five;
  for (int i = 1; i <= 65; ++i) sixty_five.push_back(member(i));
  const std::vector<Case> cases{
      {"nine fresh members take what the group's own calls would", 16, {}, nine, 8, 8},
      {"thirteen members and the group's own calls leave the next caller its level", 16, {}, thirteen_and_own, 8, 8},
      {"65 forged members beside the group's own 64 streams take none more", 128, {{"account:33", 64}}, sixty_five, 0,
       64},
      {"beside another caller, the group's bound is its level with the next one's kept", 128, {{"key:a", 40}},
       sixty_five, 44, 44},
  };
  for (const Case& c : cases) {
    FairShare share = room(c.capacity, c.holdings);
    EXPECT_EQ(take_while_granted(share, c.takers), c.taken) << c.name;
    EXPECT_EQ(share.free(), c.left_free) << c.name;
  }
}

// A room that takes back: what goes for the asking caller (who already
// holds what it asks for), in order, by the handles the room gave.
std::string taken(const FairShare& share, std::string_view asking, std::uint64_t needed,
                  FairShare::Claim claim = FairShare::Claim::share) {
  const auto handles = share.taken_for(asking, needed, claim);
  if (!handles) return "refused";
  std::string text;
  for (const std::size_t handle : *handles) text += (text.empty() ? "" : " ") + std::to_string(handle);
  return text;
}

TEST(FairShare, WhoHoldsTheMostGivesWayFirst) {
  // Holders of 10-unit things, their age the handle's tens.
  const auto share_of = [](std::vector<std::pair<std::string, std::vector<std::size_t>>> things,
                           std::vector<std::pair<std::string, std::uint64_t>> kept = {}) {
    FairShare share(1'000);
    for (const auto& [caller, handles] : things)
      for (const std::size_t handle : handles) share.add_item(caller, 10, handle / 10, handle);
    for (const auto& [caller, amount] : kept) share.add(caller, amount);
    return share;
  };
  struct Case {
    std::string name;
    FairShare share;
    std::string asking;
    std::uint64_t needed;
    FairShare::Claim claim;
    std::string taken;
  };
  const auto share = FairShare::Claim::share;
  const auto answer = FairShare::Claim::answer;
  const std::vector<Case> cases{
      {"the one holding the most, its oldest first, then down to the next",
       share_of({{"key:a", {10, 20, 30}}, {"key:b", {40, 50}}}, {{"key:c", 10}}), "key:c", 30, share, "10 20 40"},
      {"among equal holders the oldest thing goes first",
       share_of({{"key:a", {30, 40}}, {"key:b", {10, 50}}}, {{"key:c", 10}}), "key:c", 10, share, "10"},
      {"one holding as much as the asker would is taken from",
       share_of({{"key:a", {10}}}, {{"key:c", 10}}), "key:c", 10, share, "10"},
      {"refused when nobody holds as much as it would",
       share_of({{"key:a", {10}}}, {{"key:c", 11}}), "key:c", 10, share, "refused"},
      {"all or none", share_of({{"key:a", {10, 20}}}, {{"key:c", 10}}), "key:c", 30, share, "refused"},
      {"groups by their total first: forged members do not shield their group",
       share_of({{member(1), {10}}, {member(2), {20}}, {member(3), {30}}, {"key:a", {40, 50}}}, {{"key:c", 10}}),
       "key:c", 10, share, "10"},
      {"a member gives way to another of its group, which a group holding less never does",
       share_of({{member(1), {10, 20}}, {"key:a", {30}}}, {{member(2), 10}}), member(2), 10, share, "10"},
      {"within its group, the member holding the most",
       share_of({{member(1), {10}}, {member(2), {20, 30}}}, {{member(3), 10}}), member(3), 10, share, "20"},
      {"an answer takes from whoever holds the most, itself included",
       share_of({{"key:a", {10}}, {"key:c", {20, 30}}}, {{"key:c", 10}}), "key:c", 10, answer, "20"},
      {"and from those holding less than it, where nobody holds more",
       share_of({{"key:a", {10}}}, {{"key:c", 500}}), "key:c", 10, answer, "10"},
  };
  for (const Case& c : cases) EXPECT_EQ(taken(c.share, c.asking, c.needed, c.claim), c.taken) << c.name;
}

}  // namespace
