#pragma once
// Room in the job table for a new job: the records that make it at the
// table's cap and in its memory estimate, when room can come where none can
// be made now, and the turn (a memory reservation) that a job refused for
// memory keeps, so that smaller jobs that keep coming cannot take its room
// before it comes again.
// Under the shared-data lock of the caller.
#include <cstdint>
#include <expected>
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

// A bound on memory alone: turns lapse seconds after their room was due,
// and each owner holds one. The turns keep one free for each of the next
// callers up to 256 (networks, keys, accounts: a network's addresses share
// its part), so that at least 256 of them keep turns at once however many
// each keeps; one alone keeps all but those.
inline constexpr std::size_t memory_turns_limit = 4096;
inline constexpr std::uint64_t memory_turns_kept_callers = 256;
// How long a turn waits for its job beyond the time it was told to come again.
inline constexpr std::uint64_t memory_turn_grace_seconds = 5;

// A job refused for memory, or refused a place in a full queue while its
// owner holds none there, keeps its turn: while the turn is due, the jobs
// that came after it are admitted only beside the room it needs, memory and
// a place. It is the job's that comes again with the same submission from
// the same owner, and lapses once its time to come again has passed; no
// other turn ever erases it. One owner holds one turn: another submission of
// an owner that holds one waits behind it. The turns are a room of
// `memory_turns_limit` that cannot take back, shared by the one fair-share
// rule as above: past its part, a new owner's turn is not kept, while the
// job is refused as it would be.
class MemoryTurns {
 public:
  // The estimates of the due turns before this submission's own turn (all
  // the due turns when it holds none). Lapsed turns go first.
  std::vector<std::uint64_t> ahead(std::string_view owner, std::string_view submission, std::uint64_t now);
  // The owners of those turns, each waiting for a place in the queue.
  std::vector<std::string> owners_ahead(std::string_view owner, std::string_view submission, std::uint64_t now);
  // A turn for the submission from `due` until `until` (Unix seconds), or the
  // one it holds renewed, in its place; false, and nothing kept, when its
  // owner holds a turn for another submission, which stays ahead of it, or
  // when the rule gives a new owner no turn (lapsed turns go first).
  bool keep(std::string_view owner, std::string_view submission, std::uint64_t estimate, std::uint64_t due,
            std::uint64_t until, std::uint64_t now);
  // The submission was admitted: its turn, if it held one, is over.
  void redeem(std::string_view owner, std::string_view submission);
  std::size_t size() const { return turns_.size(); }

 private:
  struct Turn {
    std::string owner;
    std::string submission;
    std::uint64_t estimate = 0;
    std::uint64_t due = 0;
    std::uint64_t until = 0;
  };
  // Those whose turn lapsed by `now` go.
  void lapse(std::uint64_t now);
  // `take` of each turn due by `now` kept before this submission's own.
  template <class Take>
  void each_due_ahead(std::string_view owner, std::string_view submission, std::uint64_t now, Take take);

  std::vector<Turn> turns_;  // in the order they were first kept
  // The owners holding turns, one each.
  FairShare room_{memory_turns_limit, ShareReserve{memory_turns_kept_callers, 1}};
};


// What the admission of a job may take to make room, or why it cannot.
struct RoomRefusal {
  ApiError error;
  // Refused for memory: when its room can come, from then on kept as its turn.
  std::optional<std::uint64_t> turn_due;
};

// What a new job's room takes: the records that leave the table (positions
// rising) and the unread results that the fair-share order takes (positions
// rising, in the table as it stood before the records left).
struct JobRoom {
  std::vector<std::size_t> records;
  std::vector<std::size_t> dropped;
};

// Room for a new job of `owner` of `estimate` beside the turns kept before
// it: one record at the table's cap, and as many as the memory estimate
// needs beside the releasable results, which go once the job's record is
// durable; then, where those are not enough, the unread results that the
// order takes for it (`claim`). Refused with QUEUE_FULL when what may go is
// too little; Retry-After says when room comes: as work in progress ends (a
// second, to keep the turn), as unread results expire, or, where neither is
// known, not at all.
std::expected<JobRoom, RoomRefusal> room_for_job(const JobTable& table, std::string_view owner, std::uint64_t estimate,
                                                 std::span<const std::uint64_t> kept, std::uint64_t max_memory_bytes,
                                                 std::size_t record_limit, std::uint64_t now, std::uint64_t retention,
                                                 FairShare::Claim claim = FairShare::Claim::share);

// A new job as admission asks room for it.
struct RoomAsk {
  std::string_view owner;
  // Its submission's fingerprint, which names its turn.
  std::string_view submission;
  std::uint64_t estimate = 0;
  // Its request waits on its connection for the answer.
  bool answering = false;
};

// The whole of admission's judgement of the table, in its order: the count
// limits, the owner's unread records, a request too large for the budget
// (REQUEST_TOO_LARGE, 413), then the memory with the turns kept before the
// job. A job refused for memory keeps its turn; one admitted has had it.
Result<JobRoom> admission_room(const JobTable& table, MemoryTurns& turns, const RoomAsk& ask, const Settings& settings,
                               std::size_t record_limit, std::uint64_t now);

}  // namespace tavrin
