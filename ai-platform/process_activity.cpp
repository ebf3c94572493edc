#include "ai-platform/process_activity.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <filesystem>
#include <string>
#include <system_error>

#include "ai-platform/file_text.hpp"

namespace tavrin::platform {

namespace {

// Fields after the name, from 0: the state, the parent, the process group,
// eight others, utime and stime.
constexpr int group_field = 2;
constexpr int utime_field = 11;
constexpr int stime_field = 12;

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || text.find('(') > close) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  ProcessStat stat;
  std::optional<std::uint64_t> user;
  std::optional<std::uint64_t> system;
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
    if (field == group_field) {
      const auto group = decimal(token);
      if (!group || *group > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
      stat.group = static_cast<pid_t>(*group);
    }
    if (field == utime_field) user = decimal(token);
    if (field == stime_field) system = decimal(token);
  }
  if (!user || !system || *user > UINT64_MAX - *system) return std::nullopt;
  stat.cpu_ticks = *user + *system;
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
  }
}

bool ended(const ProcessStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

}  // namespace

std::optional<ProcessActivity> read_job_activity(pid_t leader) {
  const std::filesystem::path proc = "/proc";
  const std::string leader_name = std::to_string(leader);
  const auto whole = read_stat(proc / leader_name / "stat");
  if (!whole || ended(*whole)) return std::nullopt;
  ProcessActivity activity;
  add_process(activity, proc / leader_name, *whole);
  std::error_code error;
  for (std::filesystem::directory_iterator entry(proc, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name == leader_name || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto member = read_stat(entry->path() / "stat");
    if (member && member->group == leader && !ended(*member)) add_process(activity, entry->path(), *member);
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
