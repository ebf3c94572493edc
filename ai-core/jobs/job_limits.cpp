#include "ai-core/jobs/job_limits.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "ai-core/fair_share_rooms.hpp"
#include "ai-core/saturating.hpp"

namespace tavrin {

ApiError queue_full(std::optional<std::uint64_t> retry_at, std::uint64_t now) {
  ApiError error{"QUEUE_FULL", 429};
  if (retry_at) error.retry_after = *retry_at > now ? *retry_at - now : 1;
  return error;
}

std::uint64_t job_turn_seconds(const JobTable& table) {
  // The last finished jobs stand near the table's end, behind at most the
  // active ones: a bounded look back finds them.
  constexpr std::size_t runs = 16;
  constexpr std::size_t looked_at = 1'024;
  std::uint64_t seconds = 0;
  std::size_t counted = 0;
  std::size_t looked = 0;
  for (auto job = table.rbegin(); job != table.rend() && counted < runs && looked < looked_at; ++job, ++looked) {
    const Metadata& record = job->metadata;
    if (job_is_active(record.status) || !record.started_at || !record.completed_at) continue;
    const std::uint64_t ran = *record.completed_at > *record.started_at ? *record.completed_at - *record.started_at : 0;
    seconds = saturating_add(seconds, ran);
    ++counted;
  }
  if (counted == 0) return 5;
  return std::clamp<std::uint64_t>(seconds / counted, 1, 60);
}

Result<void> check_count_limits(const JobTable& table, std::string_view owner, const Settings& settings,
                                std::size_t record_limit, std::span<const std::string> waiting) {
  FairShare active(settings.max_queue, share_rooms::active_jobs_reserve(settings.max_per_client));
  for (const std::size_t position : table.active_positions()) active.add(table[position].metadata.owner, 1);
  for (const std::string& turn : waiting) active.add(turn, 1);
  if (!active.grants(owner, 1) || count_active_jobs(table) >= record_limit)
    return std::unexpected(ApiError{"QUEUE_FULL", 429, job_turn_seconds(table)});
  return {};
}

bool owns_active_jobs(const JobTable& table, std::string_view owner) {
  for (const std::size_t position : table.active_positions())
    if (table[position].metadata.owner == owner) return true;
  return false;
}

bool result_left_unread(const Job& job) { return end_left_unread(job) && job.result; }

bool end_left_unread(const Job& job) {
  return !job_is_active(job.metadata.status) && !job.delivered && job.holders == 0 && !job.awaiting_record;
}

namespace {

std::uint64_t left_behind(const Job& job) { return saturating_add(job.result_bytes, job_record_memory); }

std::uint64_t room_above_base(std::uint64_t max_memory_bytes) {
  return max_memory_bytes > table_base_memory ? max_memory_bytes - table_base_memory : 0;
}

}  // namespace

FairShare room_share(const JobTable& table, std::uint64_t max_memory_bytes, std::string_view spared) {
  FairShare share(room_above_base(max_memory_bytes));
  for (const std::size_t position : table.live_positions()) {
    const Job& job = table[position];
    if (!job_is_active(job.metadata.status) && job.holders == 0 && !end_left_unread(job)) continue;
    const std::string& owner = job.metadata.owner;
    if (result_left_unread(job) && job.metadata.id != spared) {
      share.add(owner, left_behind(job) - job.result_bytes);
      share.add_item(owner, job.result_bytes, job.metadata.completed_at.value_or(0), position);
    } else {
      share.add(owner, left_behind(job));
    }
  }
  return share;
}

SharedRoom room_beyond_records(const JobTable& table, std::string_view owner, std::uint64_t grant, std::uint64_t excess,
                               std::uint64_t max_memory_bytes, FairShare::Claim claim, std::string_view spared) {
  SharedRoom room;
  room.records = displaceable_positions(table, table.size(), spared);
  const std::uint64_t made =
      saturating_add(releasable_result_bytes(table, spared), room.records.size() * job_record_memory);
  room.short_by = excess > made ? excess - made : 1;
  FairShare share = room_share(table, max_memory_bytes, spared);
  share.add(owner, grant);
  if (auto taken = share.taken_for(owner, room.short_by, claim)) {
    room.dropped = std::move(*taken);
    std::sort(room.dropped.begin(), room.dropped.end());
  }
  return room;
}

void drop_unread_result(Job& job) { drop_job_result(job, "RESULT_MEMORY_LIMIT"); }

std::size_t unread_record_room(std::size_t record_limit, const Settings& settings) {
  const std::uint64_t places = record_limit > settings.max_queue ? record_limit - settings.max_queue : 0;
  // Nothing takes an unread end's record back before its day is out: half
  // the memory is the most they hold, the other half is the work's; one at
  // least, so that a budget too small for any job is told as such
  // (REQUEST_TOO_LARGE), not as a full room.
  const std::uint64_t in_memory = room_above_base(settings.max_memory_bytes) / 2 / job_record_memory;
  return static_cast<std::size_t>(std::min(places, std::max<std::uint64_t>(in_memory, 1)));
}

Result<void> check_record_share(const JobTable& table, std::string_view owner, std::size_t room, std::uint64_t now) {
  std::map<std::string_view, std::uint64_t> unread;  // by owner
  std::set<std::string_view> groups;
  std::uint64_t held = 0;
  for (const std::size_t position : table.live_positions()) {
    const Job& job = table[position];
    if (!end_left_unread(job)) continue;
    ++unread[job.metadata.owner];
    groups.insert(share_name(job.metadata.owner).group);
    ++held;
  }
  // Records left while the queue had fewer places may hold more than the
  // room it leaves now: the next owners still find theirs above them, what
  // the room would keep for them (at most its half), while the table's own
  // bound holds.
  const std::uint64_t kept_owners = share_rooms::unread_records_reserve.callers;
  const std::uint64_t next_owners = kept_owners > groups.size() ? kept_owners - groups.size() : 0;
  const std::uint64_t kept = std::min<std::uint64_t>(next_owners, room / 2);
  FairShare records(std::max<std::uint64_t>(room, held + kept), share_rooms::unread_records_reserve);
  for (const auto& [holder, count] : unread) records.add(holder, count);
  const std::string_view group = share_name(owner).group;
  // When the first of the owner's records, of its group's and of anybody's
  // leaves the table.
  std::optional<std::uint64_t> own_first;
  std::optional<std::uint64_t> group_first;
  std::optional<std::uint64_t> any_first;
  const auto sooner = [](std::optional<std::uint64_t>& first, std::uint64_t at) {
    first = std::min(first.value_or(at), at);
  };
  for (const std::size_t position : table.live_positions()) {
    const Job& job = table[position];
    if (!end_left_unread(job)) continue;
    const std::uint64_t removed = saturating_add(job.metadata.completed_at.value_or(now), finished_job_removal_age);
    if (job.metadata.owner == owner) sooner(own_first, removed);
    if (share_name(job.metadata.owner).group == group) sooner(group_first, removed);
    sooner(any_first, removed);
  }
  if (records.grants(owner, 1)) return {};
  // Beyond its part the owner is granted once one of its own leaves; where
  // its group's bound holds it back, once one of the group's leaves; holding
  // nothing in a full room, once any leaves.
  return std::unexpected(queue_full(own_first ? own_first : group_first ? group_first : any_first, now));
}

}  // namespace tavrin
