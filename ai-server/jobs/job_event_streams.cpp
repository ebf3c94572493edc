#include "ai-server/jobs/job_event_streams.hpp"

#include "ai-core/fair_share.hpp"

namespace tavrin::server {

JobEventStreams::Place JobEventStreams::open(const std::string& caller, const std::string& job_id) {
  {
    const std::lock_guard lock(mutex_);
    FairShare room(job_event_streams_total);
    for (const auto& [holder, held] : per_caller_) room.add(holder, held);
    const auto on_job = per_job_.find({caller, job_id});
    if (!room.grants(caller, 1) || (on_job != per_job_.end() && on_job->second >= job_event_streams_per_job))
      return nullptr;
    ++per_caller_[caller];
    ++per_job_[{caller, job_id}];
  }
  std::weak_ptr<JobEventStreams> streams = weak_from_this();
  return Place(static_cast<const void*>(this), [streams, caller, job_id](const void*) {
    if (auto alive = streams.lock()) alive->close(caller, job_id);
  });
}

void JobEventStreams::close(const std::string& caller, const std::string& job_id) {
  const std::lock_guard lock(mutex_);
  if (const auto found = per_caller_.find(caller); found != per_caller_.end() && --found->second == 0)
    per_caller_.erase(found);
  if (const auto found = per_job_.find({caller, job_id}); found != per_job_.end() && --found->second == 0)
    per_job_.erase(found);
}

}  // namespace tavrin::server
