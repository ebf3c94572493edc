/*
 * Runs real child processes through run_firewall_tool_blocking and checks the two outcomes: the
 * child's whole standard output, or nothing when the run fails. child_run prepares a request for
 * the helper program; the missing-tool and deadline cases fill in their own FirewallRun.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "ai-platform/firewall/firewall_runner.hpp"
#include "ai-platform/tests/platform_test_support.hpp"

namespace tavrin::platform {
namespace {

using namespace testing;

FirewallRun child_run(std::vector<std::string> arguments) {
  FirewallRun run;
  run.program = test_child_program();
  run.arguments = std::move(arguments);
  return run;
}

TEST(FirewallRunner, OutputUpToTheLimitAndNothingPast) {
  // 262144 bytes is exactly firewall_output_limit and comes back whole; one byte more fails the
  // run instead of giving a shortened text.
  const auto kept = run_firewall_tool_blocking(child_run({"emit", "262144"}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), firewall_output_limit);
  EXPECT_FALSE(run_firewall_tool_blocking(child_run({"emit", "262145"})));

  // A silent child is still a success: an empty string, not the empty optional of a failure.
  const auto empty = run_firewall_tool_blocking(child_run({"emit", "0"}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(FirewallRunner, FailuresGiveNothing) {
  EXPECT_FALSE(run_firewall_tool_blocking(child_run({"emit", "12", "1"}))) << "exit code 1";
  EXPECT_FALSE(run_firewall_tool_blocking(child_run({"bad-utf8"})));
  FirewallRun missing;
  missing.program = "/nonexistent/tool";
  EXPECT_FALSE(run_firewall_tool_blocking(missing));
}

TEST(FirewallRunner, DeadlineEndsTheChild) {
  // The child announces itself through a file, then waits for ever.
  TempDir dir;
  FirewallRun run;
  run.program = "/bin/sh";
  // After -c, sh takes the next operands as $0 and $1; exec keeps the shell's pid, so the file
  // names the sleeping child.
  run.arguments = {"-c", "echo $$ > \"$0\"; exec \"$1\" sleep", (dir.path() / "pid").string(),
                   test_child_program().string()};
  run.deadline = std::chrono::milliseconds(1500);
  EXPECT_FALSE(run_firewall_tool_blocking(run));
  const pid_t pid = std::stoi(read_file(dir.path() / "pid"));
  // Gone and reaped (possibly by the reaper thread a moment later).
  bool gone = false;
  // Signal 0 only tests that the pid exists, and an unreaped child still does; 500 rounds of 20 ms
  // wait about 10 seconds.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST(FirewallRunner, InputReachesTheChildAndTheEnvironmentIsEmpty) {
  FirewallRun echo = child_run({"echo-stdin"});
  echo.input = R"({"target":{"http_port":32180}})";
  EXPECT_EQ(run_firewall_tool_blocking(echo), echo.input);

  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv marker("TAVRIN_RUNNER_MARKER", "1");
  EXPECT_EQ(run_firewall_tool_blocking(child_run({"env"})), "");
}

}  // namespace
}  // namespace tavrin::platform
