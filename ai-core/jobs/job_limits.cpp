#include "ai-core/jobs/job_limits.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "ai-core/saturating.hpp"

namespace tavrin {

ApiError queue_full(std::optional<std::uint64_t> retry_at, std::uint64_t now) {
  ApiError error{"QUEUE_FULL", 429};
  if (retry_at) error.retry_after = *retry_at > now ? *retry_at - now : 1;
  return error;
}

Result<void> check_count_limits(const JobTable& table, std::string_view owner, const Settings& settings,
                                std::size_t record_limit) {
  const std::uint64_t active = count_active_jobs(table);
  if (active >= settings.max_queue || count_owner_active_jobs(table, owner) >= settings.max_per_client ||
      active >= record_limit)
    return std::unexpected(queue_full(std::nullopt, 0));
  return {};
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

namespace {

// When the owner's holdings, each with the time it stops counting, fall
// within `part`: the time the oldest enough of them have gone.
std::optional<std::uint64_t> within_part_at(std::vector<std::pair<std::uint64_t, std::uint64_t>> holdings,
                                            std::uint64_t held, std::uint64_t part) {
  std::sort(holdings.begin(), holdings.end());
  for (const auto& [gone_at, amount] : holdings) {
    held = held >= amount ? held - amount : 0;
    if (held <= part) return gone_at;
  }
  return std::nullopt;
}

}  // namespace

Result<void> check_record_share(const JobTable& table, std::string_view owner, std::size_t record_limit,
                                std::uint64_t now) {
  FairShare records(record_limit);
  const std::string_view group = share_name(owner).group;
  // When each of the owner's records, and of its group's, leaves the table.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> own_removed;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> group_removed;
  for (const std::size_t position : table.live_positions()) {
    const Job& job = table[position];
    if (!end_left_unread(job)) continue;
    records.add(job.metadata.owner, 1);
    const std::uint64_t removed = saturating_add(job.metadata.completed_at.value_or(now), finished_job_removal_age);
    if (job.metadata.owner == owner) own_removed.emplace_back(removed, 1);
    if (share_name(job.metadata.owner).group == group) group_removed.emplace_back(removed, 1);
  }
  if (records.grants(owner, 1)) return {};
  // Granted once it holds less than the most it may hold, as its records
  // leave; or, where its group's bound holds it back, once one of the
  // group's leaves.
  const std::uint64_t held = records.held(owner);
  const std::uint64_t most = records.most(owner);
  if (held > 0 && held >= most) return std::unexpected(queue_full(within_part_at(own_removed, held, most - 1), now));
  const std::uint64_t group_held = group_removed.size();
  return std::unexpected(queue_full(within_part_at(group_removed, group_held, group_held - 1), now));
}

}  // namespace tavrin
