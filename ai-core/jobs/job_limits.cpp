#include "ai-core/jobs/job_limits.hpp"

#include <algorithm>
#include <utility>
#include <vector>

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

bool result_left_unread(const Job& job) {
  return !job_is_active(job.metadata.status) && job.result && !job.delivered && job.holders == 0;
}

Result<void> check_owner_share(const JobTable& table, std::string_view owner, std::uint64_t max_memory_bytes,
                               std::size_t record_limit, std::uint64_t now, std::uint64_t retention) {
  // Without room above the base no job fits at all, which the memory's own rule tells.
  if (max_memory_bytes <= table_base_memory) return {};
  const std::uint64_t room = max_memory_bytes - table_base_memory;
  const std::uint64_t share_bytes = room / owner_share_divisor;
  const std::uint64_t share_records = record_limit / owner_share_divisor;
  // When each completed, and what it holds with its record.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unread;
  std::uint64_t bytes = 0;
  for (const std::size_t position : table.live_positions()) {
    const Job& job = table[position];
    if (job.metadata.owner != owner || !result_left_unread(job)) continue;
    const std::uint64_t held = job.result_bytes + job_record_memory;
    unread.emplace_back(job.metadata.completed_at.value_or(now), held);
    bytes += held;
  }
  std::uint64_t count = unread.size();
  const auto within = [&] { return bytes <= share_bytes && count <= share_records; };
  if (within()) return {};
  // They expire in the order they completed.
  std::sort(unread.begin(), unread.end());
  for (const auto& [completed, held] : unread) {
    bytes -= held;
    --count;
    if (within()) return std::unexpected(queue_full(completed + retention, now));
  }
  return std::unexpected(queue_full(std::nullopt, now));
}

}  // namespace tavrin
