#pragma once
// How much one admission may add to the job table: the active jobs, in all
// and of its owner, and its owner's place in the order of the one fair-share
// rule (ai-core/fair_share.hpp) over what callers leave behind: the results
// and records nobody has had yet. Where the memory is short, the owners
// holding the most lose their oldest unread results first; a caller is
// refused only when nobody holds as much as it would. Unread records cannot
// be taken back before their retention: they are shared as a room that
// keeps the next owner's part free. Every refusal is QUEUE_FULL; Retry-After
// says when room comes where that is known. Under the shared-data lock of
// the caller.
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
// progress and those answered from now, its unread results and the records
// of its other unread ends, each with its record. Its unread results, but
// that of `spared`, are what may go, oldest first. Delivered results are
// room anybody may take.
FairShare room_share(const JobTable& table, std::uint64_t max_memory_bytes, std::string_view spared = {});

// Room for `excess` where the releasable results and the records that may
// go are not enough: every such record (`spared`'s left), and the unread
// results that go as the order takes them for `owner` once it holds `grant`
// more, none when even those would not free enough.
struct SharedRoom {
  std::vector<std::size_t> records;
  std::vector<std::size_t> dropped;
  // What the records and the releasable results leave to free, at least a byte.
  std::uint64_t short_by = 0;
};
SharedRoom room_beyond_records(const JobTable& table, std::string_view owner, std::uint64_t grant, std::uint64_t excess,
                               std::uint64_t max_memory_bytes, FairShare::Claim claim, std::string_view spared = {});

// The result goes before anybody had it, to make room: the job says
// RESULT_MEMORY_LIMIT; its record stays until its owner has had it.
void drop_unread_result(Job& job);

// The unread records, a room that cannot take back: an owner whose next
// record the rule does not grant is refused until enough of its records
// leave the table; others' jobs go on being admitted.
Result<void> check_record_share(const JobTable& table, std::string_view owner, std::size_t record_limit,
                                std::uint64_t now);

}  // namespace tavrin
