#include "ai-core/jobs/job_room.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "ai-core/jobs/job_limits.hpp"
#include "ai-core/saturating.hpp"

namespace tavrin {

void JobTurns::erase(std::vector<Turn>::iterator turn) {
  room_.give_back(turn->owner, 1);
  turns_.erase(turn);
}

void JobTurns::lapse(std::uint64_t now) {
  std::erase_if(turns_, [&](const Turn& turn) {
    if (saturating_add(turn.told, turn_grace_seconds) >= now) return false;
    room_.give_back(turn.owner, 1);
    return true;
  });
}

std::vector<JobTurns::Turn>::iterator JobTurns::find(std::string_view owner) {
  return std::find_if(turns_.begin(), turns_.end(), [&](const Turn& turn) { return turn.owner == owner; });
}

template <class Take>
void JobTurns::each_holding_ahead(std::string_view owner, std::string_view submission, std::uint64_t now, Take take) {
  lapse(now);
  for (const Turn& turn : turns_) {
    if (turn.owner == owner && turn.submission == submission) break;
    if (turn.holds) take(turn);
  }
}

std::vector<std::uint64_t> JobTurns::ahead(std::string_view owner, std::string_view submission, std::uint64_t now) {
  std::vector<std::uint64_t> estimates;
  each_holding_ahead(owner, submission, now, [&](const Turn& turn) { estimates.push_back(turn.estimate); });
  return estimates;
}

std::vector<std::string> JobTurns::owners_ahead(std::string_view owner, std::string_view submission,
                                                std::uint64_t now) {
  std::vector<std::string> owners;
  each_holding_ahead(owner, submission, now, [&](const Turn& turn) { owners.push_back(turn.owner); });
  return owners;
}

JobTurns::Ask JobTurns::asks(std::string_view owner, std::string_view submission, std::uint64_t now) {
  lapse(now);
  const auto turn = find(owner);
  if (turn == turns_.end() || turn->submission != submission) return Ask::first;
  return now < turn->told ? Ask::early : Ask::on_time;
}

bool JobTurns::keep(std::string_view owner, std::string_view submission, std::uint64_t estimate, std::uint64_t told,
                    std::uint64_t now) {
  lapse(now);
  if (const auto turn = find(owner); turn != turns_.end()) {
    if (turn->submission != submission) return false;
    const bool waited = now >= turn->told;
    turn->estimate = estimate;
    turn->told = told;
    turn->holds = waited;
    // One that has not waited starts again at the back of the line.
    if (!waited) std::rotate(turn, turn + 1, turns_.end());
    return true;
  }
  if (!room_.grants(owner, 1)) return false;
  room_.add(owner, 1);
  turns_.push_back(Turn{std::string(owner), std::string(submission), estimate, told, false});
  return true;
}

void JobTurns::redeem(std::string_view owner, std::string_view submission) {
  if (const auto turn = find(owner); turn != turns_.end() && turn->submission == submission) erase(turn);
}

void JobTurns::forget(std::string_view owner) {
  if (const auto turn = find(owner); turn != turns_.end()) erase(turn);
}

namespace {

// The estimate's part that work in progress holds (active jobs, results a
// request answers from, the turns kept before the new job), which its ending
// gives back, each with its record; the results left unread, with the time
// each expires and what it gives back then; and the records of other ends
// left unread, with the time each leaves the table.
struct HeldRoom {
  std::uint64_t in_progress = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expiring;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> leaving;
};

HeldRoom held_room(const JobTable& table, std::uint64_t estimate, std::span<const std::uint64_t> kept,
                   std::uint64_t retention, std::uint64_t now) {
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
    } else if (end_left_unread(job)) {
      held.leaving.emplace_back(
          saturating_add(job.metadata.completed_at.value_or(now), finished_job_removal_age), bytes);
    }
  }
  for (const std::uint64_t turn : kept) {
    largest = std::max(largest, turn);
    held.in_progress = saturating_add(held.in_progress, saturating_add(turn, job_record_memory));
  }
  // The fourfold margin of the largest job in progress falls to the new job's own.
  held.in_progress = saturating_add(held.in_progress, 4 * (largest - estimate));
  std::sort(held.expiring.begin(), held.expiring.end());
  std::sort(held.leaving.begin(), held.leaving.end());
  return held;
}

