#include "ai-platform/stop_signals.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ai-platform/tests/helpers.hpp"

// Signal handlers are process-wide: every case runs in a child of its own.
namespace tavrin::platform {
namespace {

using testing::eventually;
using testing::read_file;
using testing::run_in_child;
using testing::start_child;
using testing::wait_child;

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, CancelsTheTokenAndLeavesTheProcessRunning) {
  const int signal_number = GetParam();
  EXPECT_EQ(run_in_child([&] {
              ShutdownToken token;
              ctrl_c_watcher(token);
              if (token.cancelled()) return 2;
              ::raise(signal_number);
              if (!eventually([&] { return token.cancelled(); })) return 3;
              ::raise(signal_number);  // a second one finds the token cancelled and ends nothing
              ::raise(signal_number == SIGINT ? SIGTERM : SIGINT);
              return 0;
            }),
            0);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM));

TEST(StopSignals, EveryWatchedTokenIsCancelled) {
  EXPECT_EQ(run_in_child([] {
              ShutdownToken first;
              ShutdownToken second;
              if (!cancel_on_stop_signals(first) || !cancel_on_stop_signals(second)) return 2;
              ::raise(SIGTERM);
              return eventually([&] { return first.cancelled() && second.cancelled(); }) ? 0 : 3;
            }),
            0);
}

TEST(StopSignals, ATokenWatchedAfterTheSignalIsCancelledAtOnce) {
  EXPECT_EQ(run_in_child([] {
              ShutdownToken early;
              ctrl_c_watcher(early);
              ::raise(SIGINT);
              if (!eventually([&] { return early.cancelled(); })) return 2;
              ShutdownToken late;
              if (!cancel_on_stop_signals(late)) return 3;
              return late.cancelled() ? 0 : 4;
            }),
            0);
}

// A fork while another thread is inside the allocator leaves the allocator's
// lock held in the child for good (the address sanitizer's allocator of this
// compiler is not prepared for fork): fork only once the watcher thread has
// settled in its read.
bool other_threads_wait_in_read() {
  const std::string self = std::to_string(::gettid());
  const std::string read_call = std::to_string(SYS_read) + " ";
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    if (!read_file(task.path() / "syscall").starts_with(read_call)) return false;
  }
  return true;
}

TEST(StopSignals, AForkedChildWatchesOnItsOwn) {
  // The parent's watch must neither be lost in the child nor receive its signals.
  EXPECT_EQ(run_in_child([] {
              ShutdownToken parent_token;
              ctrl_c_watcher(parent_token);
              int ready[2];
              if (::pipe(ready) != 0) return 2;
              if (!eventually(other_threads_wait_in_read)) return 8;
              const pid_t child = start_child([&] {
                ShutdownToken child_token;
                ctrl_c_watcher(child_token);
                if (::write(ready[1], "r", 1) != 1) return 2;
                return eventually([&] { return child_token.cancelled(); }) ? 0 : 3;
              });
              char byte;
              if (::read(ready[0], &byte, 1) != 1) return 4;
              ::kill(child, SIGTERM);
              if (wait_child(child) != 0) return 5;
              std::this_thread::sleep_for(std::chrono::milliseconds(50));
              if (parent_token.cancelled()) return 6;
              ::raise(SIGTERM);
              return eventually([&] { return parent_token.cancelled(); }) ? 0 : 7;
            }),
            0);
}

}  // namespace
}  // namespace tavrin::platform
