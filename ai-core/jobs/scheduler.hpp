#pragma once
// Which queued job runs next: interactive work first, the oldest job's class
// once it has waited long, a background turn after a run of interactive
// picks, and owners taking turns (round-robin) within a class.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "ai-core/jobs/job_table.hpp"

namespace tavrin {

// Under the shared-data lock, beside the job table; not persisted.
struct SchedulerState {
  std::deque<std::string> owner_rotation;
  std::uint32_t interactive_streak = 0;
};

inline constexpr std::uint64_t scheduler_age_seconds = 30;
inline constexpr std::uint32_t interactive_streak_limit = 4;

// The table index of the job to run, or none; the state changes only when
// an index is returned.
std::optional<std::size_t> pick_next_job(SchedulerState& state, const JobTable& table, std::uint64_t now);

}  // namespace tavrin
