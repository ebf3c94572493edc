#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ai-platform/process_activity.hpp"
#include "ai-platform/process_launcher.hpp"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcessActivity, StatLines) {
  const std::string tail = " 1 2 3 4 5 6 7 8 9 10 250 30 0 0 20 0 1 0 99 1000 50";
  const struct {
    std::string name;
    std::string text;
    std::optional<ProcessStat> stat;
  } cases[] = {
      {"plain", "1234 (llama-server) R" + tail + "\n", ProcessStat{'R', 280}},
      // The name is the process's own: spaces and parentheses in it do not shift the fields.
      {"a name of its choosing", "1234 (a) D 9 (b) ) S" + tail, ProcessStat{'S', 280}},
      {"cut before stime", "1234 (x) R 1 2 3 4 5 6 7 8 9 10 250", std::nullopt},
      {"a state of two letters", "1234 (x) RS" + tail, std::nullopt},
      {"no name", "1234 R" + tail, std::nullopt},
      {"a count that is not one", "1234 (x) R 1 2 3 4 5 6 7 8 9 10 -5 30", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto stat = parse_process_stat(c.text);
    ASSERT_EQ(stat.has_value(), c.stat.has_value()) << c.name;
    if (!stat) continue;
    EXPECT_EQ(stat->state, c.stat->state) << c.name;
    EXPECT_EQ(stat->cpu_ticks, c.stat->cpu_ticks) << c.name;
  }
}

// CPU time below the share is a process answering now and then, not one
// computing; a thread running at both readings computes whatever its time.
TEST(ProcessActivity, WhatCountsAsComputing) {
  const auto activity = [](int cpu_ms, unsigned running) {
    return ProcessActivity{.cpu_time = std::chrono::milliseconds(cpu_ms), .threads = 4, .running = running};
  };
  const struct {
    ProcessActivity before, now;
    bool computed;
  } cases[] = {
      {activity(1000, 0), activity(1050, 0), true},   // 5% of the second
      {activity(1000, 0), activity(1040, 0), false},  // a few requests answered
      {activity(1000, 0), activity(1000, 1), false},  // running once: perhaps a request
      {activity(1000, 1), activity(1000, 1), true},   // wanting a CPU throughout
      {activity(1000, 0), activity(1000, 0), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(computed_between(c.before, c.now, 1000ms, 0.05), c.computed)
        << c.before.cpu_time.count() << " " << c.now.cpu_time.count() << " " << c.now.running;
}

// A process that computes shows it between two readings; one that waits, or
// is stopped, shows nothing; one that is gone reads as nothing.
TEST(ProcessActivity, AComputingProcessIsToldFromAWaitingOne) {
  auto spinning = launch_process({.program = "/bin/sh", .arguments = {"-c", "while :; do :; done"}});
  auto waiting = launch_process({.program = "/usr/bin/sleep", .arguments = {"300"}});
  ASSERT_TRUE(spinning && waiting);
  // Past the start, whose loading uses CPU of its own.
  std::this_thread::sleep_for(100ms);
  const auto spun_before = read_job_activity(spinning->pid());
  const auto waited_before = read_job_activity(waiting->pid());
  ASSERT_TRUE(spun_before && waited_before);
  std::this_thread::sleep_for(300ms);
  const auto spun = read_job_activity(spinning->pid());
  const auto waited = read_job_activity(waiting->pid());
  ASSERT_TRUE(spun && waited);
  EXPECT_TRUE(computed_between(*spun_before, *spun, 300ms, 0.05));
  EXPECT_GT(spun->cpu_time, spun_before->cpu_time) << "300 ms of a busy loop";
  EXPECT_FALSE(computed_between(*waited_before, *waited, 300ms, 0.05));
  EXPECT_EQ(waited->threads, 1u);

  ASSERT_EQ(::kill(spinning->pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(50ms);
  const auto stopped_before = read_job_activity(spinning->pid());
  std::this_thread::sleep_for(200ms);
  const auto stopped = read_job_activity(spinning->pid());
  ASSERT_TRUE(stopped_before && stopped);
  EXPECT_FALSE(computed_between(*stopped_before, *stopped, 200ms, 0.05));

  spinning->kill_job();
  ASSERT_TRUE(spinning->wait_for(30s).value_or(std::nullopt));
  EXPECT_FALSE(read_job_activity(spinning->pid())) << "a zombie computes nothing";
}

// A job's work is its descendants' too: a leader that only waits for the
// child that computes (a wrapper that does not exec the engine, or one that
// starts it in a PID namespace of its own) computes; another job's process
// does not count for it.
TEST(ProcessActivity, AJobComputesInADescendantWhileItsLeaderWaits) {
  const std::string loop = "while :; do :; done";
  std::vector<std::pair<std::string, std::vector<std::string>>> launchers = {
      {"a shell that waits", {"/bin/sh", "-c", "(" + loop + "); :"}}};
  if (::geteuid() == 0) launchers.push_back({"another PID namespace", {"/usr/bin/unshare", "-p", "-f", "--kill-child", "/bin/sh", "-c", loop}});
  for (const auto& [name, command] : launchers) {
    auto job = launch_process({.program = command[0], .arguments = {command.begin() + 1, command.end()}});
    auto outsider = launch_process({.program = "/usr/bin/sleep", .arguments = {"300"}});
    ASSERT_TRUE(job && outsider) << name;
    std::this_thread::sleep_for(100ms);
    const auto before = read_job_activity(job->pid());
    std::this_thread::sleep_for(300ms);
    const auto now = read_job_activity(job->pid());
    ASSERT_TRUE(before && now) << name;
    EXPECT_TRUE(computed_between(*before, *now, 300ms, 0.05)) << name;
    EXPECT_GE(now->threads, 2u) << name << ": the leader and the one that computes";
    const auto waited = read_job_activity(outsider->pid());
    ASSERT_TRUE(waited) << name;
    EXPECT_EQ(waited->threads, 1u) << name << ": another job's processes are not its";
  }
}

}  // namespace
}  // namespace tavrin::platform
