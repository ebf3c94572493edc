#include "ai-core/fair_share.hpp"

#include <algorithm>

#include "ai-core/saturating.hpp"

namespace tavrin {

ShareName share_name(std::string_view caller) {
  const auto at = caller.find(share_member_separator);
  if (at == std::string_view::npos) return {caller, {}};
  return {caller.substr(0, at), caller.substr(at + share_member_separator.size())};
}

namespace {

std::string caller_text(std::string_view group, std::string_view member) {
  std::string text(group);
  if (!member.empty()) text.append(share_member_separator).append(member);
  return text;
}

}  // namespace

void FairShare::add(std::string_view caller, std::uint64_t amount) {
  if (amount == 0) return;
  const ShareName name = share_name(caller);
  Group& group = groups_[std::string(name.group)];
  group.held = saturating_add(group.held, amount);
  auto& member = group.members[std::string(name.member)];
  member = saturating_add(member, amount);
  total_ = saturating_add(total_, amount);
}

std::uint64_t FairShare::held(std::string_view caller) const {
  const ShareName name = share_name(caller);
  const auto group = groups_.find(std::string(name.group));
  if (group == groups_.end()) return 0;
  if (name.member.empty() && group->second.members.size() == 1 && group->second.members.contains({}))
    return group->second.held;
  const auto member = group->second.members.find(std::string(name.member));
  return member == group->second.members.end() ? 0 : member->second;
}

std::uint64_t FairShare::group_part(std::string_view group, std::size_t extra) const {
  const std::size_t groups = groups_.size() + (groups_.contains(std::string(group)) ? 0 : 1) + extra;
  return capacity_ / groups;
}

std::uint64_t FairShare::member_part(std::string_view group, std::string_view member, std::size_t extra) const {
  const std::uint64_t whole = group_part(group, extra);
  const auto found = groups_.find(std::string(group));
  std::size_t members = 1;
  if (found != groups_.end())
    members = found->second.members.size() + (found->second.members.contains(std::string(member)) ? 0 : 1);
  // A group of one caller keeps its whole part; a group whose members come
  // and go keeps room for one more of them too.
  if (extra != 0 && members > 1) ++members;
  return whole / members;
}

std::uint64_t FairShare::part(std::string_view caller) const {
  const ShareName name = share_name(caller);
  return member_part(name.group, name.member, 0);
}

std::uint64_t FairShare::reserved_part(std::string_view caller) const {
  const ShareName name = share_name(caller);
  return member_part(name.group, name.member, 1);
}

bool FairShare::within_part(std::string_view caller, std::uint64_t amount) const {
  return saturating_add(held(caller), amount) <= part(caller);
}

bool FairShare::grants(std::string_view caller, std::uint64_t amount) const {
  if (amount > free()) return false;
  const std::uint64_t holding = held(caller);
  // A newcomer takes of the room kept for it, within its equal part.
  if (holding == 0) return amount <= part(caller);
  if (saturating_add(holding, amount) > reserved_part(caller)) return false;
  // What stays free is the part of the next caller to come, which finds it on coming.
  return free() - amount >= group_part(share_name(caller).group, 1);
}

std::vector<FairShare::Excess> FairShare::over_part(std::string_view asking) const {
  const ShareName asker = share_name(asking);
  const std::uint64_t whole = group_part(asker.group, 0);
  std::vector<Excess> over;
  for (const auto& [group, holding] : groups_) {
    const bool own_group = group == asker.group;
    const std::uint64_t group_over = holding.held > whole ? holding.held - whole : 0;
    if (group_over == 0 && !own_group) continue;
    const std::size_t members = holding.members.size() + (own_group && !holding.members.contains(std::string(asker.member)) ? 1 : 0);
    const std::uint64_t each = whole / members;
    for (const auto& [member, held] : holding.members) {
      if (own_group && member == asker.member) continue;
      if (held <= each) continue;
      const std::uint64_t member_over = held - each;
      over.push_back(Excess{caller_text(group, member), own_group ? member_over : std::min(member_over, group_over)});
    }
  }
  std::sort(over.begin(), over.end(), [](const Excess& a, const Excess& b) {
    return a.over != b.over ? a.over > b.over : a.caller < b.caller;
  });
  return over;
}

}  // namespace tavrin
