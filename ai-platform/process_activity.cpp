#include "ai-platform/process_activity.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

#include "ai-platform/file_text.hpp"

namespace tavrin::platform {

namespace {

// Fields after the name, from 0: the state, ten others, utime and stime.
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
    if (field == utime_field) user = decimal(token);
    if (field == stime_field) system = decimal(token);
  }
  if (!user || !system || *user > UINT64_MAX - *system) return std::nullopt;
  stat.cpu_ticks = *user + *system;
  return stat;
}

std::optional<ProcessActivity> read_process_activity(pid_t pid) {
  const std::filesystem::path folder = "/proc/" + std::to_string(pid);
  const auto whole_text = read_file_text(folder / "stat");
  const auto whole = whole_text ? parse_process_stat(*whole_text) : std::nullopt;
  if (!whole || whole->state == 'Z' || whole->state == 'X') return std::nullopt;
  static const long ticks_per_second = std::max(1L, ::sysconf(_SC_CLK_TCK));
  ProcessActivity activity;
  activity.cpu_time = std::chrono::milliseconds(whole->cpu_ticks * 1000 / static_cast<std::uint64_t>(ticks_per_second));
  std::error_code error;
  for (std::filesystem::directory_iterator task(folder / "task", error), end; !error && task != end;
       task.increment(error)) {
    const auto text = read_file_text(task->path() / "stat");
    const auto thread = text ? parse_process_stat(*text) : std::nullopt;
    if (!thread) continue;  // a thread that ended meanwhile
    ++activity.threads;
    if (thread->state == 'R') ++activity.running;
    if (thread->state == 'D') ++activity.uninterruptible;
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
