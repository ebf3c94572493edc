// Properties of the one fair-share rule, searched by randomized sequences of
// grants and releases among many groups and members.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ai-core/fair_share.hpp"

namespace {
namespace fair_share_properties {

using namespace tavrin;

// One step of callers on a room that cannot take back: a caller asks for one
// unit, or gives one back. Member 0 is the group's own calls.
struct Step {
  int group = 0;
  int member = 0;
  bool release = false;
};

std::string caller_name(int group, int member) {
  std::string name = "g" + std::to_string(group);
  if (member != 0) name += " via 10.0." + std::to_string(member / 256) + "." + std::to_string(member % 256);
  return name;
}

using Holdings = std::map<std::string, std::uint64_t>;

FairShare share_of(std::uint64_t capacity, const Holdings& holdings) {
  FairShare share(capacity);
  for (const auto& [caller, held] : holdings) share.add(caller, held);
  return share;
}

std::uint64_t group_total(const Holdings& holdings, int group) {
  std::uint64_t total = 0;
  for (const auto& [caller, held] : holdings)
    if (std::string(share_name(caller).group) == "g" + std::to_string(group)) total += held;
  return total;
}

// Units one after another while granted: through `members` fresh members of
// the group, or through the group's own calls alone.
std::uint64_t taken_greedily(std::uint64_t capacity, Holdings holdings, int group, int members) {
  std::uint64_t taken = 0;
  for (int next = 0; taken < capacity; ++next) {
    const std::string caller = members == 0 ? caller_name(group, 0) : caller_name(group, 60'000 + next % members);
    if (!share_of(capacity, holdings).grants(caller, 1)) {
      if (members == 0 || next >= members + static_cast<int>(taken)) break;
      continue;
    }
    ++holdings[caller];
    ++taken;
  }
  return taken;
}

Holdings merged_into_own_calls(const Holdings& holdings, int group) {
  Holdings merged;
  for (const auto& [caller, held] : holdings) {
    const bool of_group = std::string(share_name(caller).group) == "g" + std::to_string(group);
    merged[of_group ? caller_name(group, 0) : caller] += held;
  }
  return merged;
}

struct Room {
  std::uint64_t capacity = 16;
  int groups = 1;
  int members = 0;
  std::vector<Step> steps;
};

// As a table case reads: the callers' steps in order.
void showValue(const Room& room, std::ostream& out) {
  out << "capacity " << room.capacity << ":";
  for (const Step& step : room.steps) out << (step.release ? " -" : " +") << caller_name(step.group, step.member);
}

rc::Gen<Room> rooms() {
  return rc::gen::mapcat(
      rc::gen::tuple(rc::gen::element<std::uint64_t>(16, 128), rc::gen::inRange(1, 1000), rc::gen::inRange(0, 1000)),
      [](const std::tuple<std::uint64_t, int, int>& shape) {
        const auto [capacity, groups, members] = shape;
        // A few groups hold most: the lower indices come more often.
        auto group = rc::gen::weightedOneOf<int>({{3, rc::gen::inRange(0, std::min(groups, 4))},
                                                  {1, rc::gen::inRange(0, groups)}});
        auto member = rc::gen::weightedOneOf<int>({{1, rc::gen::just(0)}, {2, rc::gen::inRange(0, members + 1)}});
        auto release = rc::gen::weightedElement<bool>({{4, false}, {1, true}});
        auto step = rc::gen::build<Step>(rc::gen::set(&Step::group, group), rc::gen::set(&Step::member, member),
                                         rc::gen::set(&Step::release, release));
        return rc::gen::map(rc::gen::scale(4.0, rc::gen::container<std::vector<Step>>(step)),
                            [=](std::vector<Step> steps) { return Room{capacity, groups, members, std::move(steps)}; });
      });
}

// Runs the steps; each ask is judged by the rule, and `check` sees the
// holdings before it, the caller and whether it was granted.
template <class Check>
Holdings run(const Room& room, Check check) {
  Holdings holdings;
  for (const Step& step : room.steps) {
    const std::string caller = caller_name(step.group, step.member);
    if (step.release) {
      if (auto held = holdings.find(caller); held != holdings.end() && --held->second == 0) holdings.erase(held);
      continue;
    }
    const bool granted = share_of(room.capacity, holdings).grants(caller, 1);
    check(holdings, step, granted);
    if (granted) ++holdings[caller];
  }
  return holdings;
}

std::uint64_t held_in_all(const Holdings& holdings) {
  std::uint64_t total = 0;
  for (const auto& [caller, held] : holdings) total += held;
  return total;
}

// A group that holds nothing is served while a unit is free, and a grant
// to a group that holds already leaves one free for the next.
RC_GTEST_PROP(FairShareRoomThatCannotTakeBack, ANewcomerFindsItsUnitFree, ()) {
  const Room room = *rooms();
  run(room, [&](const Holdings& before, const Step& step, bool granted) {
    const std::uint64_t free = room.capacity - held_in_all(before);
    const std::uint64_t group = group_total(before, step.group);
    if (group == 0) RC_ASSERT(granted == (free >= 1));
    if (granted && group > 0) RC_ASSERT(free - 1 >= 1);
  });
}

// Whatever its members, a group takes no more than it would as one caller.
RC_GTEST_PROP(FairShareRoomThatCannotTakeBack, MembersSplitTheirGroupsPartAndNeverGrowIt, ()) {
  const Room room = *rooms();
  const Holdings holdings = run(room, [](const Holdings&, const Step&, bool) {});
  const int group = *rc::gen::inRange(0, std::min(room.groups, 4));
  const int members = *rc::gen::inRange(1, 1000);
  const std::uint64_t as_members = taken_greedily(room.capacity, holdings, group, members);
  const std::uint64_t as_one = taken_greedily(room.capacity, merged_into_own_calls(holdings, group), group, 0);
  RC_ASSERT(as_members <= as_one);
}

// The one holding the most is refused first: a group granted a unit means
// that every group holding less is granted one too.
RC_GTEST_PROP(FairShareRoomThatCannotTakeBack, TheHeaviestIsRefusedFirst, ()) {
  Room room = *rooms();
  for (Step& step : room.steps) step.member = 0;
  const Holdings holdings = run(room, [](const Holdings&, const Step&, bool) {});
  const FairShare share = share_of(room.capacity, holdings);
  for (const auto& [heavier, heavier_holds] : holdings)
    for (const auto& [lighter, lighter_holds] : holdings)
      if (lighter_holds < heavier_holds && share.grants(heavier, 1)) RC_ASSERT(share.grants(lighter, 1));
}

}  // namespace fair_share_properties
}  // namespace
