#include "ai-server/jobs/job_event_streams.hpp"

#include "ai-core/fair_share.hpp"

namespace tavrin::server {

namespace {

template <class Map, class Key>
std::size_t count_of(const Map& map, const Key& key) {
  const auto found = map.find(key);
  return found == map.end() ? 0 : found->second;
}

template <class Map, class Key>
void count_down(Map& map, const Key& key) {
  if (const auto found = map.find(key); found != map.end() && --found->second == 0) map.erase(found);
}

}  // namespace

JobEventStreams::Place JobEventStreams::open(const std::string& caller, const std::string& job_id, bool owner) {
  {
    const std::lock_guard lock(mutex_);
    FairShare room(job_event_streams_total);
    for (const auto& [holder, held] : per_caller_) room.add(holder, held);
    if (!room.grants(caller, 1) || count_of(per_job_, std::pair{caller, job_id}) >= job_event_streams_per_job ||
        (!owner && count_of(followers_, job_id) >= job_event_streams_followers))
      return nullptr;
    ++per_caller_[caller];
    ++per_job_[{caller, job_id}];
    if (!owner) ++followers_[job_id];
  }
  std::weak_ptr<JobEventStreams> streams = weak_from_this();
  return Place(static_cast<const void*>(this), [streams, caller, job_id, owner](const void*) {
    if (auto alive = streams.lock()) alive->close(caller, job_id, owner);
  });
}

void JobEventStreams::close(const std::string& caller, const std::string& job_id, bool owner) {
  const std::lock_guard lock(mutex_);
  count_down(per_caller_, caller);
  count_down(per_job_, std::pair{caller, job_id});
  if (!owner) count_down(followers_, job_id);
}

}  // namespace tavrin::server
