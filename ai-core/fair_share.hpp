#pragma once
// The one rule by which the server shares every bounded room among its
// callers: unread results and finished records, memory turns, upload slots,
// event streams, bodies in flight, login windows. A caller's equal part is
// the room divided among the callers holding in it, the asking one counted,
// so that no number of callers sums to the whole room against the next one.
// A caller within its part is never refused because others hold more: the
// one over its part is refused, or gives up what it holds that may go.
//
// Callers are named as the front door names them. "GROUP via MEMBER" is one
// client within a group (the clients a trusted proxy forwards, within the
// proxy's account): the group's part is shared among its members, so that
// members the group names itself can split its part but never grow it.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrin {

inline constexpr std::string_view share_member_separator = " via ";

// A caller's name: the group it holds in, and itself within the group
// (empty when the group is one caller).
struct ShareName {
  std::string_view group;
  std::string_view member;
};
ShareName share_name(std::string_view caller);

// What callers hold of one room of `capacity`, added up by the room as it
// judges one request. Cheap to make: one entry per caller holding.
class FairShare {
 public:
  explicit FairShare(std::uint64_t capacity) : capacity_(capacity) {}

  // Adds to what `caller` holds. A zero amount makes no holder.
  void add(std::string_view caller, std::uint64_t amount);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t total() const { return total_; }
  std::uint64_t free() const { return total_ >= capacity_ ? 0 : capacity_ - total_; }
  // What the caller holds: a member's own, or a group's whole.
  std::uint64_t held(std::string_view caller) const;

  // The caller's equal part: the capacity among the groups holding, its own
  // counted; for a member, its group's part among the group's members.
  std::uint64_t part(std::string_view caller) const;
  // As `part`, with one more caller counted beside it: the part for a room
  // whose holdings cannot be taken back, so that the next caller still
  // finds its part free.
  std::uint64_t reserved_part(std::string_view caller) const;

  // `amount` more leaves the caller within its part.
  bool within_part(std::string_view caller, std::uint64_t amount) const;

  // For a room whose holdings end only by themselves (slots, bodies, streams):
  // a newcomer is granted what is free within its equal part; a holder, while
  // it stays within its reserved part and what stays free is the next
  // caller's part, so that a newcomer finds room while any is free.
  bool grants(std::string_view caller, std::uint64_t amount) const;

  // A caller over its own part, and by how much.
  struct Excess {
    std::string caller;
    std::uint64_t over = 0;
  };
  // The callers over their part as `asking` sees the room (it counted, and
  // left out), most over first: those a room takes back from, in that
  // order. A member counts as over only by what its group is over, unless
  // it shares the asking caller's group.
  std::vector<Excess> over_part(std::string_view asking) const;

 private:
  struct Group {
    std::uint64_t held = 0;
    std::unordered_map<std::string, std::uint64_t> members;
  };
  std::uint64_t group_part(std::string_view group, std::size_t extra) const;
  std::uint64_t member_part(std::string_view group, std::string_view member, std::size_t extra) const;

  std::uint64_t capacity_;
  std::uint64_t total_ = 0;
  std::unordered_map<std::string, Group> groups_;
};

}  // namespace tavrin
