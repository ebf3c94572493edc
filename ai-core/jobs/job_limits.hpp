#pragma once
// How much one admission may add to the job table: the active jobs, in all
// and of its owner, and the owner's fair share (ai-core/fair_share.hpp) of
// what callers leave behind: the results and records nobody has had yet,
// and what the results dropped before anybody had them cost their owners.
// Whoever is over its equal part is refused, or loses its unread results
// to make room; a caller within its part never waits on another's. Every
// refusal is QUEUE_FULL; Retry-After says when room comes where that is
// known. Under the shared-data lock of the caller.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-core/fair_share.hpp"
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

// A finished job whose end its owner has not had: its record stays for the
// metadata retention, and what it holds or cost counts against its owner.
bool end_left_unread(const Job& job);

// What each owner holds in the room above the table's base: its jobs in
// progress and those answered from now, its unread results, the records of
// its other unread ends, and the cost of its results dropped unread, each
// with its record. Delivered results are room anybody may take.
FairShare room_share(const JobTable& table, std::uint64_t max_memory_bytes);

// Unread results of owners over their part, as `owner` sees the room, to
// drop for `bytes`: the most over first, each owner's oldest first, and no
// more of an owner than it is over. Positions rising; none when those over
// their part do not hold enough, or `owner` is over its own.
std::vector<std::size_t> unread_results_over_part(const JobTable& table, const FairShare& share, std::string_view owner,
                                                  std::uint64_t bytes);

// Room for `excess` where the releasable results and the records that may
// go are not enough: every such record (`spared`'s left), and the unread
// results of the owners over their part as `owner` sees the room, none when
// even those would not free enough or `owner` is over its own part.
struct SharedRoom {
  std::vector<std::size_t> records;
  std::vector<std::size_t> dropped;
  // What the records and the releasable results leave to free, at least a byte.
  std::uint64_t short_by = 0;
};
SharedRoom room_beyond_records(const JobTable& table, std::string_view owner, std::uint64_t excess,
                               std::uint64_t max_memory_bytes, std::string_view spared = {});

// The result at `position` goes before anybody had it, to make room: the
// job says RESULT_MEMORY_LIMIT, and what it held counts against its owner.
void drop_unread_result(Job& job);

// An owner over its part of the room, in memory or in records, by what it
// left behind, is refused until enough of its unread results are fetched or
// expire; the time when enough will have expired is the Retry-After. Others'
// jobs go on being admitted. One over its part by work in progress alone is
// left to the memory's own rule.
Result<void> check_owner_share(const JobTable& table, std::string_view owner, std::uint64_t max_memory_bytes,
                               std::size_t record_limit, std::uint64_t now, std::uint64_t retention);

}  // namespace tavrin
