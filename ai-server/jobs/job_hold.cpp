/*
 * Ties a request to a job by its id: construction registers the hold through hold_job, and release
 * finds the job again under the shared mutex and lets go. A null state pointer marks a hold with
 * nothing to release, so moves and repeated releases do no harm.
 */
#include "ai-server/jobs/job_hold.hpp"

#include <utility>

#include "ai-core/jobs/job_table.hpp"
#include "ai-server/jobs/job_file.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

JobHold::JobHold(const AppState& state, Job& job, Kind kind)
    : state_(std::make_shared<const AppState>(state)), job_id_(job.metadata.id), kind_(kind) {
  hold_job(job, kind == Kind::asked);
}

JobHold::JobHold(JobHold&& other) noexcept
    : state_(std::move(other.state_)), job_id_(std::move(other.job_id_)), kind_(other.kind_) {}

JobHold& JobHold::operator=(JobHold&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    job_id_ = std::move(other.job_id_);
    kind_ = other.kind_;
  }
  return *this;
}

JobHold::~JobHold() { release(); }

void JobHold::release() {
  if (!state_) return;
  // Moving the pointer out makes a second release return early, and the local copy keeps the mutex
  // alive until the lock is gone.
  const std::shared_ptr<const AppState> state = std::move(state_);
  std::lock_guard lock(state->shared->mutex);
  // A job that left the table meanwhile has nothing left to keep.
  Job* job = find_job(state->shared->value.jobs, job_id_);
  if (!job) return;
  if (let_go_of_job(*job, kind_ == Kind::asked)) note_job_changed(*state, *job);
}

}  // namespace tavrin::server
