#include "ai-platform/process_activity.hpp"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

// Fields after the name, from 0.
enum StatField {
  state_field = 0,
  parent_field = 1,
  group_field = 2,
  majflt_field = 9,
  cmajflt_field = 10,
  utime_field = 11,
  stime_field = 12,
  cutime_field = 13,
  cstime_field = 14,
  starttime_field = 19,
};
// A job's processes read at most: a fork bomb's are not all counted.
constexpr std::size_t most_job_processes = 4096;

std::optional<pid_t> process_id(std::string_view text) {
  const auto value = parse_whole_number(text);
  if (!value || *value == 0 || *value > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max()))
    return std::nullopt;
  return static_cast<pid_t>(*value);
}

bool add_to(std::uint64_t& sum, std::uint64_t value) {
  if (value > UINT64_MAX - sum) return false;
  sum += value;
  return true;
}

}  // namespace

std::optional<ProcessStat> parse_process_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || text.find('(') > close) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  ProcessStat stat;
  for (int field = 0; field <= starttime_field; ++field) {
    if (rest.empty() || rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const auto end = rest.find_first_of(" \n");
    const std::string_view token = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    switch (field) {
      case state_field:
        if (token.size() != 1) return std::nullopt;
        stat.state = token.front();
        break;
      case parent_field:
      case group_field: {
        // 0 for a process without a parent in this namespace (its init).
        const auto value = parse_whole_number(token);
        if (!value || *value > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
        (field == parent_field ? stat.parent : stat.group) = static_cast<pid_t>(*value);
        break;
      }
      case majflt_field:
      case cmajflt_field:
      case utime_field:
      case stime_field:
      case cutime_field:
      case cstime_field: {
        const auto value = parse_whole_number(token);
        std::uint64_t& sum = field == majflt_field || field == cmajflt_field ? stat.major_faults : stat.cpu_ticks;
        if (!value || !add_to(sum, *value)) return std::nullopt;
        break;
      }
      case starttime_field: {
        const auto value = parse_whole_number(token);
        if (!value) return std::nullopt;
        stat.start_ticks = *value;
        break;
      }
      default:
        break;
    }
  }
  return stat;
}

std::optional<ProcessIo> parse_process_io(std::string_view text) {
  constexpr std::string_view name = "read_bytes:";
  for (const std::string_view line : split(text, '\n'))
    if (line.starts_with(name)) {
      const auto bytes = parse_whole_number(trimmed(line.substr(name.size())));
      return bytes ? std::optional(ProcessIo{*bytes}) : std::nullopt;
    }
  return std::nullopt;
}

DescendantSearch kernel_descendant_search() {
  static const DescendantSearch search = [] {
    const std::string self = std::to_string(::getpid());
    const std::string file = "/proc/" + self + "/task/" + std::to_string(::syscall(SYS_gettid)) + "/children";
    return ::access(file.c_str(), R_OK) == 0 ? DescendantSearch::children : DescendantSearch::scan;
  }();
  return search;
}

std::string_view search_word(DescendantSearch search) {
  return search == DescendantSearch::children ? "children" : "scan";
}

namespace {

std::string process_folder(pid_t pid) { return "/proc/" + std::to_string(pid); }

std::optional<ProcessStat> read_stat(const std::string& file) {
  const auto text = read_file_text(file);
  return text ? parse_process_stat(*text) : std::nullopt;
}

bool ended(const ProcessStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

struct Member {
  pid_t pid = 0;
  ProcessStat stat;
};

// The ids that a text of ids separated by blanks (a `children` file) holds.
void add_ids(std::string_view text, std::vector<pid_t>& into) {
  for (const std::string_view word : split(text, ' '))
    if (const auto pid = process_id(trimmed(word))) into.push_back(*pid);
}

// The leader and its descendants by each thread's children, a zombie's
// included (its figures are not yet its parent's), one whose parent ended
// before it not.
std::vector<Member> members_by_children(pid_t leader, const ProcessStat& first) {
  std::vector<Member> members{{leader, first}};
  std::set<pid_t> seen{leader};
  std::vector<pid_t> next{leader};
  while (!next.empty() && members.size() < most_job_processes) {
    const pid_t parent = next.back();
    next.pop_back();
    std::vector<pid_t> children;
    std::error_code error;
    for (std::filesystem::directory_iterator task(process_folder(parent) + "/task", error), end;
         !error && task != end; task.increment(error))
      if (const auto text = read_file_text(task->path() / "children")) add_ids(*text, children);
    for (const pid_t child : children) {
      // A pid met twice (one that ended and was given again meanwhile) is read once.
      if (!seen.insert(child).second) continue;
      const auto stat = read_stat(process_folder(child) + "/stat");
      if (!stat) continue;
      members.push_back({child, *stat});
      if (!ended(*stat)) next.push_back(child);
    }
  }
  return members;
}

// The same by a scan of every process: those of the leader's process group
// (an orphan among them), and those whose parent chain leads to the leader.
std::vector<Member> members_by_scan(pid_t leader, const ProcessStat& first) {
  std::vector<Member> all;
  if (DIR* proc = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(proc)) {
      const auto pid = process_id(entry->d_name);
      if (!pid || *pid == leader) continue;
      if (const auto stat = read_stat(process_folder(*pid) + "/stat")) all.push_back({*pid, *stat});
    }
    ::closedir(proc);
  }
  std::vector<Member> members{{leader, first}};
  std::set<pid_t> in{leader};
  // Each pass adds the children of those already in: as many passes as the tree is deep.
  for (bool grew = true; grew && members.size() < most_job_processes;) {
    grew = false;
    for (const Member& candidate : all) {
      if (in.contains(candidate.pid) || members.size() >= most_job_processes) continue;
      if (candidate.stat.group != leader && !in.contains(candidate.stat.parent)) continue;
      in.insert(candidate.pid);
      members.push_back(candidate);
      grew = true;
    }
  }
  return members;
}

// Nothing read where the file cannot be (another account's process).
ProcessIo io_of(pid_t pid) {
  const auto text = read_file_text(process_folder(pid) + "/io");
  return (text ? parse_process_io(*text) : std::nullopt).value_or(ProcessIo{});
}

// What each thread of a live process does now.
void add_threads(ProcessActivity& activity, pid_t pid) {
  std::error_code error;
  for (std::filesystem::directory_iterator task(process_folder(pid) + "/task", error), end; !error && task != end;
       task.increment(error)) {
    const auto thread = read_stat(task->path() / "stat");
    if (!thread || ended(*thread)) continue;  // a thread that ended meanwhile
    ++activity.threads;
    if (thread->state == 'R') ++activity.running;
    if (thread->state == 'D') ++activity.uninterruptible;
    if (thread->state == 'T') ++activity.stopped;
    if (thread->state == 't') ++activity.traced;
  }
}

std::uint64_t growth(std::uint64_t before, std::uint64_t now) { return now > before ? now - before : 0; }

}  // namespace

JobMeter::JobMeter(pid_t leader, DescendantSearch search) : leader_(leader), search_(search) {}

std::optional<ProcessActivity> JobMeter::read() {
  const auto leading = read_stat(process_folder(leader_) + "/stat");
  if (!leading || ended(*leading)) return std::nullopt;
  const std::vector<Member> members = search_ == DescendantSearch::children ? members_by_children(leader_, *leading)
                                                                            : members_by_scan(leader_, *leading);
  ProcessActivity activity;
  activity.search = search_;
  std::map<pid_t, Seen> seen;
  for (const Member& member : members) {
    const ProcessIo io = io_of(member.pid);
    const Figures figures{member.stat.cpu_ticks, member.stat.major_faults, io.read_bytes};
    // One met for the first time brings all it has done: at the first
    // reading, where the sums start; after it, the work of a process that
    // started since, or out of sight.
    Figures counted = figures;
    if (const auto before = seen_.find(member.pid);
        before != seen_.end() && before->second.start_ticks == member.stat.start_ticks)
      counted = {growth(before->second.figures.cpu_ticks, figures.cpu_ticks),
                 growth(before->second.figures.major_faults, figures.major_faults),
                 growth(before->second.figures.read_bytes, figures.read_bytes)};
    total_.cpu_ticks += counted.cpu_ticks;
    total_.major_faults += counted.major_faults;
    total_.read_bytes += counted.read_bytes;
    seen[member.pid] = {member.stat.start_ticks, figures};
    if (!ended(member.stat)) add_threads(activity, member.pid);
  }
  // One out of sight that still runs (an orphan, or one missed in a race) is
  // kept, so that it does not bring all it has done once more when it is seen again.
  for (const auto& [pid, before] : seen_) {
    if (seen.size() >= most_job_processes || seen.contains(pid)) continue;
    const auto stat = read_stat(process_folder(pid) + "/stat");
    if (stat && stat->start_ticks == before.start_ticks) seen.emplace(pid, before);
  }
  seen_ = std::move(seen);
  static const long ticks_per_second = std::max(1L, ::sysconf(_SC_CLK_TCK));
  activity.cpu_time = std::chrono::milliseconds(total_.cpu_ticks * 1000 / static_cast<std::uint64_t>(ticks_per_second));
  activity.major_faults = total_.major_faults;
  activity.read_bytes = total_.read_bytes;
  return activity;
}

std::optional<ProcessActivity> read_job_activity(pid_t leader) { return JobMeter(leader).read(); }

bool computed_between(const ProcessActivity& before, const ProcessActivity& now, std::chrono::milliseconds window,
                      double share) {
  if (before.running > 0 && now.running > 0) return true;
  const auto used = now.cpu_time - before.cpu_time;
  return used.count() > 0 && static_cast<double>(used.count()) >= share * static_cast<double>(window.count());
}

bool read_between(const ProcessActivity& before, const ProcessActivity& now) {
  return now.major_faults != before.major_faults || now.read_bytes != before.read_bytes;
}

}  // namespace tavrin::platform
