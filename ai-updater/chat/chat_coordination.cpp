#include "ai-updater/chat/chat_coordination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <thread>

#include "ai-core/json/json.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-updater/platform/child_processes.hpp"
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

// One process as a line names it: "/usr/bin/flock (pid 812)"; one whose
// program cannot be read by the kernel's name of it.
// Control bytes, of a name any account may choose, are shown as '?': a line
// feed in it would make a line of its own in the log.
std::string process_text(std::uint32_t pid) {
  const auto shown = [](std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return text;
  };
  const std::string image = shown(platform::process_image(pid));
  if (!image.empty()) return image + " (pid " + std::to_string(pid) + ")";
  const std::string name = shown(platform::process_kernel_name(pid));
  return (name.empty() ? std::string("a process") : "a process named " + name) + " (pid " + std::to_string(pid) + ")";
}

// Who holds a lock, as a line says it, each holder once; what this updater's
// PID namespace does not show is named so.
std::string holders_text(const std::vector<std::uint32_t>& holders) {
  std::string text;
  for (const std::uint32_t pid : holders) text += (text.empty() ? "" : ", ") + process_text(pid);
  return text.empty() ? "a process this updater cannot see" : text;
}

// The installed chat program, by its path and its file now.
platform::ChatProgramFile installed_chat(const fs::path& folder) {
  auto program = platform::chat_program_file(folder / "tavrin-ai-chat");
  return program ? std::move(*program) : platform::ChatProgramFile{};
}

// A lock that no visible process holds may be the chat program's (in a PID
// namespace this updater does not see); one that only other programs hold
// is not, whatever their names. Holders that cannot be told apart from it
// are `unknown`, and listed there.
platform::ChatMatch held_by_chat(const std::vector<std::uint32_t>& holders, const platform::ChatProgramFile& chat,
                                 std::vector<std::uint32_t>& unknown) {
  if (holders.empty()) return platform::ChatMatch::chat;
  unknown.clear();
  for (const std::uint32_t pid : holders) {
    const platform::ChatMatch match = platform::match_chat_process(pid, chat);
    if (match == platform::ChatMatch::chat) return match;
    if (match == platform::ChatMatch::unknown) unknown.push_back(pid);
  }
  return unknown.empty() ? platform::ChatMatch::other : platform::ChatMatch::unknown;
}

// Of a lock's holders, the chat program's own processes: those a line names.
std::vector<std::uint32_t> chat_holders(const platform::UniqueFd& lock, const platform::ChatProgramFile& chat) {
  std::vector<std::uint32_t> holders = platform::lock_holders(lock);
  std::erase_if(holders, [&](std::uint32_t pid) {
    return platform::match_chat_process(pid, chat) != platform::ChatMatch::chat;
  });
  return holders;
}

// The failure that names them.
std::unexpected<std::string> identity_unavailable(const std::vector<std::uint32_t>& processes) {
  log_line("The chat program cannot be told apart from " + holders_text(processes) +
           ", whose program file cannot be read (UPDATE_CHAT_IDENTITY_UNAVAILABLE).");
  return code("UPDATE_CHAT_IDENTITY_UNAVAILABLE");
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
    log_line(std::string(again ? "The update still waits for " : "The update waits for ") + std::string(what) + ": " +
             holders_text(processes) + ", until " + clock_text(std::chrono::system_clock::now() + left) + " (" +
             duration_text(wait_.limit) + " at most in all).");
    what_ = what;
    next_ = now + wait_.report;
  }

 private:
  Clock::time_point deadline_;
  const CoordinationWait& wait_;
  std::string_view what_;  // what the last line said it waits for
  Clock::time_point next_{};
};

bool owned_by_root(std::uint32_t pid) {
  struct stat info {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0 && info.st_uid == 0;
}

CodeResult<platform::UniqueFd> lock_updaters_out(const platform::SafeDirectory& folder, const fs::path& lock_folder) {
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
    log_line("Another updater holds the chat coordination: " + holders_text(platform::lock_holders(*fd)) +
             " (UPDATE_CHAT_COORDINATION_BUSY).");
    return code("UPDATE_CHAT_COORDINATION_BUSY");
  }
  return std::move(*fd);
}

