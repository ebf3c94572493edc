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

// Who holds a lock, as a line says it: "/usr/bin/flock (pid 812)", each
// holder once; what this updater's PID namespace does not show is named so.
std::string holders_text(const std::vector<std::uint32_t>& holders) {
  std::string text;
  for (const std::uint32_t pid : holders) {
    const std::string image = platform::process_image(pid);
    text += (text.empty() ? "" : ", ") + (image.empty() ? std::string("a process") : image) + " (pid " +
            std::to_string(pid) + ")";
  }
  return text.empty() ? "a process this updater cannot see" : text;
}

// The installed chat program's file, resolved; empty when there is none.
fs::path installed_chat(const fs::path& folder) {
  std::error_code error;
  fs::path resolved = fs::canonical(folder / "tavrin-ai-chat", error);
  return error ? fs::path() : resolved;
}

// A lock that no visible process holds may be the chat program's (in a PID
// namespace this updater does not see); one that only other programs hold
// is not.
bool held_by_chat(const std::vector<std::uint32_t>& holders, const fs::path& chat) {
  if (holders.empty()) return true;
  for (const std::uint32_t pid : holders) {
    if (!chat.empty() && platform::match_chat_process(pid, chat) != platform::ChatMatch::other) return true;
  }
  return false;
}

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
CodeResult<platform::ChatLocks> lock_entry(const fs::path& lock_folder, const fs::path& chat,
                                           Clock::time_point deadline, const CoordinationWait& wait) {
  for (;;) {
    auto locks = platform::open_chat_lock_files(lock_folder);
    if (locks) return std::move(*locks);
    if (locks.error() != std::errc::operation_would_block) return code("UPDATE_CHAT_COORDINATION_BUSY");
    auto entry = platform::open_lock_file(lock_folder / platform::chat_entry_lock_name);
    const std::vector<std::uint32_t> holders = entry ? platform::lock_holders(*entry) : std::vector<std::uint32_t>{};
    const bool by_root = std::any_of(holders.begin(), holders.end(), [&](std::uint32_t pid) {
      return owned_by_root(pid) && !held_by_chat({pid}, chat);
    });
    if (!by_root && !held_by_chat(holders, chat)) {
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
    std::this_thread::sleep_for(wait.poll);
  }
}

CodeResult<void> wait_for_close(platform::ChatLocks& locks, const fs::path& chat, Clock::time_point deadline,
                                const CoordinationWait& wait) {
  const auto chat_holds = [&](const platform::UniqueFd& fd) { return held_by_chat(platform::lock_holders(fd), chat); };
  for (;;) {
    const auto state = platform::probe_chat_state(locks, chat_holds);
    if (!state) return code("UPDATE_CHAT_COORDINATION_UNAVAILABLE");
    if (*state == platform::ChatState::refused) {
      log_line("The chat program's user declined to close it for the update (UPDATE_CHAT_REFUSED).");
      return code("UPDATE_CHAT_REFUSED");
    }
    if (*state == platform::ChatState::closed) return {};
    if (Clock::now() >= deadline) {
      log_line("The chat program did not close within " + duration_text(wait.limit) + " (UPDATE_CHAT_CLOSE_TIMEOUT).");
      return code("UPDATE_CHAT_CLOSE_TIMEOUT");
    }
    std::this_thread::sleep_for(wait.poll);
  }
}

CodeResult<void> wait_for_processes(const fs::path& executable, Clock::time_point deadline,
                                    const CoordinationWait& wait) {
  struct stat info {};
  if (::stat(executable.c_str(), &info) != 0) return {};
  for (;;) {
    const auto found = platform::find_chat_processes(executable);
    if (!found) {
      log_line("A process named like the chat program cannot be told apart from it "
               "(UPDATE_CHAT_IDENTITY_UNAVAILABLE).");
      return code("UPDATE_CHAT_IDENTITY_UNAVAILABLE");
    }
    if (found->empty()) return {};
    if (Clock::now() >= deadline) {
      log_line("The chat program closed, but " + holders_text(*found) + " still ran after " +
               duration_text(wait.limit) + " (UPDATE_CHAT_STILL_RUNNING).");
      return code("UPDATE_CHAT_STILL_RUNNING");
    }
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
  const fs::path chat = installed_chat(folder);
  const auto deadline = Clock::now() + wait.limit;
  auto locks = lock_entry(lock_folder, chat, deadline, wait);
  if (!locks) return std::unexpected(locks.error());
  locks->updater = std::move(*updaters);
  if (auto closed = wait_for_close(*locks, chat, deadline, wait); !closed) return std::unexpected(closed.error());
  if (auto gone = wait_for_processes(folder / "tavrin-ai-chat", deadline, wait); !gone) {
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
