#include "ai-server/jobs/job_file.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "ai-core/jobs/job_records.hpp"
#include "ai-core/jobs/job_table.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/startup/state_attachment.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace {

// One per shared data. `writer` is taken before the shared-data lock: writes
// never overlap, so an older copy never replaces a newer one. `state` is
// guarded by the shared-data lock.
struct JobFile {
  std::mutex writer;
  JobFileState state;
};

std::shared_ptr<JobFile> job_file(const AppState& state) { return attached_to<JobFile>(state.shared); }

Result<void> write_changes(const AppState& state, bool only_when_due) {
  const std::shared_ptr<JobFile> file = job_file(state);
  std::lock_guard writer(file->writer);
  std::vector<Metadata> records;
  std::uint64_t changes = 0;
  {
    std::lock_guard lock(state.shared->mutex);
    const JobFileState& standing = file->state;
    if (!standing.unsaved()) return {};
    if (only_when_due && standing.failure && std::chrono::steady_clock::now() < standing.retry_at)
      return std::unexpected(*standing.failure);
    changes = standing.changes;
    const JobTable& jobs = state.shared->value.jobs;
    records.reserve(jobs.size());
    for (const Job& job : jobs) records.push_back(job.metadata);
  }
  auto written = write_state_bytes(state.data_dir(), "jobs.json", jobs_file_text(records));
  std::lock_guard lock(state.shared->mutex);
  JobFileState& standing = file->state;
  if (written) {
    standing.saved = changes;
    standing.failure.reset();
    standing.pause = std::chrono::milliseconds(0);
    return {};
  }
  const auto now = std::chrono::steady_clock::now();
  if (!standing.failure) standing.unsaved_since = now;
  standing.failure = written.error();
  standing.pause = std::clamp(standing.pause * 2, first_job_file_pause, longest_job_file_pause);
  standing.retry_at = now + standing.pause;
  return written;
}

}  // namespace

std::uint64_t note_jobs_changed(const AppState& state) { return ++job_file(state)->state.changes; }

bool jobs_saved_through(const AppState& state, std::uint64_t changes) {
  return job_file(state)->state.saved >= changes;
}

JobFileState job_file_state(const AppState& state) { return job_file(state)->state; }

void expire_results_noting_changes(const AppState& state, std::uint64_t now) {
  JobTable& jobs = state.shared->value.jobs;
  const auto held = [&jobs] { return std::count_if(jobs.begin(), jobs.end(), [](const Job& job) { return job.result.has_value(); }); };
  const auto before = held();
  expire_job_results(jobs, now, state.shared->value.settings->result_retention_seconds);
  if (held() != before) note_jobs_changed(state);
}

Result<void> write_jobs_file(const AppState& state) { return write_changes(state, false); }

Result<void> write_jobs_file_when_due(const AppState& state) { return write_changes(state, true); }

std::optional<ApiError> job_file_refusal(const AppState& state) {
  const auto& failure = job_file(state)->state.failure;
  if (!failure) return std::nullopt;
  if (failure->status == 507) return *failure;
  return ApiError{"STORAGE_UNAVAILABLE", 503};
}

}  // namespace tavrin::server
