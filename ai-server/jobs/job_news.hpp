#pragma once
// News of the jobs (change notifications) for the requests that answer from
// them: a request that follows a job waits on a signal that every change of
// the job raises (a streamed item, its status, its end, its leaving the
// table), and writes what is new at once, in place of looking at the job now
// and then.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ai-platform/wake_signal.hpp"

namespace tavrin::server {

// How long a follower waits at most before it looks at its job again.
inline constexpr std::chrono::milliseconds job_news_recheck{15'000};

class JobNews {
 public:
  // One request's following of one job; dropping it ends it. A change made
  // after it began is never missed: the signal keeps a raise for the next wait.
  class Follow {
   public:
    Follow() = default;
    Follow(Follow&& other) noexcept = default;
    Follow& operator=(Follow&& other) noexcept;
    Follow(const Follow&) = delete;
    Follow& operator=(const Follow&) = delete;
    ~Follow();

    const std::shared_ptr<platform::WakeSignal>& signal() const { return signal_; }
    // Until the job's next news, or whatever else raises the signal (its
    // client's going, for a request that asked its transport so), or at the
    // latest `job_news_recheck`.
    boost::asio::awaitable<bool> wait() const { return signal_->wait_for(job_news_recheck); }

   private:
    friend class JobNews;
    Follow(std::shared_ptr<JobNews> news, std::string job_id);
    void end();

    std::shared_ptr<JobNews> news_;
    std::string job_id_;
    std::shared_ptr<platform::WakeSignal> signal_;
  };

  // Locked after the shared data, never before.
  static Follow follow(const std::shared_ptr<JobNews>& news, std::string job_id);
  // Wakes whoever follows the job. From any thread.
  void tell(std::string_view job_id);
  // How many follow the job now.
  std::size_t followers(std::string_view job_id);

 private:
  std::mutex mutex_;
  std::multimap<std::string, std::shared_ptr<platform::WakeSignal>, std::less<>> followers_;
};

}  // namespace tavrin::server
