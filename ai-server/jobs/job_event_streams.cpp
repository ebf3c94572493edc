/*
 * Counts open event streams and admits one more only while every bound holds, with owners and
 * followers counted apart under one mutex. open raises three counts and returns a shared pointer
 * whose deleter calls close to lower the same three, so the holder has nothing to call.
 */
#include "ai-server/jobs/job_event_streams.hpp"

#include "ai-core/fair_share_rooms.hpp"

namespace tavrin::server {

namespace {

template <class Map, class Key>
std::size_t count_of(const Map& map, const Key& key) {
  const auto found = map.find(key);
  return found == map.end() ? 0 : found->second;
}

template <class Map, class Key>
void count_down(Map& map, const Key& key) {
  // An entry goes at zero, so the maps do not grow with past jobs and the fair share counts only
  // callers that hold a stream.
  if (const auto found = map.find(key); found != map.end() && --found->second == 0) map.erase(found);
}

}  // namespace

JobEventStreams::Place JobEventStreams::open(const std::string& caller, const std::string& job_id, bool owner) {
  {
    const std::lock_guard lock(mutex_);
    Room& room = owner ? owners_ : followers_;
    FairShare share(owner ? share_rooms::own_event_streams : share_rooms::followers_event_streams,
                    owner ? share_rooms::own_event_streams_reserve : share_rooms::followers_event_streams_reserve);
    for (const auto& [holder, held] : room.per_caller) share.add(holder, held);
    const bool job_full =
        count_of(room.per_caller_job, std::pair{caller, job_id}) >= share_rooms::own_event_streams_per_job ||
        (!owner && count_of(room.per_job, job_id) >= share_rooms::followers_event_streams_per_job);
    if (job_full || !share.grants(caller, 1))
      return nullptr;
    ++room.per_caller[caller];
    ++room.per_caller_job[{caller, job_id}];
    ++room.per_job[job_id];
  }
  // Weak, so that a place may outlive this object and then goes without touching it. The address
  // stored in the place only makes it non-null; the deleter ignores it.
  std::weak_ptr<JobEventStreams> streams = weak_from_this();
  return Place(static_cast<const void*>(this), [streams, caller, job_id, owner](const void*) {
    if (auto alive = streams.lock()) alive->close(caller, job_id, owner);
  });
}

void JobEventStreams::close(const std::string& caller, const std::string& job_id, bool owner) {
  const std::lock_guard lock(mutex_);
  Room& room = owner ? owners_ : followers_;
  count_down(room.per_caller, caller);
  count_down(room.per_caller_job, std::pair{caller, job_id});
  count_down(room.per_job, job_id);
}

}  // namespace tavrin::server
