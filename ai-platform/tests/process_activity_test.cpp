#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ai-platform/process_activity.hpp"
#include "ai-platform/process_launcher.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "test-support/fuse_hold.hpp"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcessActivity, StatLines) {
  // ppid 1, pgrp 2, majflt 9, cmajflt 10, utime 250, stime 30, cutime 4, cstime 6, starttime 99.
  const std::string tail = " 1 2 3 4 5 6 7 8 9 10 250 30 4 6 20 0 1 0 99 1000 50";
  const ProcessStat plain{
      .state = 'R', .parent = 1, .group = 2, .major_faults = 19, .cpu_ticks = 290, .start_ticks = 99};
  ProcessStat sleeping = plain;
  sleeping.state = 'S';
  const struct {
    std::string name;
    std::string text;
    std::optional<ProcessStat> stat;
  } cases[] = {
      {"plain", "1234 (llama-server) R" + tail + "\n", plain},
      // The name is the process's own: spaces and parentheses in it do not shift the fields.
      {"a name of its choosing", "1234 (a) D 9 (b) ) S" + tail, sleeping},
      {"cut before its start time", "1234 (x) R 1 2 3 4 5 6 7 8 9 10 250 30 4 6 20 0 1 0", std::nullopt},
      {"a state of two letters", "1234 (x) RS" + tail, std::nullopt},
      {"no name", "1234 R" + tail, std::nullopt},
      {"a count that is not one", "1234 (x) R 1 2 3 4 5 6 7 8 9 10 -5 30 4 6 20 0 1 0 99", std::nullopt},
      {"a parent past any pid", "1234 (x) R 99999999999 2 3 4 5 6 7 8 9 10 250 30 4 6 20 0 1 0 99", std::nullopt},
      {"times whose sum overflows", "1234 (x) R 1 2 3 4 5 6 7 8 9 10 18446744073709551615 1 0 0 20 0 1 0 99",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto stat = parse_process_stat(c.text);
    ASSERT_EQ(stat.has_value(), c.stat.has_value()) << c.name;
    if (!stat) continue;
    EXPECT_EQ(stat->state, c.stat->state) << c.name;
    EXPECT_EQ(stat->parent, c.stat->parent) << c.name;
    EXPECT_EQ(stat->group, c.stat->group) << c.name;
    EXPECT_EQ(stat->major_faults, c.stat->major_faults) << c.name;
    EXPECT_EQ(stat->cpu_ticks, c.stat->cpu_ticks) << c.name;
    EXPECT_EQ(stat->start_ticks, c.stat->start_ticks) << c.name;
  }
}

