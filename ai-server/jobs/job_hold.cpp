#include "ai-server/jobs/job_hold.hpp"

#include <utility>

#include "ai-core/jobs/job_table.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

JobHold::JobHold(std::shared_ptr<Locked<SharedData>> shared, Job& job, Kind kind)
    : shared_(std::move(shared)), job_id_(job.metadata.id), kind_(kind) {
  ++job.holders;
}

JobHold::JobHold(JobHold&& other) noexcept
    : shared_(std::move(other.shared_)), job_id_(std::move(other.job_id_)), kind_(other.kind_) {}

JobHold& JobHold::operator=(JobHold&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    job_id_ = std::move(other.job_id_);
    kind_ = other.kind_;
  }
  return *this;
}

JobHold::~JobHold() { release(); }

void JobHold::release() {
  if (!shared_) return;
  const std::shared_ptr<Locked<SharedData>> shared = std::move(shared_);
  std::lock_guard lock(shared->mutex);
  // A job that left the table meanwhile has nothing left to keep.
  Job* job = find_job(shared->value.jobs, job_id_);
  if (!job) return;
  if (job->holders > 0) --job->holders;
  if (kind_ == Kind::asked) job->delivered = true;
}

}  // namespace tavrin::server
