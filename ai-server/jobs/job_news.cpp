/*
 * Keeps a locked multimap from job id to wake signals: a follower enters a signal of its own when
 * made and takes it out when it ends, and in between telling that id raises it.
 */
#include "ai-server/jobs/job_news.hpp"

#include <utility>

namespace tavrin::server {

JobNews::Follow::Follow(std::shared_ptr<JobNews> news, std::string job_id)
    : news_(std::move(news)), job_id_(std::move(job_id)), signal_(std::make_shared<platform::WakeSignal>()) {
  std::lock_guard lock(news_->mutex_);
  news_->followers_.emplace(job_id_, signal_);
}

JobNews::Follow& JobNews::Follow::operator=(Follow&& other) noexcept {
  if (this != &other) {
    // Must come before the members are replaced, since the old entry is found by the old id and
    // signal.
    end();
    news_ = std::move(other.news_);
    job_id_ = std::move(other.job_id_);
    signal_ = std::move(other.signal_);
  }
  return *this;
}

JobNews::Follow::~Follow() { end(); }

void JobNews::Follow::end() {
  // Null after default construction, a move or an earlier end, so ending again does nothing.
  if (!news_) return;
  std::lock_guard lock(news_->mutex_);
  auto [first, last] = news_->followers_.equal_range(job_id_);
  for (auto at = first; at != last; ++at) {
    // Two requests following one job share its key; comparing signals removes this one's entry and
    // leaves the other's.
    if (at->second != signal_) continue;
    news_->followers_.erase(at);
    break;
  }
  news_.reset();
}

JobNews::Follow JobNews::follow(const std::shared_ptr<JobNews>& news, std::string job_id) {
  return Follow(news, std::move(job_id));
}

void JobNews::tell(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  auto [first, last] = followers_.equal_range(job_id);
  for (auto at = first; at != last; ++at) at->second->raise();
}

std::size_t JobNews::followers(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  return followers_.count(job_id);
}

}  // namespace tavrin::server