// Only the bytes that came from storage: the calls' own count (rchar) is not
// taken for them.
TEST(ProcessActivity, IoLines) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> read_bytes;
  } cases[] = {
      {"rchar: 323934931\nwchar: 323929600\nsyscr: 632687\nsyscw: 632675\nread_bytes: 4096\nwrite_bytes: 8192\n"
       "cancelled_write_bytes: 0\n",
       4096},
      {"read_bytes:   7\nwrite_bytes:\t0", 7},
      {"rchar: 5\nwchar: 6\nwrite_bytes: 0\n", std::nullopt},
      {"read_bytes: many\nwrite_bytes: 0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto io = parse_process_io(c.text);
    ASSERT_EQ(io.has_value(), c.read_bytes.has_value()) << c.text;
    if (io) EXPECT_EQ(io->read_bytes, *c.read_bytes) << c.text;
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

// A job's work is its descendants' too, however they are found: a leader
// that only waits for the child that computes (a wrapper that does not exec
// the engine, or one that starts it in a PID namespace of its own) computes;
// another job's process does not count for it.
TEST(ProcessActivity, AJobComputesInADescendantWhileItsLeaderWaits) {
  const std::string loop = "while :; do :; done";
  std::vector<std::pair<std::string, std::vector<std::string>>> launchers = {
      {"a shell that waits", {"/bin/sh", "-c", "(" + loop + "); :"}}};
  if (::geteuid() == 0) launchers.push_back({"another PID namespace", {"/usr/bin/unshare", "-p", "-f", "--kill-child", "/bin/sh", "-c", loop}});
  for (const DescendantSearch search : {DescendantSearch::children, DescendantSearch::scan}) {
    for (const auto& [name, command] : launchers) {
      SCOPED_TRACE(name + ", found by " + std::string(search_word(search)));
      auto job = launch_process({.program = command[0], .arguments = {command.begin() + 1, command.end()}});
      auto outsider = launch_process({.program = "/usr/bin/sleep", .arguments = {"300"}});
      ASSERT_TRUE(job && outsider);
      std::this_thread::sleep_for(100ms);
      JobMeter meter(job->pid(), search);
      const auto before = meter.read();
      std::this_thread::sleep_for(300ms);
      const auto now = meter.read();
      ASSERT_TRUE(before && now);
      EXPECT_EQ(now->search, search);
      EXPECT_TRUE(computed_between(*before, *now, 300ms, 0.05));
      EXPECT_GE(now->threads, 2u) << "the leader and the one that computes";
      const auto waited = JobMeter(outsider->pid(), search).read();
      ASSERT_TRUE(waited);
      EXPECT_EQ(waited->threads, 1u) << "another job's processes are not its";
    }
  }
}

std::optional<pid_t> pid_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  if (in >> pid && pid > 0) return pid;
  return std::nullopt;
}

// Ended: reaped, or a zombie (an orphan's reaper, the system's, may leave it one).
bool ended(pid_t pid, bool reaped) {
  const auto stat = parse_process_stat(platform::testing::read_file("/proc/" + std::to_string(pid) + "/stat"));
  return !stat || (!reaped && stat->state == 'Z');
}

// What a descendant computed stays in the job's sum once it has ended: reaped
// by a parent of the job (whose figures then hold it), or by no one of the
// job (an orphan, which only the scan still finds by its process group).
TEST(ProcessActivity, AJobsSumDoesNotFallWhenADescendantEnds) {
  testing::TempDir folder;
  const std::string loop = "while :; do :; done";
  const struct {
    std::string name;
    std::string script;  // writes the spinning descendant's pid to $1
    DescendantSearch search;
    bool reaped_in_job;
  } cases[] = {
      {"reaped by the shell, by children", "(" + loop + ") & echo $! > \"$1\"; wait; sleep 300",
       DescendantSearch::children, true},
      {"reaped by the shell, by a scan", "(" + loop + ") & echo $! > \"$1\"; wait; sleep 300", DescendantSearch::scan,
       true},
      {"an orphan, by a scan", "( (" + loop + ") & echo $! > \"$1\" ); sleep 300", DescendantSearch::scan, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path file = folder.path() / "pid";
    std::filesystem::remove(file);
    auto job = launch_process({.program = "/bin/sh", .arguments = {"-c", c.script, "sh", file.string()}});
    ASSERT_TRUE(job);
    std::optional<pid_t> spinning;
    for (int i = 0; i < 1000 && !spinning; ++i, std::this_thread::sleep_for(10ms)) spinning = pid_in(file);
    ASSERT_TRUE(spinning);
    JobMeter meter(job->pid(), c.search);
    auto before = meter.read();
    ASSERT_TRUE(before);
    // A fifth of a second of its computing counted, then it ends.
    for (int i = 0; i < 1000 && before->cpu_time < 200ms; ++i, std::this_thread::sleep_for(10ms)) {
      const auto now = meter.read();
      ASSERT_TRUE(now);
      EXPECT_GE(now->cpu_time, before->cpu_time);
      before = now;
    }
    ASSERT_GE(before->cpu_time, 200ms);
    ASSERT_EQ(::kill(*spinning, SIGKILL), 0);
    for (int i = 0; i < 1000 && !ended(*spinning, c.reaped_in_job); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(ended(*spinning, c.reaped_in_job));
    const auto after = meter.read();
    ASSERT_TRUE(after);
    EXPECT_GE(after->cpu_time, before->cpu_time);
    job->kill_job();
  }
}

// A process whose reads of a mapped file come slowly waits in the kernel and
// uses next to no CPU: its reads show, as major faults, while it computes
// nothing. (The FUSE file system counts no bytes read.)
TEST(ProcessActivity, AProcessThatWaitsOnItsMappedFilesReadsShowsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "a FUSE mount of the test's own needs root";
  testing::TempDir folder;
  const std::filesystem::path source = folder.path() / "weights";
  std::ofstream(source, std::ios::binary) << std::string(std::size_t{4} << 20, 'w');
  tavrin::testing::FuseHold fuse(folder.path() / "mount", source);
  ASSERT_TRUE(fuse.mounted()) << fuse.failure();
  fuse.set_read_delay(20ms);
  auto reader =
      launch_process({.program = testing::test_child_program(), .arguments = {"page", fuse.slow_file().string()}});
  ASSERT_TRUE(reader);
  for (int i = 0; i < 1000 && fuse.slow_reads() < 2; ++i) std::this_thread::sleep_for(10ms);
  JobMeter meter(reader->pid());
  const auto before = meter.read();
  std::this_thread::sleep_for(300ms);
  const auto now = meter.read();
  ASSERT_TRUE(before && now);
  EXPECT_TRUE(read_between(*before, *now)) << before->major_faults << " " << now->major_faults;
  EXPECT_FALSE(computed_between(*before, *now, 300ms, 0.05));
  reader->kill_job();
}

}  // namespace
}  // namespace tavrin::platform
