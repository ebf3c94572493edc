#pragma once
// The job event streams callers hold open: a bounded number in all, shared
// by the fair-share rule, and on one job, so that some callers cannot hold
// the server's connections with streams that only wait, nor leave another
// caller none. A stream needs only the job's receipt: the callers following
// one job that is not theirs hold a small share between them, and the job's
// owner follows its own beside them.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tavrin::server {

// Streams at once: a caller alone holds half (four for each of the 16 jobs
// it may have active by default), and each no more than leaves the next
// caller its part; on one job, eight of one caller (a few windows, each
// with a reconnection beside it), and sixteen of the callers other than its
// owner. Past any, JOB_EVENT_STREAMS_BUSY (429) with a Retry-After of five
// seconds.
inline constexpr std::size_t job_event_streams_total = 128;
inline constexpr std::size_t job_event_streams_per_job = 8;
inline constexpr std::size_t job_event_streams_followers = job_event_streams_total / 8;
inline constexpr int job_event_streams_retry_seconds = 5;

class JobEventStreams : public std::enable_shared_from_this<JobEventStreams> {
 public:
  // A stream's place, given back when its last copy goes.
  using Place = std::shared_ptr<const void>;
  // A place for one more stream of `caller` on `job_id`, which is its own
  // job when `owner`; none past a bound.
  Place open(const std::string& caller, const std::string& job_id, bool owner);

 private:
  void close(const std::string& subject, const std::string& job_id, bool owner);

  std::mutex mutex_;
  std::map<std::string, std::size_t> per_caller_;
  std::map<std::pair<std::string, std::string>, std::size_t> per_job_;
  std::map<std::string, std::size_t> followers_;
};

}  // namespace tavrin::server
