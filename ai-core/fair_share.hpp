#pragma once
// The one rule by which the server shares every bounded room (a resource
// pool) among its callers, max-min fairly (a caller's "level" is its max-min
// fair share), in a room that takes back (a preemptible pool) or one that
// cannot take back (a non-preemptible pool): unread results and finished
// records, job turns (reservations), active jobs, upload slots, event
// streams, bodies in flight. It has two forms.
//
// - A room that takes back (unread results) is an order: whoever holds the
//   most gives way first, groups by their total and then members within
//   their group, its oldest thing first, and among equal holders the oldest
//   thing goes first. It refuses a caller only when nobody holds as much as
//   the caller would once granted: then the caller is the one holding the
//   most.
// - A room that cannot take back (slots, streams, bodies, records, turns,
//   active jobs) keeps a reserve free: a unit for each of the callers up
//   to its K, less what those holding hold of theirs. A caller holding
//   less than a unit may always take the rest of one (while the room has
//   it); a holder grows past its unit only into the room above the
//   reserve, and never past the max-min level of the callers present (what
//   each would hold were the room shared out evenly, those holding more
//   keeping what they hold). The reserve is never more than half the room.
//   So at least K callers hold a unit each at once, whatever each of them
//   takes and holds (in a room too small for K - 1 units in its half, one
//   more than the units that fit there), a lone caller holds at least half
//   the room, and room that frees goes to those holding least: those over
//   their level cannot take it. Every room's K, unit and group bound stand
//   in one table, ai-core/fair_share_rooms.hpp.
//
// Callers are named as the front door names them. "GROUP via MEMBER" is one
// client within a group (an address within its network, a trusted proxy's
// client within the proxy's account): a group is bounded as one caller is,
// and its members share that bound by the same rule, so that members can
// split the group's part but never grow it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrin {

inline constexpr std::string_view share_member_separator = " via ";

// A caller's name: the group it holds in, and itself within the group
// (empty for a group's own calls).
struct ShareName {
  std::string_view group;
  std::string_view member;
};
ShareName share_name(std::string_view caller);

// What a room that cannot take back keeps for the callers still to come.
struct ShareReserve {
  // K: how many callers are served at once, whatever each holds.
  std::uint64_t callers = 0;
  // What the reserve keeps for each of them, and what a caller holding
  // nothing may always take of it.
  std::uint64_t unit = 1;
  // The most one group (its members together) may hold.
  std::uint64_t group_bound = UINT64_MAX;
};

// What callers hold of one room of `capacity`, added up by the room as it
// judges one request. Cheap to make: one entry per caller holding. A room
// that cannot take back names its reserve; one that takes back needs none.
class FairShare {
 public:
  explicit FairShare(std::uint64_t capacity, ShareReserve reserve = {}) : capacity_(capacity), reserve_(reserve) {}

  // Adds to what `caller` holds. A zero amount makes no holder.
  void add(std::string_view caller, std::uint64_t amount);
  // What `caller` gives back, for a room that keeps its share from one
  // request to the next; one that holds nothing more is no holder.
  void give_back(std::string_view caller, std::uint64_t amount);
  // Adds one thing of the caller's that the room may take back, counted in
  // what it holds: `age` orders equal holders' things (lower goes first),
  // and `handle` is the room's own name for it.
  void add_item(std::string_view caller, std::uint64_t amount, std::uint64_t age, std::size_t handle);

  std::uint64_t free() const { return total_ >= capacity_ ? 0 : capacity_ - total_; }
  // What the caller holds itself.
  std::uint64_t held(std::string_view caller) const;

  // A room that cannot take back: the most `caller` may hold once granted,
  // and whether it may take `amount` more now.
  std::uint64_t most(std::string_view caller) const;
  bool grants(std::string_view caller, std::uint64_t amount) const;
  // Groups holding, each with its members.
  std::size_t holders() const { return groups_.size(); }

  // A room that takes back. The room holds what `asking` would once granted
  // (added before asking); what goes, in order, for `needed` to come free.
  enum class Claim {
    // Only from those holding at least what `asking` does: other groups by
    // their total, members of its own group by their own.
    share,
    // An answer on its way to a connected client: from whoever holds the
    // most, `asking` included, so that it never fails for room that unread
    // results hold.
    answer,
  };
  // The handles of the things that go; none when even all of them that may
  // go would not free `needed`.
  std::optional<std::vector<std::size_t>> taken_for(std::string_view asking, std::uint64_t needed, Claim claim) const;

 private:
  struct Item {
    std::uint64_t amount = 0;
    std::uint64_t age = 0;
    std::size_t handle = 0;
  };
  struct Member {
    std::uint64_t held = 0;
    std::vector<Item> items;
  };
  struct Group {
    std::uint64_t held = 0;
    std::unordered_map<std::string, Member> members;
  };
  Member& member_of(std::string_view caller);

  std::uint64_t capacity_;
  ShareReserve reserve_;
  std::uint64_t total_ = 0;
  std::unordered_map<std::string, Group> groups_;
};

}  // namespace tavrin
