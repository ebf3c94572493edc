#pragma once
// The job event streams each caller holds open: a bounded number on one job
// and in all, so that one key cannot hold the server's connections with
// streams that only wait.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tavrin::server {

// One caller's streams at once: four for each of the 16 jobs it may have
// active by default, in all, and eight on one job (a few windows, each
// with a reconnection beside it). Past either, JOB_EVENT_STREAMS_BUSY (429)
// with a Retry-After of five seconds.
inline constexpr std::size_t job_event_streams_per_caller = 64;
inline constexpr std::size_t job_event_streams_per_job = 8;
inline constexpr int job_event_streams_retry_seconds = 5;

class JobEventStreams : public std::enable_shared_from_this<JobEventStreams> {
 public:
  // A stream's place, given back when its last copy goes.
  using Place = std::shared_ptr<const void>;
  // A place for one more stream of `subject` on `job_id`; none past either bound.
  Place open(const std::string& subject, const std::string& job_id);

 private:
  void close(const std::string& subject, const std::string& job_id);

  std::mutex mutex_;
  std::map<std::string, std::size_t> per_caller_;
  std::map<std::pair<std::string, std::string>, std::size_t> per_job_;
};

}  // namespace tavrin::server
