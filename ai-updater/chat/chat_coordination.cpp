#include "ai-updater/chat/chat_coordination.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

CodeResult<void> wait_for_close(platform::ChatLocks& locks, Clock::time_point deadline, const CoordinationWait& wait) {
  for (;;) {
    const auto state = platform::probe_chat_state(locks);
    if (!state) return code("UPDATE_CHAT_COORDINATION_UNAVAILABLE");
    if (*state == platform::ChatState::refused) return code("UPDATE_CHAT_REFUSED");
    if (*state == platform::ChatState::closed) return {};
    if (Clock::now() >= deadline) return code("UPDATE_CHAT_CLOSE_TIMEOUT");
    std::this_thread::sleep_for(wait.poll);
  }
}

CodeResult<void> wait_for_processes(const fs::path& executable, Clock::time_point deadline,
                                    const CoordinationWait& wait) {
  struct stat info {};
  if (::stat(executable.c_str(), &info) != 0) return {};
  for (;;) {
    const auto found = platform::find_chat_processes(executable);
    if (!found) return code("UPDATE_CHAT_IDENTITY_UNAVAILABLE");
    if (found->empty()) return {};
    if (Clock::now() >= deadline) return code("UPDATE_CHAT_STILL_RUNNING");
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
  auto locks = platform::open_chat_lock_files(lock_folder);
  if (!locks) return code("UPDATE_CHAT_COORDINATION_BUSY");
  const auto deadline = Clock::now() + wait.limit;
  if (auto closed = wait_for_close(*locks, deadline, wait); !closed) return std::unexpected(closed.error());
  if (auto gone = wait_for_processes(folder / "tavrin-ai-chat", deadline, wait); !gone) {
    return std::unexpected(gone.error());
  }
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
  (void)wait_for_program(guard->pid);
  return code("UPDATE_CHAT_NOT_READY");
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
