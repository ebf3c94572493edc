#pragma once
// The job event streams callers hold open, in two rooms that cannot take
// back, each shared by the fair-share rule, so that some callers cannot hold
// the server's connections with streams that only wait, nor leave another
// caller none. A caller's streams on its own jobs are one room; the streams
// of callers following a job that is not theirs (a stream needs only the
// job's receipt) are another, so that no number of followers keeps an owner
// from following its own job.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tavrin::server {

// Each room keeps one free for each of the next callers up to its K, so
// that that many callers follow jobs at once whatever each holds; a caller
// holds a few on one job (windows, each with a reconnection beside it), and
// followers so many on one job in all. Their sizes and K:
// ai-core/fair_share_rooms.hpp.
// Past any bound, JOB_EVENT_STREAMS_BUSY (429) with a Retry-After of five
// seconds: streams end with their jobs or their clients, at no time known
// here, and five seconds is a few of a client's looks at its job meanwhile.
inline constexpr int job_event_streams_retry_seconds = 5;

class JobEventStreams : public std::enable_shared_from_this<JobEventStreams> {
 public:
  // A stream's place, given back when its last copy goes.
  using Place = std::shared_ptr<const void>;
  // A place for one more stream of `caller` on `job_id`, which is its own
  // job when `owner`; none past a bound.
  Place open(const std::string& caller, const std::string& job_id, bool owner);

 private:
  // One of the two rooms: the streams of each caller, and of each caller on
  // each job, and on each job in all.
  struct Room {
    std::map<std::string, std::size_t> per_caller;
    std::map<std::pair<std::string, std::string>, std::size_t> per_caller_job;
    std::map<std::string, std::size_t> per_job;
  };
  void close(const std::string& caller, const std::string& job_id, bool owner);

  std::mutex mutex_;
  Room owners_;
  Room followers_;
};

}  // namespace tavrin::server
