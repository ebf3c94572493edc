#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ai-core/fair_share.hpp"

namespace {

using namespace tavrin;

FairShare room(std::uint64_t capacity, ShareReserve reserve,
               std::vector<std::pair<std::string, std::uint64_t>> holdings) {
  FairShare share(capacity, reserve);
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

// Upload slots: 16, kept for 8 callers. A caller alone takes all but the
// units of the seven next ones; each newcomer takes one of them; the ninth
// finds none. A unit given back goes to whoever holds least: the first
// caller is over its level.
TEST(FairShare, ARoomThatCannotTakeBackKeepsTheNextCallersRoomFree) {
  FairShare share(16, ShareReserve{8, 1});
  std::vector<std::size_t> taken;
  std::vector<std::string> callers{"key:a", "account:1000"};
  for (int network = 0; network < 7; ++network) callers.push_back("192.168." + std::to_string(network) + ".0/24");
  for (const std::string& caller : callers) taken.push_back(take_while_granted(share, {caller}));
  EXPECT_EQ(taken, (std::vector<std::size_t>{9, 1, 1, 1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(share.free(), 0u);
  share.give_back("key:a", 1);
  EXPECT_FALSE(share.grants("key:a", 1)) << "8 beside seven others is past its level of 2";
  EXPECT_FALSE(share.grants("account:1000", 1)) << "1 beside 8 and six others is its level";
  EXPECT_TRUE(share.grants("192.168.6.0/24", 1)) << "the ninth, holding nothing";
}

// Rooms of bytes keep a unit for each of the next callers, and a newcomer
// takes one unit of that reserve or the room above it, within its level.
TEST(FairShare, ANewcomerTakesAUnitOrTheRoomAboveTheReserve) {
  struct Case {
    std::string name;
    ShareReserve reserve;
    std::vector<std::pair<std::string, std::uint64_t>> holdings;
    std::string asking;
    std::uint64_t most;
  };
  const std::vector<Case> cases{
      {"alone: all but the next callers' units", {4, 100}, {}, "key:c", 700},
      {"the room above the reserve, within its level", {4, 100}, {{"key:a", 200}, {"key:b", 50}}, "key:c", 333},
      {"the room above the reserve, past those holding more", {4, 100}, {{"key:a", 550}, {"key:b", 150}}, "key:c",
       200},
      {"a unit of the reserve where none is above it", {4, 100}, {{"key:a", 750}, {"key:b", 100}}, "key:c", 100},
      {"a holder grows to its level", {4, 100}, {{"key:a", 200}, {"key:c", 50}}, "key:c", 500},
      {"a holder grows into the room above the reserve", {4, 100}, {{"key:a", 400}, {"key:c", 50}}, "key:c", 400},
      {"a holder past its level holds", {4, 100}, {{"key:a", 450}, {"key:b", 100}, {"key:c", 400}}, "key:c", 400},
      {"half the room at most for the reserve", {64, 100}, {}, "key:c", 500},
      {"the group's bound", {4, 100, 300}, {}, "key:c", 300},
  };
  for (const Case& c : cases) {
    FairShare share(1'000, c.reserve);
    for (const auto& [caller, amount] : c.holdings) share.add(caller, amount);
    EXPECT_EQ(share.most(c.asking), c.most) << c.name;
  }
}

// Rooms of units above one: holders of less than a unit pulled the level of
// the callers present below a unit while room was free, and a newcomer was
// granted less than a unit. The body budget's case (a unit of a
// thirty-second of 32 MiB: one 16 MiB body and eleven of 128 KiB to
// 2.8 MiB, 4.2 MiB free) and the shrunk cases the properties found.
TEST(FairShare, ANewcomerIsGrantedAUnitWhateverTheHoldersHoldOfTheirs) {
  constexpr std::uint64_t kib = 1024;
  struct Case {
    std::string name;
    std::uint64_t capacity;
    ShareReserve reserve;
    std::vector<std::pair<std::string, std::uint64_t>> holdings;
    std::uint64_t most;
  };
  const std::vector<Case> cases{
      {"the body budget's twelve holders", 32 * 1024 * kib, {16, 1024 * kib},
       {{"key:a", 16 * 1024 * kib}, {"key:b", 2'867 * kib}, {"key:c", 2'867 * kib}, {"key:d", 2'867 * kib},
        {"key:e", 2'586 * kib}, {"key:f", 128 * kib}, {"key:g", 128 * kib}, {"key:h", 128 * kib},
        {"key:i", 128 * kib}, {"key:j", 128 * kib}, {"key:k", 128 * kib}, {"key:l", 128 * kib}},
       1024 * kib},
      {"eleven keyless holders of a quarter of 32 MiB", 8 * 1024 * kib, {16, 256 * kib},
       {{"g0", 326'109}, {"g1", 421'302}, {"g2", 262}, {"g3", 361'116}, {"g4", 262}, {"g5", 785}, {"g6", 306'765},
        {"g7", 4'456'448}, {"g8", 524}, {"g9", 983'040}, {"g10", 491}},
       256 * kib},
      {"units of 2, one holding less than its unit", 40, {6, 2},
       {{"g0", 1}, {"g1", 3}, {"g2", 2}, {"g3", 30}, {"g4", 2}}, 2},
      {"units of 3 within a group's bound", 50, {8, 3, 20},
       {{"g0", 1}, {"g1", 3}, {"g2", 3}, {"g3", 20}, {"g4", 12}, {"g5", 5}, {"g6", 3}}, 3},
      {"units of 5, four holding less than theirs", 100, {9, 5},
       {{"g0", 1}, {"g1", 50}, {"g2", 1}, {"g3", 1}, {"g4", 11}, {"g7", 1}, {"g8", 16}}, 5},
  };
  for (const Case& c : cases) {
    const FairShare share = room(c.capacity, c.reserve, c.holdings);
    EXPECT_EQ(share.most("newcomer"), c.most) << c.name;
    EXPECT_TRUE(share.grants("newcomer", c.reserve.unit)) << c.name;
  }
  // One holding less than its unit keeps the rest of it in the reserve:
  // beside it the first grows no further, and once it has gone the next
  // five callers have a unit each.
  FairShare share(40, {6, 2});
  const auto take_all = [&](const std::string& caller) {
    const std::uint64_t granted = share.most(caller) - share.held(caller);
    share.add(caller, granted);
    return granted;
  };
  EXPECT_EQ(take_all("g1"), 30u);
  share.add("g0", 1);
  EXPECT_EQ(take_all("g1"), 0u);
  share.give_back("g0", 1);
  for (int newcomer = 0; newcomer < 5; ++newcomer) EXPECT_EQ(take_all("n" + std::to_string(newcomer)), 2u) << newcomer;
}

// The shrunk cases the properties found in the threshold rule, where a
// member holding nothing was granted its own part whatever its group held,
// and in the halving, which kept no room for the next callers.
TEST(FairShare, MembersSplitTheirGroupsPartAndNeverGrowIt) {
  struct Case {
    std::string name;
    std::uint64_t capacity;
    ShareReserve reserve;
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
      {"nine fresh members take what the group's own calls would", 16, {8, 1}, {}, nine, 9, 7},
      {"thirteen members and the group's own calls leave the next callers theirs", 16, {8, 1}, {}, thirteen_and_own,
       9, 7},
      {"65 forged members beside the group's own 64 streams take what it would alone", 128, {32, 1},
       {{"account:33", 64}}, sixty_five, 33, 31},
      {"beside another caller, the group's bound leaves the next callers theirs", 128, {32, 1}, {{"key:a", 40}},
       sixty_five, 58, 30},
      {"a network's addresses share its sixteen active jobs, keeping room for more of them", 64, {16, 1, 16}, {},
       nine, 9, 55},
      {"and take them all when enough come", 64, {16, 1, 16}, {}, sixty_five, 16, 48},
  };
  for (const Case& c : cases) {
    FairShare share = room(c.capacity, c.reserve, c.holdings);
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
