#pragma once
// Keeping `jobs.json` in step with the job table: written only after the
// table changed, from a copy of the records taken under the shared-data lock
// and written outside it. A write that fails is tried again, with growing
// pauses, while new jobs are refused.
#include <chrono>
#include <cstdint>
#include <optional>

#include "ai-core/api_error.hpp"

namespace tavrin::server {

struct AppState;

// The first pause after a failed write, and the longest one.
inline constexpr std::chrono::milliseconds first_job_file_pause{250};
inline constexpr std::chrono::milliseconds longest_job_file_pause{8000};

// How the file stands against the table: every change of a job's record
// counts one; the file holds the records as of `saved`.
struct JobFileState {
  std::uint64_t changes = 0;
  std::uint64_t saved = 0;
  std::optional<ApiError> failure;
  // While `failure` is set: since when the changes have stayed unsaved, and
  // when the next try is due.
  std::chrono::steady_clock::time_point unsaved_since{};
  std::chrono::steady_clock::time_point retry_at{};
  std::chrono::milliseconds pause{0};

  bool unsaved() const noexcept { return changes != saved; }
};

// Under the shared-data lock: a job's record changed. Returns the count of
// changes so far.
std::uint64_t note_jobs_changed(const AppState& state);
// Under the shared-data lock: whether the file holds every change up to that count.
bool jobs_saved_through(const AppState& state, std::uint64_t changes);
// Under the shared-data lock: a copy of the file's standing.
JobFileState job_file_state(const AppState& state);

// Under the shared-data lock: expire_job_results with the retention of the
// settings; a result that expired changed its job's record.
void expire_results_noting_changes(const AppState& state, std::uint64_t now);

// Writes the table's records when they changed since the last write, and
// records the outcome. Never called with the shared-data lock held.
Result<void> write_jobs_file(const AppState& state);

// As write_jobs_file, but after a failure only once the pause has passed.
Result<void> write_jobs_file_when_due(const AppState& state);

// Under the shared-data lock: the answer to a new job while the file cannot
// be written: STORAGE_SPACE_EXHAUSTED (507) for a full disk, else
// STORAGE_UNAVAILABLE (503), as the server keeps trying.
std::optional<ApiError> job_file_refusal(const AppState& state);

}  // namespace tavrin::server
