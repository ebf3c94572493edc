#include "ai-server/jobs/job_event_streams.hpp"

namespace tavrin::server {

JobEventStreams::Place JobEventStreams::open(const std::string& subject, const std::string& job_id) {
  {
    const std::lock_guard lock(mutex_);
    std::size_t& all = per_caller_[subject];
    std::size_t& on_job = per_job_[{subject, job_id}];
    if (all >= job_event_streams_per_caller || on_job >= job_event_streams_per_job) {
      if (all == 0) per_caller_.erase(subject);
      if (on_job == 0) per_job_.erase({subject, job_id});
      return nullptr;
    }
    ++all;
    ++on_job;
  }
  std::weak_ptr<JobEventStreams> streams = weak_from_this();
  return Place(static_cast<const void*>(this), [streams, subject, job_id](const void*) {
    if (auto alive = streams.lock()) alive->close(subject, job_id);
  });
}

void JobEventStreams::close(const std::string& subject, const std::string& job_id) {
  const std::lock_guard lock(mutex_);
  if (const auto found = per_caller_.find(subject); found != per_caller_.end() && --found->second == 0)
    per_caller_.erase(found);
  if (const auto found = per_job_.find({subject, job_id}); found != per_job_.end() && --found->second == 0)
    per_job_.erase(found);
}

}  // namespace tavrin::server
