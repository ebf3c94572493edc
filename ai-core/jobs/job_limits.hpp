#pragma once
// How much one admission may add to the job table: the active jobs, in all
// and of its owner, and the share of the table that the results an owner
// has left unread may hold, so that what one caller leaves behind costs that
// caller alone. Every refusal is QUEUE_FULL; Retry-After says when room comes
// where that is known. Under the shared-data lock of the caller.
#include <cstdint>
#include <optional>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-core/jobs/job_table.hpp"

namespace tavrin {

// QUEUE_FULL (429), told to come again at `retry_at` (Unix seconds) when that is known.
ApiError queue_full(std::optional<std::uint64_t> retry_at, std::uint64_t now);

// Active jobs: at most `max_queue` in all and `max_per_client` of one owner,
// and fewer than the table's records. Room comes as jobs end, at no known time.
Result<void> check_count_limits(const JobTable& table, std::string_view owner, const Settings& settings,
                                std::size_t record_limit);

// A completed result that its own request has not had and nobody answers
// from: kept for its retention, only to be fetched.
bool result_left_unread(const Job& job);

// One owner's unread results, each with its record, hold at most this part of
// the room above the table's base in the memory estimate, and of its records.
inline constexpr std::uint64_t owner_share_divisor = 4;

// Past its share, an owner's new jobs are refused until enough of its unread
// results are fetched or expire; the time the oldest of them have expired
// enough is the Retry-After. Others' jobs go on being admitted.
Result<void> check_owner_share(const JobTable& table, std::string_view owner, std::uint64_t max_memory_bytes,
                               std::size_t record_limit, std::uint64_t now, std::uint64_t retention);

}  // namespace tavrin
