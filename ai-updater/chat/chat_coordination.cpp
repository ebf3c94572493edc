#include "ai-updater/chat/chat_coordination.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "ai-core/json/json.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/service_host.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-updater/platform/child_processes.hpp"
#include "ai-updater/platform/failure_cause.hpp"
#include "ai-updater/platform/safe_files.hpp"
#include "ai-updater/platform/service_control.hpp"
#include "ai-updater/platform/service_log.hpp"
#include "ai-updater/platform/updater_settings.hpp"
#include "ai-core/text.hpp"

namespace tavrin::updater {
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 3> lock_names{
    platform::chat_entry_lock_name, platform::chat_running_lock_name, platform::chat_refused_lock_name};

// Creates the file when missing (never through a link), then requires a
// plain file with one link under the name.
CodeResult<void> ensure_lock_file(const platform::SafeDirectory& folder, std::string_view name) {
  const std::string text(name);
  // Readable by the chat program's user: it takes shared locks on it.
  const int created = ::openat(folder.fd(), text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (created >= 0) {
    ::close(created);
  } else if (errno != EEXIST) {
    return code("UPDATE_CHAT_COORDINATION_UNAVAILABLE");
  }
  if (!open_safe_file(folder, name)) return code("UPDATE_INSTALLATION_UNSAFE");
  return {};
}

// One process as a line names it: "/usr/bin/flock (pid 812, account
// nobody)"; one whose program cannot be read by the kernel's name of it.
// Control bytes, of a name any account may choose, are shown as '?': a line
// feed in it would make a line of its own in the log.
std::string process_text(std::uint32_t pid) {
  const auto user = platform::process_user(pid);
  const auto name = user ? platform::account_name(*user) : std::nullopt;
  const std::string who = "(pid " + std::to_string(pid) +
                          (user ? ", account " + (name ? one_line(*name) : std::to_string(*user)) : std::string()) + ")";
  const std::string image = one_line(platform::process_image(pid));
  if (!image.empty()) return image + " " + who;
  const std::string kernel_name = one_line(platform::process_kernel_name(pid));
  return (kernel_name.empty() ? std::string("a process") : "a process named " + kernel_name) + " " + who;
}

// The processes a line names, each once.
std::string holders_text(const std::vector<std::uint32_t>& holders) {
  std::string text;
  for (const std::uint32_t pid : holders) text += (text.empty() ? "" : ", ") + process_text(pid);
  return text.empty() ? "a process that has ended since" : text;
}

// The installed chat program, by its path and its file now.
platform::ChatProgramFile installed_chat(const fs::path& folder) {
  auto program = platform::chat_program_file(folder / "tavrin-ai-chat");
  return program ? std::move(*program) : platform::ChatProgramFile{};
}

// Of a lock's holders, the chat program's own processes: a lock that only
// other programs hold, or one held from outside this PID namespace, is no
// chat program's that this updater serves.
std::vector<std::uint32_t> chat_holders(const platform::UniqueFd& lock, const platform::ChatProgramFile& chat) {
  std::vector<std::uint32_t> holders = platform::lock_holders(lock);
  std::erase_if(holders, [&](std::uint32_t pid) { return !platform::is_chat_process(pid, chat); });
  return holders;
}

void say(const CoordinationWait& wait, const std::string& line) {
  if (wait.say) {
    wait.say(line);
  } else {
    log_line(line);
  }
}

// Says in the log what a chat wait waits for: once when it begins, then
// each report interval while it lasts.
class WaitReport {
 public:
  WaitReport(Clock::time_point deadline, const CoordinationWait& wait) : deadline_(deadline), wait_(wait) {}
  void waiting_for(std::string_view what, const std::vector<std::uint32_t>& processes) {
    const auto now = Clock::now();
    const bool again = what == what_;
    if (again && now < next_) return;
    const auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline_ - now);
    say(wait_, std::string(again ? "The update still waits for " : "The update waits for ") + std::string(what) +
                   ": " + holders_text(processes) + ", until " +
                   clock_text(std::chrono::system_clock::now() + left) + " (" + duration_text(wait_.limit) +
                   " at most in all).");
    what_ = what;
    next_ = now + wait_.report;
  }

 private:
  Clock::time_point deadline_;
  const CoordinationWait& wait_;
  std::string_view what_;  // what the last line said it waits for
  Clock::time_point next_{};
};

CodeResult<platform::UniqueFd> lock_updaters_out(const platform::SafeDirectory& folder, const fs::path& lock_folder,
                                                 std::optional<std::uint32_t> installer) {
  const std::string name(platform::chat_updater_lock_name);
  const int created = ::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (created >= 0) {
    ::close(created);
  } else if (errno != EEXIST) {
    return code("UPDATE_CHAT_COORDINATION_UNAVAILABLE");
  }
  auto fd = platform::open_lock_file(lock_folder / name);
  struct stat info {};
  if (!fd || ::fstat(fd->get(), &info) != 0 || info.st_uid != 0 || (info.st_mode & 077) != 0 || info.st_nlink != 1)
    return code("UPDATE_INSTALLATION_UNSAFE");
  const auto locked = platform::try_lock(*fd, platform::LockMode::exclusive);
  if (!locked) return code("UPDATE_CHAT_COORDINATION_UNAVAILABLE");
  if (*locked == platform::LockAttempt::contended) {
    const std::vector<std::uint32_t> holders = platform::lock_holders(*fd);
    if (installer && !holders.empty() &&
        std::all_of(holders.begin(), holders.end(), [&](std::uint32_t pid) { return pid == *installer; })) {
      log_line("The updater that installs, " + holders_text(holders) +
               ", holds the chat coordination: the chat program is held out beside it.");
      return platform::UniqueFd();
    }
    log_line("Another updater holds the chat coordination: " + holders_text(holders) +
             " (UPDATE_CHAT_COORDINATION_BUSY).");
    return code("UPDATE_CHAT_COORDINATION_BUSY");
  }
  return std::move(*fd);
}

CodeResult<void> wait_for_close(platform::ChatLocks& locks, const platform::ChatProgramFile& chat,
                                Clock::time_point deadline, const CoordinationWait& wait, WaitReport& report) {
  std::vector<std::uint32_t> refusing;
  std::vector<std::uint32_t> running;
  const auto chat_holds = [&](const platform::UniqueFd& fd) {
    auto& seen = &fd == &locks.refused ? refusing : running;
    seen = chat_holders(fd, chat);
    return !seen.empty();
  };
  for (;;) {
    const auto state = platform::probe_chat_state(locks, chat_holds);
    if (!state) return code("UPDATE_CHAT_COORDINATION_UNAVAILABLE");
    if (*state == platform::ChatState::refused) {
      const std::string who = holders_text(refusing);
      log_line("The chat program's user declined to close it for the update: " + who + " (UPDATE_CHAT_REFUSED).");
      note_failure_cause("the chat program's user chose Stay: " + who);
      return code("UPDATE_CHAT_REFUSED");
    }
    if (*state == platform::ChatState::closed) return {};
    if (Clock::now() >= deadline) {
      log_line("The chat program did not close within " + duration_text(wait.limit) + ": " + holders_text(running) +
               " (UPDATE_CHAT_CLOSE_TIMEOUT).");
      return code("UPDATE_CHAT_CLOSE_TIMEOUT");
    }
    report.waiting_for("the chat program to close", running);
    std::this_thread::sleep_for(wait.poll);
    if (wait.given_up && wait.given_up()) return code("UPDATE_CANCELLED");
  }
}

// The chat program's processes that still take part in the coordination:
// one that holds a lock on a file of it, or has asked for one. A process of
// the installed program that never asked (stopped at its first instruction,
// say) holds nothing back.
CodeResult<void> wait_for_processes(const platform::ChatLocks& locks, const platform::ChatProgramFile& chat,
                                    Clock::time_point deadline, const CoordinationWait& wait, WaitReport& report) {
  for (;;) {
    const std::vector<std::uint32_t> found = platform::chat_participants(locks, chat);
    if (found.empty()) return {};
    if (Clock::now() >= deadline) {
      log_line("The chat program's processes did not end within " + duration_text(wait.limit) + ": " +
               holders_text(found) + " (UPDATE_CHAT_STILL_RUNNING).");
      return code("UPDATE_CHAT_STILL_RUNNING");
    }
    report.waiting_for("the chat program's processes to end", found);
    std::this_thread::sleep_for(wait.poll);
    if (wait.given_up && wait.given_up()) return code("UPDATE_CANCELLED");
  }
}

// Strictly below the program folder, both resolved.
CodeResult<fs::path> installation_below_program_files(std::string_view folder) {
  std::error_code error;
  const fs::path canonical = fs::canonical(fs::path(folder), error);
  if (error) return code("UPDATE_INSTALLATION_UNSAFE");
  const fs::path base = fs::canonical(program_folder(), error);
  if (error) return code("UPDATE_INSTALLATION_UNSAFE");
  auto part = canonical.begin();
  for (const fs::path& level : base) {
    if (part == canonical.end() || !platform::paths_equal_ignore_case(level, *part)) {
      return code("UPDATE_INSTALLATION_UNSAFE");
    }
    ++part;
  }
  if (part == canonical.end()) return code("UPDATE_INSTALLATION_UNSAFE");
  return canonical;
}

// An upper-snake-case code: "UPDATE_CHAT_REFUSED".
bool is_code_text(std::string_view text) {
  return !text.empty() && text.front() >= 'A' && text.front() <= 'Z' &&
         text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string_view::npos;
}

// The guard's error output, passed on line by line as it comes, so that a
// package's script shows (and the journal keeps) the wait as it goes. A line
// that is a bare code is held back while it is the last: a guard that fails
// ends with its code, which is then this command's own.
class GuardLines {
 public:
  void take(std::string_view bytes) {
    partial_ += bytes;
    for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
      line(partial_.substr(0, end + 1));
      partial_.erase(0, end + 1);
    }
  }
  // What is left once the output has ended: the code, when the last line was one.
  std::optional<std::string> end() {
    if (!partial_.empty()) line(partial_ + "\n");
    partial_.clear();
    if (held_.empty()) return std::nullopt;
    return std::string(trimmed(held_));
  }

