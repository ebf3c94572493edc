#include "ai-platform/process_activity.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "ai-core/text.hpp"
#include "ai-platform/file_text.hpp"

namespace tavrin::platform {

namespace {

// Fields after the name, from 0: the state, ten others, utime and stime.
constexpr int utime_field = 11;
constexpr int stime_field = 12;
// A job's processes read at most: a fork bomb's are not all counted.
constexpr std::size_t most_job_processes = 4096;

}  // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || text.find('(') > close) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  ProcessStat stat;
  for (int field = 0; field <= stime_field; ++field) {
    if (rest.empty() || rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const auto end = rest.find_first_of(" \n");
    const std::string_view token = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (field == 0) {
      if (token.size() != 1) return std::nullopt;
      stat.state = token.front();
    }
    if (field == utime_field || field == stime_field) {
      const auto ticks = parse_whole_number(token);
      if (!ticks || *ticks > UINT64_MAX - stat.cpu_ticks) return std::nullopt;
      stat.cpu_ticks += *ticks;
    }
  }
  return stat;
}

namespace {

std::optional<ProcessStat> read_stat(const std::filesystem::path& file) {
  const auto text = read_file_text(file);
  return text ? parse_process_stat(*text) : std::nullopt;
}

// Adds one process of the job, its CPU time and what each thread does now.
void add_process(ProcessActivity& activity, const std::filesystem::path& folder, const ProcessStat& whole) {
  static const long ticks_per_second = std::max(1L, ::sysconf(_SC_CLK_TCK));
  activity.cpu_time += std::chrono::milliseconds(whole.cpu_ticks * 1000 / static_cast<std::uint64_t>(ticks_per_second));
  std::error_code error;
  for (std::filesystem::directory_iterator task(folder / "task", error), end; !error && task != end;
       task.increment(error)) {
    const auto thread = read_stat(task->path() / "stat");
    if (!thread) continue;  // a thread that ended meanwhile
    ++activity.threads;
    if (thread->state == 'R') ++activity.running;
    if (thread->state == 'D') ++activity.uninterruptible;
    if (thread->state == 'T') ++activity.stopped;
    if (thread->state == 't') ++activity.traced;
  }
}

bool ended(const ProcessStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

}  // namespace

std::optional<ProcessActivity> read_job_activity(pid_t leader) {
  const std::filesystem::path proc = "/proc";
  const auto whole = read_stat(proc / std::to_string(leader) / "stat");
  if (!whole || ended(*whole)) return std::nullopt;
  ProcessActivity activity;
  add_process(activity, proc / std::to_string(leader), *whole);
  // Its descendants, each thread's children in turn; a pid met twice (one
  // that ended and was given again meanwhile) is read once.
  std::vector<pid_t> next{leader};
  std::set<pid_t> seen{leader};
  while (!next.empty() && seen.size() < most_job_processes) {
    const pid_t parent = next.back();
    next.pop_back();
    std::error_code error;
    for (std::filesystem::directory_iterator task(proc / std::to_string(parent) / "task", error), end;
         !error && task != end; task.increment(error)) {
      const auto children = read_file_text(task->path() / "children");
      if (!children) continue;
      std::string_view rest = *children;
      while (!rest.empty()) {
        const auto space = rest.find_first_of(" \n");
        const auto child = parse_whole_number(rest.substr(0, space));
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        if (!child || *child > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) continue;
        const auto pid = static_cast<pid_t>(*child);
        if (!seen.insert(pid).second) continue;
        const std::filesystem::path folder = proc / std::to_string(pid);
        const auto stat = read_stat(folder / "stat");
        if (!stat || ended(*stat)) continue;
        add_process(activity, folder, *stat);
        next.push_back(pid);
      }
    }
  }
  return activity;
}

bool computed_between(const ProcessActivity& before, const ProcessActivity& now, std::chrono::milliseconds window,
                      double share) {
  if (before.running > 0 && now.running > 0) return true;
  const auto used = now.cpu_time - before.cpu_time;
  return used.count() > 0 && static_cast<double>(used.count()) >= share * static_cast<double>(window.count());
}

}  // namespace tavrin::platform
