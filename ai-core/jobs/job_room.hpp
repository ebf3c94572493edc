#pragma once
// Room in the job table for a new job: the records that make it at the
// table's cap and in its memory estimate, when room can come where none can
// be made now, and the turns (reservations) that refused jobs keep, so that
// a job that waits as told is admitted before those that came after it, and
// smaller jobs that keep coming cannot take its room. Under the shared-data
// lock of the caller.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-core/fair_share.hpp"
#include "ai-core/fair_share_rooms.hpp"
#include "ai-core/jobs/job_table.hpp"

namespace tavrin {

// How long a turn waits for its caller past the time it was told to come again.
inline constexpr std::uint64_t turn_grace_seconds = 5;
// The longest a caller is told to wait for its place in line.
inline constexpr std::uint64_t longest_turn_wait_seconds = 600;

// The turns of callers refused for memory, or refused a place in a full
// queue while they hold none there themselves: a turn holds the room its
// job needs (its memory and a place) only once its caller has come again
// when told, and from then until the time it was told next and a short
// grace have passed; then it lapses. So a job, not a request, holds a
// place: a caller that is gone, revoked or churned away holds nothing. A
// caller that asks again before its time has not waited: its turn goes to
// the back of the line and holds nothing, and it is told a second more. A
// turn is the job's that comes again with the same submission from the same
// owner; no other turn ever erases it. One owner holds one turn: another
// submission of an owner that holds one waits behind it. The turns are a
// room that cannot take back, shared by the one fair-share rule (its size
// and K: ai-core/fair_share_rooms.hpp): past its part, a new owner's turn
// is not kept, while the job is refused as it would be.
class JobTurns {
 public:
  // The estimates of the turns that hold room before this submission's own
  // (all those that hold, when it has none), and their owners, each waiting
  // for a place in the queue. Lapsed turns go first.
  std::vector<std::uint64_t> ahead(std::string_view owner, std::string_view submission, std::uint64_t now);
  std::vector<std::string> owners_ahead(std::string_view owner, std::string_view submission, std::uint64_t now);

  // How the submission asks: without a turn of its own, before the time its
  // turn was told, or at it (within the grace after it).
  enum class Ask { first, early, on_time };
  Ask asks(std::string_view owner, std::string_view submission, std::uint64_t now);

  // The submission was refused and told to come again at `told` (Unix
  // seconds): its turn, at the back of the line and holding nothing when it
  // is new or came early, or, when it came as told, in its place and holding
  // its room from then on. False, and nothing
  // kept, when its owner holds a turn for another submission, which stays
  // ahead of it, or when the rule gives a new owner no turn.
  bool keep(std::string_view owner, std::string_view submission, std::uint64_t estimate, std::uint64_t told,
            std::uint64_t now);
  // The submission was admitted: its turn, if it held one, is over.
  void redeem(std::string_view owner, std::string_view submission);
  // The owner is gone (its key revoked): its turn with it.
  void forget(std::string_view owner);
  std::size_t size() const { return turns_.size(); }

 private:
  struct Turn {
    std::string owner;
    std::string submission;
    std::uint64_t estimate = 0;
    std::uint64_t told = 0;
    // Its caller came again as told: it holds its room.
    bool holds = false;
  };
  // Those whose time and grace have passed by `now` go.
  void lapse(std::uint64_t now);
  std::vector<Turn>::iterator find(std::string_view owner);
  void erase(std::vector<Turn>::iterator turn);
  // `take` of each turn that holds, kept before this submission's own.
  template <class Take>
  void each_holding_ahead(std::string_view owner, std::string_view submission, std::uint64_t now, Take take);

  std::vector<Turn> turns_;  // in line, the first first
  // The owners holding turns, one each.
  FairShare room_{share_rooms::job_turns, share_rooms::job_turns_reserve};
};

// What the admission of a job may take to make room, or why it cannot.
struct RoomRefusal {
  ApiError error;
  // Refused for memory at a time its room can come: it keeps its turn.
  bool keeps_turn = false;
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
// second, to keep the turn), as unread results expire, or as the records of
// unread ends leave the table, a day after their jobs ended at the latest.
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
// (REQUEST_TOO_LARGE, 413), then the memory with the turns holding before
// the job. A job refused for memory keeps its turn, and so does one refused
// a place while its owner holds none, told to come again when the turns
// holding before it have had theirs (a job's turn at the engine each); one
// admitted has had it.
Result<JobRoom> admission_room(const JobTable& table, JobTurns& turns, const RoomAsk& ask, const Settings& settings,
                               std::size_t record_limit, std::uint64_t now);

}  // namespace tavrin
