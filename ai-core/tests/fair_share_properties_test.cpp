// Properties of the one fair-share rule in rooms that cannot take back, at
// the sizes of the server's rooms (tavrin::share_rooms) and in rooms of
// units above one, searched by randomized sequences: many groups and
// members, callers that take all or part of what they are granted, give
// back part or all of what they hold, and restarts that end every holding.
// Each case first builds up as many holders as the room serves at once, or
// one fewer, so that the sentence is checked where it binds.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/fair_share.hpp"
#include "ai-core/fair_share_rooms.hpp"
#include "ai-core/jobs/job_limits.hpp"

namespace {
namespace fair_share_properties {

using namespace tavrin;
using namespace tavrin::share_rooms;

struct RoomSize {
  const char* name = "";
  std::uint64_t capacity = 0;
  ShareReserve reserve;
};

constexpr std::uint64_t mebibyte = 1024 * 1024;

// The server's rooms at their default sizes, queues of fewer than 32 places
// (whose half has no place for each of 16), the bodies' rooms of the least
// budget, and small rooms of units 2 to 5.
const RoomSize room_sizes[] = {
    {"upload slots", upload_slots, upload_slots_reserve},
    {"event streams", own_event_streams, own_event_streams_reserve},
    {"followers' streams", followers_event_streams, followers_event_streams_reserve},
    {"job turns", job_turns, job_turns_reserve},
    {"unread records", unread_record_room(20'000, default_settings()), unread_records_reserve},
    {"active jobs", 64, active_jobs_reserve(16)},
    {"active jobs, 20 places", 20, active_jobs_reserve(16)},
    {"active jobs, 8 places", 8, active_jobs_reserve(8)},
    {"keyed bodies", 32 * mebibyte, keyed_bodies_reserve(32 * mebibyte)},
    {"keyless bodies", 8 * mebibyte, keyless_bodies_reserve(8 * mebibyte)},
    {"a body line's places", body_line_places, body_line_places_reserve},
    {"units of 2", 40, {6, 2}},
    {"units of 3", 50, {8, 3, 20}},
    {"units of 5", 100, {9, 5}},
    {"units of 4, half too small", 30, {8, 4}},
};

void PrintTo(const RoomSize& size, std::ostream* out) { *out << size.name; }

// How many callers the room serves at once: K, or in a room too small for
// K - 1 units in its half, one more than the units that fit there.
std::uint64_t served_at_once(const RoomSize& size) {
  return std::min(size.reserve.callers, 1 + size.capacity / 2 / size.reserve.unit);
}

// One step: a caller asks and takes all or part of its grant, gives back
// part or all of what it holds, or a restart ends every holding. Member 0 is
// the group's own calls; parts are thousandths.
struct Step {
  enum class Kind { ask, give_back, restart } kind = Kind::ask;
  int group = 0;
  int member = 0;
  std::uint32_t part = 1000;
};

std::string caller_name(int group, int member) {
  std::string name = "g" + std::to_string(group);
  if (member != 0) name += " via 10.0." + std::to_string(member / 256) + "." + std::to_string(member % 256);
  return name;
}

// Groups numbered from here are the ones that build the room up, each once.
constexpr int first_builder = 1'000'000;

struct Room {
  RoomSize size;
  int groups = 1;
  int members = 0;
  // How many fresh groups first ask in turn, each taking all or part of its grant.
  std::uint64_t builders = 0;
  std::vector<std::uint32_t> builder_parts;
  std::vector<Step> steps;
};

// As a table case reads: the room, then the callers in order.
void showValue(const Room& room, std::ostream& out) {
  out << room.size.name << ", capacity " << room.size.capacity << " keeping " << room.size.reserve.callers
      << " units of " << room.size.reserve.unit << ", built up by " << room.builders << ":";
  for (std::size_t i = 0; i < room.builder_parts.size(); ++i) out << " " << room.builder_parts[i];
  out << ";";
  for (const Step& step : room.steps) {
    if (step.kind == Step::Kind::restart) {
      out << " restart";
      continue;
    }
    out << " " << caller_name(step.group, step.member) << (step.kind == Step::Kind::ask ? " takes " : " gives ")
        << step.part;
  }
}

// All of it most often, else a part, down to the least.
rc::Gen<std::uint32_t> parts() {
  return rc::gen::weightedOneOf<std::uint32_t>(
      {{3, rc::gen::just(1000u)}, {2, rc::gen::inRange(1u, 1000u)}, {1, rc::gen::just(1u)}});
}

rc::Gen<Room> rooms(const RoomSize& size) {
  return rc::gen::mapcat(
      rc::gen::tuple(rc::gen::inRange(1, 2'001), rc::gen::inRange(0, 2'001), rc::gen::inRange(0, 3)),
      [size](const std::tuple<int, int, int>& shape) {
        const auto [groups, members, building] = shape;
        const std::uint64_t served = served_at_once(size);
        // None, as many as the room serves at once but one, or all of them.
        const std::uint64_t builders = building == 0 ? 0 : building == 1 ? served - 1 : served;
        // A few groups come back most often; the others are many newcomers.
        auto group = rc::gen::weightedOneOf<int>({{1, rc::gen::inRange(0, std::min(groups, 4))},
                                                  {3, rc::gen::inRange(0, groups)},
                                                  {1, rc::gen::inRange(first_builder, first_builder + 300)}});
        auto member = rc::gen::weightedOneOf<int>({{2, rc::gen::just(0)}, {1, rc::gen::inRange(0, members + 1)}});
        auto kind = rc::gen::weightedElement<Step::Kind>(
            {{40, Step::Kind::ask}, {20, Step::Kind::give_back}, {1, Step::Kind::restart}});
        auto step = rc::gen::build<Step>(rc::gen::set(&Step::kind, kind), rc::gen::set(&Step::group, group),
                                         rc::gen::set(&Step::member, member), rc::gen::set(&Step::part, parts()));
        return rc::gen::map(
            rc::gen::tuple(rc::gen::container<std::vector<std::uint32_t>>(builders, parts()),
                           rc::gen::scale(4.0, rc::gen::container<std::vector<Step>>(step))),
            [=](std::tuple<std::vector<std::uint32_t>, std::vector<Step>> drawn) {
              auto [builder_parts, steps] = std::move(drawn);
              return Room{size, groups, members, builders, std::move(builder_parts), std::move(steps)};
            });
      });
}

// What callers hold, kept as the rooms keep it between requests: each
// request makes its share afresh from the holdings. Only a caller holding
// something is a holder.
class Holdings {
 public:
  explicit Holdings(const RoomSize& size) : size_(size), share_(size.capacity, size.reserve) {}

  const FairShare& share() const { return share_; }
  std::uint64_t of(const std::string& caller) const {
    const auto found = of_caller_.find(caller);
    return found == of_caller_.end() ? 0 : found->second;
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
    if (amount == 0) return;
    of_caller_[caller] += amount;
    of_group_[std::string(share_name(caller).group)] += amount;
    share_.add(caller, amount);
  }
  void give_back(const std::string& caller, std::uint64_t amount) {
    const auto found = of_caller_.find(caller);
    if (found == of_caller_.end()) return;
    amount = std::min(amount, found->second);
    share_.give_back(caller, amount);
    if ((found->second -= amount) == 0) of_caller_.erase(found);
    const auto group = of_group_.find(std::string(share_name(caller).group));
    if ((group->second -= amount) == 0) of_group_.erase(group);
  }
  void restart() {
    of_caller_.clear();
    of_group_.clear();
    share_ = FairShare(size_.capacity, size_.reserve);
  }

 private:
  RoomSize size_;
  FairShare share_;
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

std::uint64_t part_of(std::uint64_t amount, std::uint32_t part) {
  return amount == 0 ? 0 : std::max<std::uint64_t>(1, amount / 1000 * part + amount % 1000 * part / 1000);
}

// Runs the builders, then the steps: each asking caller takes its part of
// what the rule grants it; `check` sees the holdings before, the caller and
// what it was granted. Returns the holdings after the last step.
template <class Check>
Holdings run(const Room& room, Check check) {
  Holdings holdings(room.size);
  const auto ask = [&](const std::string& caller, std::uint32_t part) {
    const FairShare& share = holdings.share();
    const std::uint64_t most = share.most(caller);
    const std::uint64_t granted = most > share.held(caller) ? most - share.held(caller) : 0;
    if (granted > 0) RC_ASSERT(share.grants(caller, granted));
    RC_ASSERT(!share.grants(caller, granted + 1));
    check(holdings, caller, granted);
    holdings.take(caller, part_of(granted, part));
  };
  for (std::size_t builder = 0; builder < room.builders; ++builder)
    ask(caller_name(first_builder + 500 + static_cast<int>(builder), 0), room.builder_parts[builder]);
  // Each of them was served: the room holds them all at once.
  RC_ASSERT(holdings.groups_holding() == room.builders);
  RC_TAG(room.builders == served_at_once(room.size) ? "built up to all it serves at once"
         : room.builders == 0                       ? "not built up"
                                                    : "built up to all it serves but one");
  for (const Step& step : room.steps) {
    const std::string caller = caller_name(step.group, step.member);
    if (step.kind == Step::Kind::restart) holdings.restart();
    else if (step.kind == Step::Kind::give_back) holdings.give_back(caller, part_of(holdings.of(caller), step.part));
    else ask(caller, step.part);
  }
  return holdings;
}

// Each property runs its cases in every room.
class FairShareRoomThatCannotTakeBack : public ::testing::TestWithParam<RoomSize> {
 protected:
  template <class Property>
  void check(Property property) {
    const RoomSize size = GetParam();
    rc::detail::checkGTest([=] { property(*rooms(size)); });
  }
};

// The room's sentence: while fewer groups hold than it serves at once, a
// caller whose group holds nothing is granted a unit (its group's bound at
// most), whatever the holders hold; no grant takes a group past the level of
// the callers present; a lone caller holds at least half the room (or its
// bound).
TEST_P(FairShareRoomThatCannotTakeBack, KeepsRoomForItsKCallers) {
  check([](const Room& room) {
    const std::uint64_t capacity = room.size.capacity;
    const std::uint64_t unit = std::min(room.size.reserve.unit, room.size.reserve.group_bound);
    run(room, [&](const Holdings& before, const std::string& caller, std::uint64_t granted) {
      const std::uint64_t group = before.of_group(caller);
      if (group == 0 && before.groups_holding() < served_at_once(room.size)) RC_ASSERT(granted >= unit);
      if (granted > 0) RC_ASSERT(group + granted <= dealt_level(capacity, before.beside(caller)));
      if (before.groups_holding() == 0 && share_name(caller).member.empty())
        RC_ASSERT(granted >= std::min(capacity / 2, room.size.reserve.group_bound));
    });
  });
}

// A member holding nothing is granted exactly when its group as one caller
// would be, and whatever its members, a group takes no more than it would
// as one caller.
TEST_P(FairShareRoomThatCannotTakeBack, MembersShareTheirGroupsPartAndNeverGrowIt) {
  check([](const Room& room) {
    const auto as_one = [&](const Holdings& holdings, const std::string& caller) {
      FairShare merged(room.size.capacity, room.size.reserve);
      merged.add(std::string(share_name(caller).group), holdings.of_group(caller));
      int other = 0;
      for (const std::uint64_t held : holdings.beside(caller)) merged.add("other" + std::to_string(other++), held);
      return merged;
    };
    const Holdings after = run(room, [&](const Holdings& before, const std::string& caller, std::uint64_t granted) {
      if (share_name(caller).member.empty() || before.of(caller) != 0) return;
      RC_ASSERT((granted > 0) == as_one(before, caller).grants(std::string(share_name(caller).group), 1));
    });
    // Fresh members of one group, one after another while any is granted.
    const std::string group = caller_name(*rc::gen::inRange(0, std::min(room.groups, 4)), 0);
    const FairShare whole = as_one(after, group);
    const std::uint64_t bound = std::max(whole.held(group), whole.most(group));
    Holdings members = after;
    for (int member = 60'000, idle = 0; idle < 2; ++member) {
      const std::string caller =
          group + " via 10.9." + std::to_string(member / 256) + "." + std::to_string(member % 256);
      const FairShare& share = members.share();
      const std::uint64_t granted = share.most(caller) - share.held(caller);
      idle = granted == 0 ? idle + 1 : 0;
      members.take(caller, granted);
    }
    RC_ASSERT(members.of_group(group) <= bound);
  });
}

// Whoever holds the most is refused first: a group granted one more means
// that every group holding less is granted one more too, and so is a new
// one, as holdings come and go.
TEST_P(FairShareRoomThatCannotTakeBack, TheHeaviestIsRefusedFirst) {
  check([](const Room& room) {
    run(room, [&](const Holdings& before, const std::string& caller, std::uint64_t granted) {
      if (granted == 0) return;
      const FairShare& share = before.share();
      const std::uint64_t group = before.of_group(caller);
      for (int other = 0; other < std::min(room.groups, 8); ++other) {
        const std::string name = caller_name(other, 0);
        if (before.of_group(name) < group && before.of(name) == before.of_group(name))
          RC_ASSERT(share.grants(name, 1));
      }
      RC_ASSERT(share.grants(caller_name(room.groups + 1, 0), 1));
    });
  });
}

std::string room_test_name(const ::testing::TestParamInfo<RoomSize>& info) {
  std::string name;
  for (const char c : std::string_view(info.param.name))
    if (std::isalnum(static_cast<unsigned char>(c))) name += c;
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rooms, FairShareRoomThatCannotTakeBack, ::testing::ValuesIn(room_sizes), room_test_name);

}  // namespace fair_share_properties
}  // namespace