// A refusal for memory `shortfall` bytes short once all the room that can be
// made now is made: told when enough comes, as work in progress ends (a
// second, to keep the turn), as unread results expire (kept as its turn
// then), or, past those, as the records of unread ends leave the table.
RoomRefusal memory_refusal(const JobTable& table, std::uint64_t shortfall, std::uint64_t estimate,
                           std::span<const std::uint64_t> kept, std::uint64_t now, std::uint64_t retention) {
  const HeldRoom held = held_room(table, estimate, kept, retention, now);
  // Room can come at any moment: a second to come again for the turn.
  if (held.in_progress >= shortfall) return RoomRefusal{queue_full(now + 1, now), true};
  std::uint64_t coming = held.in_progress;
  for (const auto& [expires, bytes] : held.expiring) {
    coming = saturating_add(coming, bytes);
    if (coming >= shortfall) return RoomRefusal{queue_full(expires, now), true};
  }
  for (const auto& [leaves, bytes] : held.leaving) {
    coming = saturating_add(coming, bytes);
    if (coming >= shortfall) return RoomRefusal{queue_full(leaves, now), false};
  }
  // Whatever holds it now has left a day from now.
  return RoomRefusal{queue_full(now + finished_job_removal_age, now), false};
}

// The soonest time a result left unread expires, and so its record may go;
// where none is left, the soonest a record leaves the table, a day after its
// job ended (or, at work, a job's day) at the latest.
std::uint64_t soonest_record_room(const JobTable& table, std::uint64_t retention, std::uint64_t now) {
  std::optional<std::uint64_t> soonest;
  for (const std::size_t position : table.live_positions())
    if (const Job& job = table[position]; result_left_unread(job)) {
      const std::uint64_t expires = saturating_add(job.metadata.completed_at.value_or(0), retention);
      soonest = std::min(soonest.value_or(expires), expires);
    }
  if (soonest) return *soonest;
  std::uint64_t leaves = now + finished_job_removal_age;
  for (const Job& job : table)
    if (!job_is_active(job.metadata.status))
      leaves = std::min(leaves, saturating_add(job.metadata.completed_at.value_or(now), finished_job_removal_age));
  return leaves;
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
      return std::unexpected(RoomRefusal{queue_full(soonest_record_room(table, retention, now), now)});
  }
  return room;
}

Result<JobRoom> admission_room(const JobTable& table, JobTurns& turns, const RoomAsk& ask, const Settings& settings,
                               std::size_t record_limit, std::uint64_t now) {
  // One that asks again before the time it was told is told a second more.
  const std::uint64_t early = turns.asks(ask.owner, ask.submission, now) == JobTurns::Ask::early ? 1 : 0;
  const auto keep_turn = [&](ApiError& error, std::uint64_t wait) {
    error.retry_after = saturating_add(wait, early);
    turns.keep(ask.owner, ask.submission, ask.estimate, saturating_add(now, *error.retry_after), now);
  };
  // The turns holding before this job hold their room: a place each in the
  // queue, and their memory.
  const std::vector<std::string> waiting = turns.owners_ahead(ask.owner, ask.submission, now);
  if (auto counted = check_count_limits(table, ask.owner, settings, record_limit, waiting); !counted) {
    ApiError error = counted.error();
    // One that holds no place waits in line for the next, behind the turns
    // holding theirs: told when its own comes, a job's turn at the engine each.
    if (!owns_active_jobs(table, ask.owner)) {
      const std::uint64_t each = error.retry_after.value_or(1);
      keep_turn(error, std::min(each * (waiting.size() + 1), longest_turn_wait_seconds));
    }
    return std::unexpected(std::move(error));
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
  RoomRefusal refusal = std::move(room.error());
  // An owner's other submission that holds a turn stays ahead of this one.
  if (refusal.keeps_turn) keep_turn(refusal.error, refusal.error.retry_after.value_or(1));
  return std::unexpected(std::move(refusal.error));
}

}  // namespace tavrin
