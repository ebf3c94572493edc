// Properties of the one fair-share rule at the sizes of the server's rooms
// that cannot take back, searched by randomized sequences of callers of many
// groups and members that take all they are granted and never give back,
// with restarts that end what every caller holds.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "ai-core/fair_share.hpp"

namespace {
namespace fair_share_properties {

using namespace tavrin;

// The server's rooms: upload slots, event streams, memory turns, unread
// records and active jobs, with the K each keeps and a group's bound; and
// queues of fewer places than 32, whose half has no place for each of 16.
struct RoomSize {
  std::uint64_t capacity = 0;
  ShareReserve reserve;
};
const RoomSize room_sizes[] = {
    {16, {8, 1}}, {128, {32, 1}}, {4'096, {256, 1}}, {20'000, {256, 1}}, {64, {16, 1, 16}},
    {20, {16, 1, 16}}, {8, {16, 1, 8}},
};

// How many callers the room serves at once: K, or in a room too small for
// K - 1 units in its half, one more than the units that fit there.
std::uint64_t served_at_once(const RoomSize& size) {
  return std::min(size.reserve.callers, 1 + size.capacity / 2 / size.reserve.unit);
}

// One step: a caller asks and takes all it is granted, or a restart ends
// every holding. Member 0 is the group's own calls.
struct Step {
  int group = 0;
  int member = 0;
  bool restart = false;
};

std::string caller_name(int group, int member) {
  std::string name = "g" + std::to_string(group);
  if (member != 0) name += " via 10.0." + std::to_string(member / 256) + "." + std::to_string(member % 256);
  return name;
}

struct Room {
  RoomSize size;
  int groups = 1;
  int members = 0;
  std::vector<Step> steps;
};

// As a table case reads: the room, then the callers in order.
void showValue(const Room& room, std::ostream& out) {
  out << "capacity " << room.size.capacity << " keeping " << room.size.reserve.callers << ":";
  for (const Step& step : room.steps) out << (step.restart ? " restart" : " " + caller_name(step.group, step.member));
}

rc::Gen<Room> rooms() {
  return rc::gen::mapcat(
      rc::gen::tuple(rc::gen::inRange<std::size_t>(0, std::size(room_sizes)), rc::gen::inRange(1, 2'001),
                     rc::gen::inRange(0, 2'001)),
      [](const std::tuple<std::size_t, int, int>& shape) {
        const auto [size, groups, members] = shape;
        // A few groups come back most often; the others are many newcomers.
        auto group = rc::gen::weightedOneOf<int>({{1, rc::gen::inRange(0, std::min(groups, 4))},
                                                  {3, rc::gen::inRange(0, groups)}});
        auto member = rc::gen::weightedOneOf<int>({{2, rc::gen::just(0)}, {1, rc::gen::inRange(0, members + 1)}});
        auto restart = rc::gen::weightedElement<bool>({{60, false}, {1, true}});
        auto step = rc::gen::build<Step>(rc::gen::set(&Step::group, group), rc::gen::set(&Step::member, member),
                                         rc::gen::set(&Step::restart, restart));
        return rc::gen::map(rc::gen::scale(4.0, rc::gen::container<std::vector<Step>>(step)),
                            [=](std::vector<Step> steps) {
                              return Room{room_sizes[size], groups, members, std::move(steps)};
                            });
      });
}

// What callers hold, kept as the rooms keep it between requests: each
// request makes its share afresh from the holdings.
class Holdings {
 public:
  explicit Holdings(const RoomSize& size) : size_(size) {}

  FairShare share() const {
    FairShare share(size_.capacity, size_.reserve);
    for (const auto& [caller, held] : of_caller_) share.add(caller, held);
    return share;
  }
  std::uint64_t of_group(const std::string& caller) const {
    const auto found = of_group_.find(std::string(share_name(caller).group));
    return found == of_group_.end() ? 0 : found->second;
  }
  // The other groups' holdings.
  std::vector<std::uint64_t> beside(const std::string& caller) const {
    std::vector<std::uint64_t> others;
    for (const auto& [group, held] : of_group_)
      if (group != share_name(caller).group) others.push_back(held);
    return others;
  }
  std::size_t groups_holding() const { return of_group_.size(); }
  void take(const std::string& caller, std::uint64_t amount) {
    of_caller_[caller] += amount;
    of_group_[std::string(share_name(caller).group)] += amount;
  }
  void restart() {
    of_caller_.clear();
    of_group_.clear();
  }

 private:
  RoomSize size_;
  std::map<std::string, std::uint64_t> of_caller_;
  std::map<std::string, std::uint64_t> of_group_;
};

// The level of one more caller beside holders of `others`: the most x for
// which x and what each other holds up to x fit in the room.
std::uint64_t dealt_level(std::uint64_t capacity, const std::vector<std::uint64_t>& others) {
  const auto fits = [&](std::uint64_t x) {
    std::uint64_t needed = x;
    for (const std::uint64_t held : others) needed += std::min(held, x);
    return needed <= capacity;
  };
  std::uint64_t low = 0;
  std::uint64_t high = capacity + 1;  // fits(low), !fits(high)
  while (high - low > 1) {
    const std::uint64_t middle = low + (high - low) / 2;
    (fits(middle) ? low : high) = middle;
  }
  return low;
}

// Runs the steps: each caller takes all the rule grants it; `check` sees the
// holdings before, the caller and what it was granted. Returns the holdings
// after the last step.
template <class Check>
Holdings run(const Room& room, Check check) {
  Holdings holdings(room.size);
  for (const Step& step : room.steps) {
    if (step.restart) {
      holdings.restart();
      continue;
    }
    const std::string caller = caller_name(step.group, step.member);
    const FairShare share = holdings.share();
    const std::uint64_t most = share.most(caller);
    const std::uint64_t granted = most > share.held(caller) ? most - share.held(caller) : 0;
    if (granted > 0) RC_ASSERT(share.grants(caller, granted));
    RC_ASSERT(!share.grants(caller, granted + 1));
    check(holdings, caller, granted);
    holdings.take(caller, granted);
  }
  return holdings;
}

// The room's sentence: while fewer than it serves at once hold, a caller holding
// nothing is granted; no grant takes a caller past the level of the callers
// present; a lone caller holds at least half the room (or its bound).
RC_GTEST_PROP(FairShareRoomThatCannotTakeBack, KeepsRoomForItsKCallers, ()) {
  const Room room = *rooms();
  const std::uint64_t capacity = room.size.capacity;
  run(room, [&](const Holdings& before, const std::string& caller, std::uint64_t granted) {
    const std::uint64_t group = before.of_group(caller);
    if (group == 0 && before.groups_holding() < served_at_once(room.size)) RC_ASSERT(granted >= 1);
    if (granted > 0) RC_ASSERT(group + granted <= dealt_level(capacity, before.beside(caller)));
    if (before.groups_holding() == 0 && share_name(caller).member.empty())
      RC_ASSERT(granted >= std::min(capacity / 2, room.size.reserve.group_bound));
  });
}

// A member holding nothing is granted exactly when its group as one caller
// would be, and whatever its members, a group takes no more than it would
// as one caller.
RC_GTEST_PROP(FairShareRoomThatCannotTakeBack, MembersShareTheirGroupsPartAndNeverGrowIt, ()) {
  const Room room = *rooms();
  const auto as_one = [&](const Holdings& holdings, const std::string& caller) {
    FairShare merged(room.size.capacity, room.size.reserve);
    merged.add(std::string(share_name(caller).group), holdings.of_group(caller));
    int other = 0;
    for (const std::uint64_t held : holdings.beside(caller)) merged.add("other" + std::to_string(other++), held);
    return merged;
  };
  const Holdings after = run(room, [&](const Holdings& before, const std::string& caller, std::uint64_t granted) {
    if (share_name(caller).member.empty() || before.share().held(caller) != 0) return;
    RC_ASSERT((granted > 0) == as_one(before, caller).grants(std::string(share_name(caller).group), 1));
  });
  // Fresh members of one group, one after another while any is granted.
  const std::string group = caller_name(*rc::gen::inRange(0, std::min(room.groups, 4)), 0);
  const FairShare whole = as_one(after, group);
  const std::uint64_t bound = std::max(whole.held(group), whole.most(group));
  Holdings members = after;
  for (int member = 60'000, idle = 0; idle < 2; ++member) {
    const std::string caller = group + " via 10.9." + std::to_string(member / 256) + "." + std::to_string(member % 256);
    const FairShare share = members.share();
    const std::uint64_t granted = share.most(caller) - share.held(caller);
    idle = granted == 0 ? idle + 1 : 0;
    members.take(caller, granted);
  }
  RC_ASSERT(members.of_group(group) <= bound);
}

// Whoever holds the most is refused first: a group granted a unit means that
// every group holding less is granted one too, as holdings come and go.
RC_GTEST_PROP(FairShareRoomThatCannotTakeBack, TheHeaviestIsRefusedFirst, ()) {
  Room room = *rooms();
  const auto ends = *rc::gen::container<std::vector<bool>>(room.steps.size(), rc::gen::arbitrary<bool>());
  std::map<std::string, std::uint64_t> held;
  for (std::size_t at = 0; at < room.steps.size(); ++at) {
    const Step& step = room.steps[at];
    const std::string caller = caller_name(step.group, 0);
    FairShare share(room.size.capacity, room.size.reserve);
    for (const auto& [holder, amount] : held) share.add(holder, amount);
    if (step.restart) {
      held.clear();
    } else if (ends[at]) {
      if (auto found = held.find(caller); found != held.end() && --found->second == 0) held.erase(found);
    } else if (share.grants(caller, 1)) {
      for (const auto& [other, amount] : held)
        if (amount < share.held(caller)) RC_ASSERT(share.grants(other, 1));
      RC_ASSERT(share.grants(caller_name(room.groups + 1, 0), 1));
      ++held[caller];
    }
  }
}

}  // namespace fair_share_properties
}  // namespace
