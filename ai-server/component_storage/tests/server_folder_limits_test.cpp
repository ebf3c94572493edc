// The folder routes' permits and time limit with work that hangs, as a
// folder on a network mount that stopped answering would.
#include "ai-server/component_storage/server_folder_limits.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>
#include <vector>

namespace tavrin::server {
namespace {

using namespace std::chrono_literals;

TEST(FolderLimits, AHungFolderTimesOutAndKeepsItsPermitUntilItEnds) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> ended;
  auto work = [released, &ended]() -> Result<json::Object> {
    released.wait();
    ended.set_value();
    return json::Object{};
  };

  std::vector<FolderPermit> held;
  for (std::size_t i = 1; i < server_folder_permits; ++i) held.push_back(*FolderPermit::try_take());
  auto permit = FolderPermit::try_take();
  ASSERT_TRUE(permit) << "the last permit is free";

  // The hung work's guard keeps the context running until the work ends.
  boost::asio::io_context context;
  auto outcome = boost::asio::co_spawn(context, run_limited(work, std::move(*permit), 200ms), boost::asio::use_future);
  std::thread runner([&] { context.run(); });
  EXPECT_FALSE(outcome.get()) << "the wait ends at the limit";
  EXPECT_FALSE(FolderPermit::try_take()) << "the hung work still holds its permit: a fifth request is busy";

  release.set_value();
  ended.get_future().wait();
  runner.join();
  bool again = false;  // the work's permit goes with the work, just after its report
  for (int i = 0; i < 500 && !again; ++i) {
    again = FolderPermit::try_take().has_value();
    if (!again) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(again) << "the permit comes back once the work ends";
}

TEST(FolderLimits, WorkWithinTheLimitGivesItsAnswer) {
  auto permit = FolderPermit::try_take();
  ASSERT_TRUE(permit);
  auto work = []() -> Result<json::Object> { return json::Object{{"path", "/"}}; };
  boost::asio::io_context context;
  auto outcome = boost::asio::co_spawn(context, run_limited(work, std::move(*permit), 10s), boost::asio::use_future);
  context.run();
  auto answer = outcome.get();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(json::write_compact(**answer), R"({"path":"/"})");
}

}  // namespace
}  // namespace tavrin::server