// The entry lock, exclusively: a chat program holds it for a moment when it
// starts and when it probes, so that is waited out; a root process (an
// updater of an earlier release, which knows no updaters' lock, or an
// administrator) keeps it; a lock that only other accounts' programs hold
// is left behind on the old file.
CodeResult<platform::ChatLocks> lock_entry(const fs::path& lock_folder, const platform::ChatProgramFile& chat,
                                           Clock::time_point deadline, const CoordinationWait& wait,
                                           WaitReport& report) {
  for (;;) {
    auto locks = platform::open_chat_lock_files(lock_folder);
    if (locks) return std::move(*locks);
    if (locks.error() != std::errc::operation_would_block) return code("UPDATE_CHAT_COORDINATION_BUSY");
    auto entry = platform::open_lock_file(lock_folder / platform::chat_entry_lock_name);
    const std::vector<std::uint32_t> holders = entry ? platform::lock_holders(*entry) : std::vector<std::uint32_t>{};
    std::vector<std::uint32_t> unknown;
    const platform::ChatMatch holder = held_by_chat(holders, chat, unknown);
    if (holder == platform::ChatMatch::unknown) return identity_unavailable(unknown);
    const bool by_root = std::any_of(holders.begin(), holders.end(), [&](std::uint32_t pid) {
      return owned_by_root(pid) && platform::match_chat_process(pid, chat) == platform::ChatMatch::other;
    });
    if (!by_root && holder == platform::ChatMatch::other) {
      log_line("The chat program's entry lock is held by " + holders_text(holders) +
               ", which is not the chat program: the update takes a new one.");
      auto replaced = platform::open_chat_lock_files(lock_folder, true);
      if (replaced) return std::move(*replaced);
      return code("UPDATE_CHAT_COORDINATION_UNAVAILABLE");
    }
    if (by_root || Clock::now() >= deadline) {
      log_line("The chat program's entry lock is held by " + holders_text(holders) +
               " (UPDATE_CHAT_COORDINATION_BUSY).");
      return code("UPDATE_CHAT_COORDINATION_BUSY");
    }
    report.waiting_for("the chat program's entry lock", holders);
    std::this_thread::sleep_for(wait.poll);
  }
}

CodeResult<void> wait_for_close(platform::ChatLocks& locks, const platform::ChatProgramFile& chat,
                                Clock::time_point deadline, const CoordinationWait& wait, WaitReport& report) {
  std::vector<std::uint32_t> unknown;
  const auto chat_holds = [&](const platform::UniqueFd& fd) {
    return held_by_chat(platform::lock_holders(fd), chat, unknown);
  };
  for (;;) {
    const auto state = platform::probe_chat_state(locks, chat_holds);
    if (!state) return code("UPDATE_CHAT_COORDINATION_UNAVAILABLE");
    if (*state == platform::ChatState::unidentified) return identity_unavailable(unknown);
    if (*state == platform::ChatState::refused) {
      log_line("The chat program's user declined to close it for the update: " +
               holders_text(chat_holders(locks.refused, chat)) + " (UPDATE_CHAT_REFUSED).");
      return code("UPDATE_CHAT_REFUSED");
    }
    if (*state == platform::ChatState::closed) return {};
    if (Clock::now() >= deadline) {
      log_line("The chat program did not close within " + duration_text(wait.limit) + ": " +
               holders_text(chat_holders(locks.running, chat)) + " (UPDATE_CHAT_CLOSE_TIMEOUT).");
      return code("UPDATE_CHAT_CLOSE_TIMEOUT");
    }
    report.waiting_for("the chat program to close", chat_holders(locks.running, chat));
    std::this_thread::sleep_for(wait.poll);
  }
}

