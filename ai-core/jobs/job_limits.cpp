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

std::uint64_t left_behind(const Job& job) {
  return saturating_add(saturating_add(job.result_bytes, job.dropped_bytes), job_record_memory);
}

std::uint64_t room_above_base(std::uint64_t max_memory_bytes) {
  return max_memory_bytes > table_base_memory ? max_memory_bytes - table_base_memory : 0;
}

}  // namespace

FairShare room_share(const JobTable& table, std::uint64_t max_memory_bytes) {
  FairShare share(room_above_base(max_memory_bytes));
  for (const std::size_t position : table.live_positions()) {
    const Job& job = table[position];
    if (job_is_active(job.metadata.status) || job.holders != 0 || end_left_unread(job))
      share.add(job.metadata.owner, left_behind(job));
  }
  return share;
}

std::vector<std::size_t> unread_results_over_part(const JobTable& table, const FairShare& share, std::string_view owner,
                                                  std::uint64_t bytes) {
  // Each owner over its part, with what it may lose; its results in table
  // order are its oldest first.
  // Only for an owner within its own part: one over it is the one refused.
  if (share.held(owner) > share.part(owner)) return {};
  std::map<std::string, std::uint64_t, std::less<>> over;
  std::vector<std::string> order;
  for (const FairShare::Excess& excess : share.over_part(owner)) {
    over.emplace(excess.caller, excess.over);
    order.push_back(excess.caller);
  }
  std::map<std::string, std::vector<std::size_t>, std::less<>> results;
  if (over.empty()) return {};
  for (const std::size_t position : table.live_positions())
    if (const Job& job = table[position]; result_left_unread(job) && over.contains(job.metadata.owner))
      results[job.metadata.owner].push_back(position);
  std::vector<std::size_t> dropped;
  std::uint64_t freed = 0;
  for (const std::string& caller : order) {
    std::uint64_t may_lose = over[caller];
    for (const std::size_t position : results[caller]) {
      if (freed >= bytes || may_lose == 0) break;
      const std::uint64_t held = table[position].result_bytes;
      freed = saturating_add(freed, held);
      may_lose = held >= may_lose ? 0 : may_lose - held;
      dropped.push_back(position);
    }
    if (freed >= bytes) break;
  }
  if (freed < bytes) return {};
  std::sort(dropped.begin(), dropped.end());
  return dropped;
}

SharedRoom room_beyond_records(const JobTable& table, std::string_view owner, std::uint64_t excess,
                               std::uint64_t max_memory_bytes, std::string_view spared) {
  SharedRoom room;
  room.records = displaceable_positions(table, table.size(), spared);
  const std::uint64_t made =
      saturating_add(releasable_result_bytes(table, spared), room.records.size() * job_record_memory);
  room.short_by = excess > made ? excess - made : 1;
  room.dropped = unread_results_over_part(table, room_share(table, max_memory_bytes), owner, room.short_by);
  return room;
}

void drop_unread_result(Job& job) {
  job.dropped_bytes = saturating_add(job.dropped_bytes, job.result_bytes);
  drop_job_result(job, "RESULT_MEMORY_LIMIT");
}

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

Result<void> check_owner_share(const JobTable& table, std::string_view owner, std::uint64_t max_memory_bytes,
                               std::size_t record_limit, std::uint64_t now, std::uint64_t retention) {
  // Without room above the base no job fits at all, which the memory's own rule tells.
  if (max_memory_bytes <= table_base_memory) return {};
  const FairShare memory = room_share(table, max_memory_bytes);
  // Records cannot be taken back before their retention: the part keeps
  // room for the next owner.
  FairShare records(record_limit);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> results_expiring;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> records_removed;
  for (const std::size_t position : table.live_positions()) {
    const Job& job = table[position];
    if (!end_left_unread(job)) continue;
    records.add(job.metadata.owner, 1);
    if (job.metadata.owner != owner) continue;
    const std::uint64_t completed = job.metadata.completed_at.value_or(now);
    results_expiring.emplace_back(saturating_add(completed, retention), left_behind(job));
    records_removed.emplace_back(saturating_add(completed, finished_job_removal_age), 1);
  }
  // Over its part by what it left behind: refused until enough of that has
  // expired. Over it by work in progress alone, the memory's own rule tells
  // when room comes, as that work ends.
  if (memory.held(owner) > memory.part(owner))
    if (const auto within = within_part_at(results_expiring, memory.held(owner), memory.part(owner)))
      return std::unexpected(queue_full(within, now));
  if (!records.grants(owner, 1)) {
    const std::uint64_t part = records.reserved_part(owner);
    return std::unexpected(
        queue_full(within_part_at(records_removed, records.held(owner), part > 0 ? part - 1 : 0), now));
  }
  return {};
}

}  // namespace tavrin
