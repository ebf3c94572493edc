#include "ai-core/fair_share.hpp"

#include <algorithm>
#include <functional>

#include "ai-core/saturating.hpp"

namespace tavrin {

ShareName share_name(std::string_view caller) {
  const auto at = caller.find(share_member_separator);
  if (at == std::string_view::npos) return {caller, {}};
  return {caller.substr(0, at), caller.substr(at + share_member_separator.size())};
}

namespace {

// The max-min level of one more caller beside holders of `others` in a room
// that cannot take back: those holding more than it keep what they hold, and
// it and the others share the rest evenly.
std::uint64_t level(std::uint64_t capacity, std::vector<std::uint64_t> others) {
  std::sort(others.begin(), others.end(), std::greater<>());
  std::uint64_t left = capacity;
  std::uint64_t sharing = others.size() + 1;
  for (const std::uint64_t held : others) {
    if (held <= left / sharing) break;
    left = left > held ? left - held : 0;
    --sharing;
  }
  return left / sharing;
}

// The reserve a room of `capacity` keeps for the next callers up to K, beside
// holders of `others` and the one asking counted as holding a unit: a unit
// for each of them, but what each holder holds of its own unit, so that a
// holder that goes gives back at least what the reserve then wants again;
// never more than half the room, so that a lone caller holds the other half.
std::uint64_t reserved(const ShareReserve& reserve, std::uint64_t capacity, const std::vector<std::uint64_t>& others) {
  if (reserve.callers == 0) return 0;
  const std::uint64_t next = reserve.callers - 1;
  std::uint64_t wanted = reserve.unit != 0 && next > UINT64_MAX / reserve.unit ? UINT64_MAX : next * reserve.unit;
  for (const std::uint64_t held : others) {
    const std::uint64_t counted = std::min(held, reserve.unit);
    wanted = wanted > counted ? wanted - counted : 0;
  }
  return std::min(wanted, capacity / 2);
}

// The most one holding `own` beside holders of `others` may hold in a room of
// `capacity` of which `free` is not held: within its level, a holder grows
// into the room above the reserve kept with it counted as holding; one
// holding less than a unit grows to a unit of the reserve, whatever the
// level, for the reserve keeps that unit for it.
std::uint64_t most_beside(const ShareReserve& reserve, std::uint64_t capacity, std::uint64_t free,
                          std::vector<std::uint64_t> others, std::uint64_t own) {
  const std::uint64_t kept = reserved(reserve, capacity, others);
  const std::uint64_t above = free > kept ? free - kept : 0;
  const std::uint64_t top = level(capacity, std::move(others));
  std::uint64_t most = std::max(own, std::min(top, saturating_add(own, above)));
  if (reserve.callers != 0 && own < reserve.unit) most = std::max(most, own + std::min(reserve.unit - own, free));
  return most;
}

}  // namespace

FairShare::Member& FairShare::member_of(std::string_view caller) {
  const ShareName name = share_name(caller);
  return groups_[std::string(name.group)].members[std::string(name.member)];
}

void FairShare::add(std::string_view caller, std::uint64_t amount) {
  if (amount == 0) return;
  const ShareName name = share_name(caller);
  Group& group = groups_[std::string(name.group)];
  group.held = saturating_add(group.held, amount);
  Member& member = group.members[std::string(name.member)];
  member.held = saturating_add(member.held, amount);
  total_ = saturating_add(total_, amount);
}

void FairShare::give_back(std::string_view caller, std::uint64_t amount) {
  const ShareName name = share_name(caller);
  const auto group = groups_.find(std::string(name.group));
  if (group == groups_.end()) return;
  const auto member = group->second.members.find(std::string(name.member));
  if (member == group->second.members.end()) return;
  amount = std::min(amount, member->second.held);
  member->second.held -= amount;
  group->second.held -= amount;
  total_ -= amount;
  if (member->second.held == 0) group->second.members.erase(member);
  if (group->second.members.empty()) groups_.erase(group);
}

void FairShare::add_item(std::string_view caller, std::uint64_t amount, std::uint64_t age, std::size_t handle) {
  add(caller, amount);
  member_of(caller).items.push_back(Item{amount, age, handle});
}

std::uint64_t FairShare::held(std::string_view caller) const {
  const ShareName name = share_name(caller);
  const auto group = groups_.find(std::string(name.group));
  if (group == groups_.end()) return 0;
  const auto member = group->second.members.find(std::string(name.member));
  return member == group->second.members.end() ? 0 : member->second.held;
}

std::uint64_t FairShare::most(std::string_view caller) const {
  const ShareName name = share_name(caller);
  const std::string group_name(name.group);
  const auto group = groups_.find(group_name);
  const std::uint64_t group_held = group == groups_.end() ? 0 : group->second.held;
  std::vector<std::uint64_t> others;
  others.reserve(groups_.size());
  for (const auto& [other_name, other] : groups_)
    if (other_name != group_name) others.push_back(other.held);
  const std::uint64_t whole =
      std::max(group_held, std::min(reserve_.group_bound, most_beside(reserve_, capacity_, free(), std::move(others),
                                                                      group_held)));
  const bool one_caller = name.member.empty() && (group == groups_.end() || (group->second.members.size() == 1 &&
                                                                            group->second.members.contains({})));
  if (one_caller) return whole;
  // Members share the group's bound as callers share the room: members come
  // and go, and the group's own calls are one of them.
  std::vector<std::uint64_t> members;
  if (group != groups_.end())
    for (const auto& [member, holding] : group->second.members)
      if (member != name.member) members.push_back(holding.held);
  ShareReserve within = reserve_;
  within.group_bound = UINT64_MAX;
  return most_beside(within, whole, whole - group_held, std::move(members), held(caller));
}

bool FairShare::grants(std::string_view caller, std::uint64_t amount) const {
  return amount <= free() && saturating_add(held(caller), amount) <= most(caller);
}

std::optional<std::vector<std::size_t>> FairShare::taken_for(std::string_view asking, std::uint64_t needed,
                                                             Claim claim) const {
  // Working copies: what each holds falls as its things are taken.
  struct Giver {
    std::string_view name;
    std::uint64_t held = 0;
    std::vector<Item> items;  // oldest first
    std::size_t next = 0;
    bool gives() const { return next < items.size(); }
    std::uint64_t oldest() const { return items[next].age; }
  };
  struct Holder {
    std::string_view name;
    std::uint64_t held = 0;
    std::vector<Giver> members;
  };
  std::vector<Holder> holders;
  holders.reserve(groups_.size());
  for (const auto& [name, group] : groups_) {
    Holder holder{name, group.held, {}};
    for (const auto& [member, holding] : group.members) {
      Giver giver{member, holding.held, holding.items, 0};
      std::sort(giver.items.begin(), giver.items.end(), [](const Item& a, const Item& b) {
        return a.age != b.age ? a.age < b.age : a.handle < b.handle;
      });
      holder.members.push_back(std::move(giver));
    }
    holders.push_back(std::move(holder));
  }
  const ShareName asker = share_name(asking);
  const std::uint64_t asking_held = held(asking);
  const auto asking_group =
      std::find_if(holders.begin(), holders.end(), [&](const Holder& h) { return h.name == asker.group; });

  std::vector<std::size_t> taken;
  std::uint64_t freed = 0;
  while (freed < needed) {
    const std::uint64_t asking_total = asking_group == holders.end() ? 0 : asking_group->held;
    Holder* group = nullptr;
    Giver* giver = nullptr;
    std::uint64_t group_oldest = 0;
    for (Holder& holder : holders) {
      const bool own = holder.name == asker.group;
      if (claim == Claim::share && !own && holder.held < asking_total) continue;
      // Within the group, the member holding the most gives way, its oldest first.
      Giver* heaviest = nullptr;
      std::uint64_t oldest = 0;
      for (Giver& member : holder.members) {
        if (!member.gives()) continue;
        if (claim == Claim::share && own && (member.name == asker.member || member.held < asking_held)) continue;
        oldest = heaviest ? std::min(oldest, member.oldest()) : member.oldest();
        if (!heaviest || member.held > heaviest->held ||
            (member.held == heaviest->held && member.oldest() < heaviest->oldest()))
          heaviest = &member;
      }
      if (!heaviest) continue;
      if (!group || holder.held > group->held || (holder.held == group->held && oldest < group_oldest)) {
        group = &holder;
        giver = heaviest;
        group_oldest = oldest;
      }
    }
    if (!group) return std::nullopt;
    const Item& item = giver->items[giver->next++];
    taken.push_back(item.handle);
    freed = saturating_add(freed, item.amount);
    giver->held -= std::min(giver->held, item.amount);
    group->held -= std::min(group->held, item.amount);
  }
  return taken;
}

}  // namespace tavrin
