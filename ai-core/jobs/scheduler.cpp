/*
 * Narrows the queued jobs to one class, then to one owner, and returns that owner's first job of
 * the class in table order. The interactive streak and the owner rotation carry over between
 * calls, and a pick updates both. The table is only read, so the caller must move the job out of
 * queued before calling again, or it may be picked twice.
 */
#include "ai-core/jobs/scheduler.hpp"

#include <algorithm>
#include <vector>

namespace tavrin {

std::optional<std::size_t> pick_next_job(SchedulerState& state, const JobTable& table, std::uint64_t now) {
  // A job whose admission is not yet durable does not run.
  std::vector<std::size_t> candidates = table.active_positions();
  std::erase_if(candidates, [&](std::size_t i) {
    return table[i].metadata.status != JobStatus::queued || table[i].awaiting_record;
  });
  if (candidates.empty()) return std::nullopt;
  const auto priority = [&](std::size_t i) -> const std::string& { return table[i].metadata.priority; };
  const auto owner = [&](std::size_t i) -> const std::string& { return table[i].metadata.owner; };

  std::size_t oldest = candidates.front();
  for (std::size_t i : candidates)
    if (table[i].metadata.created_at < table[oldest].metadata.created_at) oldest = i;
  const std::uint64_t created = table[oldest].metadata.created_at;
  // A clock behind the creation time counts as no wait; the unsigned difference would wrap to a
  // huge one.
  const std::uint64_t waited = now > created ? now - created : 0;
  const auto any_of_class = [&](std::string_view word) {
    return std::any_of(candidates.begin(), candidates.end(), [&](std::size_t i) { return priority(i) == word; });
  };
  // The streak also grows while no background job waits, so one arriving after, say, six
  // interactive picks gets the very next turn.
  const bool background_due = state.interactive_streak >= interactive_streak_limit && any_of_class("background");
  std::string chosen_class;
  if (!any_of_class("interactive") || background_due)
    chosen_class = "background";
  else if (waited < scheduler_age_seconds)
    chosen_class = "interactive";
  else
    chosen_class = priority(oldest);

  const auto owns_candidate = [&](const std::string& who, bool eligible_only) {
    return std::any_of(candidates.begin(), candidates.end(), [&](std::size_t i) {
      return owner(i) == who && (!eligible_only || priority(i) == chosen_class);
    });
  };
  std::deque<std::string>& rotation = state.owner_rotation;
  // Tested for either class, so an owner with nothing in the chosen class keeps its place in the
  // rotation.
  std::erase_if(rotation, [&](const std::string& who) { return !owns_candidate(who, false); });
  for (std::size_t i : candidates)
    if (std::find(rotation.begin(), rotation.end(), owner(i)) == rotation.end()) rotation.push_back(owner(i));

  const auto turn = std::find_if(rotation.begin(), rotation.end(),
                                 [&](const std::string& who) { return owns_candidate(who, true); });
  // Admission allows only the two classes, so some owner holds one.
  if (turn == rotation.end()) return std::nullopt;
  // Copied first, because the erase invalidates the iterator.
  std::string chosen_owner = *turn;
  rotation.erase(turn);
  rotation.push_back(chosen_owner);

  std::size_t pick = candidates.front();
  for (std::size_t i : candidates) {
    if (priority(i) == chosen_class && owner(i) == chosen_owner) {
      pick = i;
      break;
    }
  }
  state.interactive_streak = chosen_class == "interactive" ? state.interactive_streak + 1 : 0;
  return pick;
}

}  // namespace tavrin
