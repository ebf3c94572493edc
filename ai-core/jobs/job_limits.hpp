#pragma once
// How much one admission may add to the job table: the active jobs, in all
// and of its owner, and its owner's place in the order of the one fair-share
// rule (max-min, fair_share.hpp) over what callers leave behind: the results
// and records nobody has had yet. Where the memory is short, the owners
// holding the most lose their oldest unread results first; a caller is
// refused only when nobody holds as much as it would. Active jobs and unread
// records cannot be taken back before they end: they are shared as rooms
// that keep a reserve for the next owners (below). Every refusal is
// QUEUE_FULL; Retry-After says when room comes. Under the shared-data lock
// of the caller.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-core/fair_share.hpp"
#include "ai-core/jobs/job_table.hpp"

namespace tavrin {

// The active jobs (`max_queue`) keep a place free for each of the next
// owners up to their K, so that that many owners have work in the queue at
// once whatever each holds; an owner alone holds at least half of them, and
// none more than `max_per_client`, a network's addresses (or a proxy's
// clients) together as one owner. The unread records (the table's records
// but a place for each job that may be active, and at most half the memory
// above the table's base, so that ends left unread never keep the queue
// from its work, neither its places nor its memory) keep one free for each
// of the next owners up to theirs, even beside records left while the queue
// had fewer places or the memory was larger; an owner alone holds all but
// those. Their K and bounds: ai-core/fair_share_rooms.hpp.
std::size_t unread_record_room(std::size_t record_limit, const Settings& settings);

// QUEUE_FULL (429), told to come again at `retry_at` (Unix seconds) when that is known.
ApiError queue_full(std::optional<std::uint64_t> retry_at, std::uint64_t now);

// How long a job takes its turn at the engine, as the last ones to finish
// took theirs: the mean of their runs, between 1 and 60 seconds (5 before
// any has run). A refusal for the active jobs tells the caller to come again
// after it, when a job has likely ended.
std::uint64_t job_turn_seconds(const JobTable& table);

// Active jobs: the owner's place by the rule above, the owners of the turns
// kept before it (`waiting`) holding one place each, and fewer than the
// table's records.
Result<void> check_count_limits(const JobTable& table, std::string_view owner, const Settings& settings,
                                std::size_t record_limit, std::span<const std::string> waiting = {});
// Whether the owner itself (within its group: an address, not its network) has active jobs.
bool owns_active_jobs(const JobTable& table, std::string_view owner);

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

// The unread records, a room of `room` that cannot take back: an owner whose
// next record the rule does not grant is refused until one of its records
// (or of its group's, or, for an owner holding none, anybody's) leaves the
// table; others' jobs go on being admitted.
Result<void> check_record_share(const JobTable& table, std::string_view owner, std::size_t room, std::uint64_t now);

}  // namespace tavrin
