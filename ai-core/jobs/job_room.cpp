#include "ai-core/jobs/job_room.hpp"

#include <algorithm>
#include <utility>

#include "ai-core/jobs/job_limits.hpp"
#include "ai-core/saturating.hpp"

namespace tavrin {

void MemoryTurns::lapse(std::uint64_t now) {
  std::erase_if(turns_, [&](const Turn& turn) {
    if (turn.until > now) return false;
    room_.give_back(turn.owner, 1);
    return true;
  });
}

template <class Take>
void MemoryTurns::each_due_ahead(std::string_view owner, std::string_view submission, std::uint64_t now, Take take) {
  lapse(now);
  for (const Turn& turn : turns_) {
    if (turn.owner == owner && turn.submission == submission) break;
    if (turn.due <= now) take(turn);
  }
}

std::vector<std::uint64_t> MemoryTurns::ahead(std::string_view owner, std::string_view submission, std::uint64_t now) {
  std::vector<std::uint64_t> estimates;
  each_due_ahead(owner, submission, now, [&](const Turn& turn) { estimates.push_back(turn.estimate); });
  return estimates;
}

std::vector<std::string> MemoryTurns::owners_ahead(std::string_view owner, std::string_view submission,
                                                  std::uint64_t now) {
  std::vector<std::string> owners;
  each_due_ahead(owner, submission, now, [&](const Turn& turn) { owners.push_back(turn.owner); });
  return owners;
}

bool MemoryTurns::keep(std::string_view owner, std::string_view submission, std::uint64_t estimate, std::uint64_t due,
                       std::uint64_t until, std::uint64_t now) {
  lapse(now);
  for (Turn& turn : turns_)
    if (turn.owner == owner) {
      if (turn.submission != submission) return false;
      turn.estimate = estimate;
      turn.due = due;
      turn.until = until;
      return true;
    }
  if (!room_.grants(owner, 1)) return false;
  room_.add(owner, 1);
  turns_.push_back(Turn{std::string(owner), std::string(submission), estimate, due, until});
  return true;
}

void MemoryTurns::redeem(std::string_view owner, std::string_view submission) {
  std::erase_if(turns_, [&](const Turn& turn) {
    if (turn.owner != owner || turn.submission != submission) return false;
    room_.give_back(turn.owner, 1);
    return true;
  });
}

namespace {

// The estimate's part that work in progress holds (active jobs, results a
// request answers from, the turns kept before the new job), which its ending
// gives back, each with its record; and the results left unread, with the
// time each expires and what it gives back then.
struct HeldRoom {
  std::uint64_t in_progress = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expiring;
};

HeldRoom held_room(const JobTable& table, std::uint64_t estimate, std::span<const std::uint64_t> kept,
                   std::uint64_t retention) {
  HeldRoom held;
  std::uint64_t largest = estimate;
  for (const std::size_t position : table.live_positions()) {
    const Job& job = table[position];
    const std::uint64_t bytes = saturating_add(job.result_bytes, job_record_memory);
    if (job_is_active(job.metadata.status)) {
      largest = std::max(largest, job.result_bytes);
      held.in_progress = saturating_add(held.in_progress, bytes);
    } else if (job.holders != 0) {
      held.in_progress = saturating_add(held.in_progress, bytes);
    } else if (result_left_unread(job)) {
      held.expiring.emplace_back(saturating_add(job.metadata.completed_at.value_or(0), retention), bytes);
    }
  }
  for (const std::uint64_t turn : kept) {
    largest = std::max(largest, turn);
    held.in_progress = saturating_add(held.in_progress, saturating_add(turn, job_record_memory));
  }
  // The fourfold margin of the largest job in progress falls to the new job's own.
  held.in_progress = saturating_add(held.in_progress, 4 * (largest - estimate));
  std::sort(held.expiring.begin(), held.expiring.end());
  return held;
}

// A refusal for memory `shortfall` bytes short once all the room that can be
// made now is made.
RoomRefusal memory_refusal(const JobTable& table, std::uint64_t shortfall, std::uint64_t estimate,
                           std::span<const std::uint64_t> kept, std::uint64_t now, std::uint64_t retention) {
  const HeldRoom held = held_room(table, estimate, kept, retention);
  // Room can come at any moment: a second to come again for the turn.
  if (held.in_progress >= shortfall) return RoomRefusal{queue_full(now + 1, now), now};
  std::uint64_t coming = held.in_progress;
  for (const auto& [expires, bytes] : held.expiring) {
    coming = saturating_add(coming, bytes);
    if (coming >= shortfall) return RoomRefusal{queue_full(expires, now), expires};
  }
  return RoomRefusal{queue_full(std::nullopt, now), std::nullopt};
}

// The soonest time a result left unread expires, and so its record may go.
std::optional<std::uint64_t> soonest_unread_expiry(const JobTable& table, std::uint64_t retention) {
  std::optional<std::uint64_t> soonest;
  for (const std::size_t position : table.live_positions())
    if (const Job& job = table[position]; result_left_unread(job)) {
      const std::uint64_t expires = saturating_add(job.metadata.completed_at.value_or(0), retention);
      soonest = std::min(soonest.value_or(expires), expires);
    }
  return soonest;
}

}  // namespace

std::expected<JobRoom, RoomRefusal> room_for_job(const JobTable& table, std::string_view owner, std::uint64_t estimate,
                                                 std::span<const std::uint64_t> kept, std::uint64_t max_memory_bytes,
                                                 std::size_t record_limit, std::uint64_t now, std::uint64_t retention,
                                                 FairShare::Claim claim) {
  JobRoom room;
  const std::uint64_t total = queue_memory_estimate(table, estimate, kept);
  if (total > max_memory_bytes) {
    const std::uint64_t excess = total - max_memory_bytes;
    auto making = records_making_room(table, excess);
    if (!making) {
      SharedRoom shared = room_beyond_records(table, owner, saturating_add(estimate, job_record_memory), excess,
                                              max_memory_bytes, claim);
      if (shared.dropped.empty())
        return std::unexpected(memory_refusal(table, shared.short_by, estimate, kept, now, retention));
      room.dropped = std::move(shared.dropped);
      making = std::move(shared.records);
    }
    room.records = std::move(*making);
  }
  // At the cap one record goes for the new one, whether or not memory needs it.
  if (table.size() >= record_limit && room.records.empty()) {
    room.records = displaceable_positions(table, 1);
    if (room.records.empty())
      return std::unexpected(RoomRefusal{queue_full(soonest_unread_expiry(table, retention), now)});
  }
  return room;
}

Result<JobRoom> admission_room(const JobTable& table, MemoryTurns& turns, const RoomAsk& ask, const Settings& settings,
                               std::size_t record_limit, std::uint64_t now) {
  // The turns kept before this job hold their room: a place each in the
  // queue, and their memory.
  const std::vector<std::string> waiting = turns.owners_ahead(ask.owner, ask.submission, now);
  if (auto counted = check_count_limits(table, ask.owner, settings, record_limit, waiting); !counted) {
    // One that holds no place waits for the next in its turn.
    if (!holds_active_jobs(table, ask.owner))
      turns.keep(ask.owner, ask.submission, ask.estimate, now,
                 now + counted.error().retry_after.value_or(0) + memory_turn_grace_seconds, now);
    return std::unexpected(counted.error());
  }
  if (auto records = check_record_share(table, ask.owner, unread_record_room(record_limit, settings), now); !records)
    return std::unexpected(records.error());
  // Alone on an empty queue it would not fit either: waiting cannot help.
  if (ask.estimate > largest_admissible_estimate(settings.max_memory_bytes)) return fail(413, "REQUEST_TOO_LARGE");
  const std::vector<std::uint64_t> kept = turns.ahead(ask.owner, ask.submission, now);
  const auto claim = ask.answering ? FairShare::Claim::answer : FairShare::Claim::share;
  auto room = room_for_job(table, ask.owner, ask.estimate, kept, settings.max_memory_bytes, record_limit, now,
                           settings.result_retention_seconds, claim);
  if (room) {
    turns.redeem(ask.owner, ask.submission);
    return std::move(*room);
  }
  const RoomRefusal& refusal = room.error();
  // An owner's other submission that holds a turn stays ahead of this one.
  if (refusal.turn_due)
    turns.keep(ask.owner, ask.submission, ask.estimate, *refusal.turn_due,
               now + refusal.error.retry_after.value_or(0) + memory_turn_grace_seconds, now);
  return std::unexpected(refusal.error);
}

}  // namespace tavrin