 private:
  void line(std::string text) {
    if (!held_.empty()) log_text(std::exchange(held_, {}));
    if (is_code_text(trimmed(text))) {
      held_ = std::move(text);
    } else {
      log_text(text);
    }
  }
  std::string partial_;
  std::string held_;
};

// What the guard says until its first line on standard output ("ready"), or
// its end; its error output is passed on meanwhile. Nothing on a read failure.
std::optional<std::string> guard_first_line(const platform::UniqueFd& output, const platform::UniqueFd& errors,
                                            GuardLines& lines) {
  std::string line;
  bool errors_open = true;
  for (;;) {
    pollfd ends[2] = {{output.get(), POLLIN, 0}, {errors_open ? errors.get() : -1, POLLIN, 0}};
    if (::poll(ends, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    char buffer[4096];
    if (ends[1].revents != 0) {
      const ssize_t count = ::read(errors.get(), buffer, sizeof buffer);
      if (count > 0) lines.take(std::string_view(buffer, static_cast<std::size_t>(count)));
      if (count == 0 || (count < 0 && errno != EINTR)) errors_open = false;
    }
    if (ends[0].revents == 0) continue;
    char byte = 0;
    const ssize_t count = ::read(output.get(), &byte, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count > 0) line.push_back(byte);
    if (count == 0 || byte == '\n' || line.size() >= 8192) break;
  }
  // What it said before that line is in its pipe already.
  for (bool more = errors_open; more;) {
    pollfd end{errors.get(), POLLIN, 0};
    char buffer[4096];
    ssize_t count = 0;
    more = ::poll(&end, 1, line.empty() ? -1 : 0) > 0 && (count = ::read(errors.get(), buffer, sizeof buffer)) > 0;
    if (more) lines.take(std::string_view(buffer, static_cast<std::size_t>(count)));
  }
  return line;
}

}  // namespace

CoordinationWait configured_chat_wait() { return {updater_settings().chat_wait_limit}; }

CodeResult<platform::ChatLocks> take_chat_coordination(const fs::path& folder, const CoordinationWait& wait,
                                                       std::optional<std::uint32_t> installer) {
  const fs::path lock_folder = platform::chat_lock_folder(folder);
  // Readable by the chat program's user, like the files in it. A boot
  // empties /run: the folder is made again when its tmpfiles.d entry has not.
  if (lock_folder != folder && ::mkdir(lock_folder.c_str(), 0755) != 0 && errno != EEXIST)
    return code("UPDATE_CHAT_COORDINATION_UNAVAILABLE");
  auto held = open_safe_folder(lock_folder);
  if (!held) return code("UPDATE_INSTALLATION_UNSAFE");
  for (const std::string_view name : lock_names) {
    if (auto ensured = ensure_lock_file(*held, name); !ensured) return std::unexpected(ensured.error());
  }
  auto updaters = lock_updaters_out(*held, lock_folder, installer);
  if (!updaters) return std::unexpected(updaters.error());
  const platform::ChatProgramFile chat = installed_chat(folder);
  const auto deadline = Clock::now() + wait.limit;
  WaitReport report(deadline, wait);
  auto locks = platform::open_chat_lock_files(lock_folder);
  if (!locks) return code("UPDATE_CHAT_COORDINATION_UNAVAILABLE");
  locks->updater = std::move(*updaters);
  if (auto closed = wait_for_close(*locks, chat, deadline, wait, report); !closed)
    return std::unexpected(closed.error());
  if (auto gone = wait_for_processes(*locks, chat, deadline, wait, report); !gone) return std::unexpected(gone.error());
  say(wait, "No chat program runs: the chat coordination is held.");
  return std::move(*locks);
}

CodeResult<void> prepare_chat_update(std::string_view folder, std::uint32_t pid) {
  log_to_journal_too();
  if (auto elevated = platform::require_elevation(); !elevated) return elevated;
  const auto start = platform::process_start_time(pid);
  if (!start) return code("UPDATE_INSTALLER_UNKNOWN");
  auto canonical = installation_below_program_files(folder);
  if (!canonical) return std::unexpected(canonical.error());
  auto self = platform::current_executable();
  if (!self) return code("UPDATE_WORKER_FAILED");
  auto guard = start_program_with_output(
      *self, {"--chat-guard-child", canonical->string(), std::to_string(pid), std::to_string(*start)},
      reduced_environment());
  if (!guard) return code("UPDATE_WORKER_FAILED");
  GuardLines lines;
  const auto line = guard_first_line(guard->output, guard->errors, lines);
  if (!line || !json::is_valid_utf8(*line)) return code("UPDATE_WORKER_FAILED");
  if (trimmed(*line) == "ready") {
    (void)lines.end();
    return {};
  }
  // The guard ended: its lines said why, and its last line, its code, is
  // this command's own.
  (void)wait_for_program(guard->pid);
  const auto said = lines.end();
  return code(said ? *said : std::string("UPDATE_CHAT_NOT_READY"));
}

CodeResult<void> run_chat_guard_child(std::string_view folder, std::uint32_t pid, std::uint64_t start_time,
                                      const CoordinationWait& wait) {
  if (auto elevated = platform::require_elevation(); !elevated) return elevated;
  if (platform::process_start_time(pid) != start_time) return code("UPDATE_INSTALLER_UNKNOWN");
  auto locks = take_chat_coordination(fs::path(folder), wait, pid);
  if (!locks) return std::unexpected(locks.error());
  constexpr std::string_view ready = "ready\n";
  if (::write(1, ready.data(), ready.size()) != static_cast<ssize_t>(ready.size())) {
    return code("UPDATE_WORKER_FAILED");
  }
  while (platform::process_start_time(pid) == start_time) std::this_thread::sleep_for(wait.poll);
  return {};
}

}  // namespace tavrin::updater