CodeResult<void> wait_for_processes(const fs::path& executable, Clock::time_point deadline,
                                    const CoordinationWait& wait, WaitReport& report) {
  for (;;) {
    const auto found = platform::find_chat_processes(executable);
    if (!found && found.error().identity_unavailable) return identity_unavailable({found.error().pid});
    if (!found) return code("UPDATE_CHAT_COORDINATION_UNAVAILABLE");
    if (found->empty()) return {};
    if (Clock::now() >= deadline) {
      log_line("The chat program closed, but " + holders_text(*found) + " still ran after " +
               duration_text(wait.limit) + " (UPDATE_CHAT_STILL_RUNNING).");
      return code("UPDATE_CHAT_STILL_RUNNING");
    }
    report.waiting_for("the chat program's processes to end", *found);
    std::this_thread::sleep_for(wait.poll);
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

// One line of at most 8,192 bytes, or what came before the end.
std::optional<std::string> read_line(const platform::UniqueFd& fd) {
  std::string line;
  char byte = 0;
  while (line.size() < 8192) {
    const ssize_t count = ::read(fd.get(), &byte, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    line.push_back(byte);
    if (byte == '\n') break;
  }
  return line;
}

}  // namespace

CoordinationWait configured_chat_wait() { return {updater_settings().chat_wait_limit}; }

CodeResult<platform::ChatLocks> take_chat_coordination(const fs::path& folder, const CoordinationWait& wait) {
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
  auto updaters = lock_updaters_out(*held, lock_folder);
  if (!updaters) return std::unexpected(updaters.error());
  const platform::ChatProgramFile chat = installed_chat(folder);
  const auto deadline = Clock::now() + wait.limit;
  WaitReport report(deadline, wait);
  auto locks = lock_entry(lock_folder, chat, deadline, wait, report);
  if (!locks) return std::unexpected(locks.error());
  locks->updater = std::move(*updaters);
  if (auto closed = wait_for_close(*locks, chat, deadline, wait, report); !closed)
    return std::unexpected(closed.error());
  if (auto gone = wait_for_processes(folder / "tavrin-ai-chat", deadline, wait, report); !gone) {
    return std::unexpected(gone.error());
  }
  log_line("No chat program runs: the chat coordination is held.");
  return std::move(*locks);
}

CodeResult<void> prepare_chat_update(std::string_view folder, std::uint32_t pid) {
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
  const auto line = read_line(guard->output);
  if (!line || !json::is_valid_utf8(*line)) return code("UPDATE_WORKER_FAILED");
  if (trimmed(*line) == "ready") return {};
  // The guard ended: its lines say why, and its last line, its code, is
  // this command's own.
  std::string errors;
  for (auto piece = read_line(guard->errors); piece && !piece->empty(); piece = read_line(guard->errors))
    errors += *piece;
  (void)wait_for_program(guard->pid);
  const auto last = errors.rfind('\n', errors.size() < 2 ? 0 : errors.size() - 2);
  const std::string said(trimmed(last == std::string::npos ? errors : errors.substr(last + 1)));
  if (!is_code_text(said)) {
    log_text(errors);
    return code("UPDATE_CHAT_NOT_READY");
  }
  log_text(errors.substr(0, last == std::string::npos ? 0 : last + 1));
  return code(said);
}

CodeResult<void> run_chat_guard_child(std::string_view folder, std::uint32_t pid, std::uint64_t start_time,
                                      const CoordinationWait& wait) {
  if (auto elevated = platform::require_elevation(); !elevated) return elevated;
  if (platform::process_start_time(pid) != start_time) return code("UPDATE_INSTALLER_UNKNOWN");
  auto locks = take_chat_coordination(fs::path(folder), wait);
  if (!locks) return std::unexpected(locks.error());
  constexpr std::string_view ready = "ready\n";
  if (::write(1, ready.data(), ready.size()) != static_cast<ssize_t>(ready.size())) {
    return code("UPDATE_WORKER_FAILED");
  }
  while (platform::process_start_time(pid) == start_time) std::this_thread::sleep_for(wait.poll);
  return {};
}

}  // namespace tavrin::updater
