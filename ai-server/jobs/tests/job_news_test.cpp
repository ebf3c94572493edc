// The news of jobs for the requests that follow them, and the event streams'
// wait for it.
#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai-server/front_door/event_stream.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/jobs/job_news.hpp"

using namespace tavrin::server;
using namespace std::chrono_literals;
using tavrin::testing::run_sync;

namespace {

// Whether the follow's signal was raised, without waiting for it.
bool raised(const JobNews::Follow& follow) {
  return run_sync(follow.signal()->wait_for(0ms));
}

// A change told before the follower waits is not lost; one of another job,
// or told to a follow that has ended, reaches nobody.
TEST(JobNews, ATellReachesTheFollowersOfItsJobOnly) {
  const auto news = std::make_shared<JobNews>();
  const JobNews::Follow a = JobNews::follow(news, "a");
  const JobNews::Follow also_a = JobNews::follow(news, "a");
  const JobNews::Follow b = JobNews::follow(news, "b");
  news->tell("a");
  EXPECT_TRUE(raised(a));
  EXPECT_TRUE(raised(also_a));
  EXPECT_FALSE(raised(b));
  EXPECT_FALSE(raised(a)) << "one raise, one wake";
  {
    JobNews::Follow ended = JobNews::follow(news, "b");
    const auto signal = ended.signal();
    ended = JobNews::Follow();
    news->tell("b");
    EXPECT_FALSE(run_sync(signal->wait_for(0ms)));
  }
  EXPECT_TRUE(raised(b));
}

// A writer whose pauses wait on a timer, as the transports' do, ended early
// when its client goes.
class TimedWriter final : public BodyWriter {
 public:
  boost::asio::awaitable<bool> write(std::string piece) override {
    written += piece;
    co_return !gone;
  }
  boost::asio::awaitable<bool> pause(std::chrono::milliseconds period) override {
    timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, period);
    boost::system::error_code ignored;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    timer.reset();
    co_return !gone;
  }
  bool closed() const override { return gone; }
  void leave() {
    gone = true;
    if (timer) timer->cancel();
  }
  std::string written;
  bool gone = false;
  std::shared_ptr<boost::asio::steady_timer> timer;
};

// News ends the wait at once, long before the keep-alive would; silence
// brings the keep-alive; a client that goes ends the wait with false.
TEST(EventSender, AwaitingNewsEndsWithTheNewsTheKeepAliveOrTheClient) {
  tavrin::platform::WakeSignal news;
  // Each case's writer and timers live on its own runtime.
  run_sync([&]() -> boost::asio::awaitable<void> {
    TimedWriter writer;
    EventSender sender(writer, 10s);
    news.raise();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await sender.await_news(news));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the news did not end the wait";
    EXPECT_EQ(writer.written, "");
  }());
  run_sync([&]() -> boost::asio::awaitable<void> {
    TimedWriter writer;
    EventSender sender(writer, 20ms);
    EXPECT_TRUE(co_await sender.await_news(news));
    EXPECT_TRUE(co_await sender.await_news(news));
    EXPECT_EQ(writer.written, ":\n\n");
  }());
  run_sync([&]() -> boost::asio::awaitable<void> {
    // A stream that starts once its client has heard nothing for the period
    // owes it the keep-alive at once.
    TimedWriter writer;
    EventSender sender(writer, 10s, StreamPauses::at_work, std::chrono::steady_clock::now() - 10s);
    news.raise();
    EXPECT_TRUE(co_await sender.await_news(news));
    EXPECT_EQ(writer.written, ":\n\n");
  }());
  run_sync([&]() -> boost::asio::awaitable<void> {
    TimedWriter writer;
    EventSender sender(writer, 10s);
    boost::asio::steady_timer soon(co_await boost::asio::this_coro::executor, 10ms);
    soon.async_wait([&](boost::system::error_code) { writer.leave(); });
    EXPECT_FALSE(co_await sender.await_news(news));
  }());
}

}  // namespace
