#include "ai-platform/coordination_locks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "ai-platform/data_paths.hpp"
#include "ai-platform/file_text.hpp"
#include "ai-platform/updater_storage.hpp"

namespace tavrin::platform {
namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The kernel keeps at most this many bytes of a process name.
constexpr std::size_t kernel_name_limit = 15;

bool kernel_name_matches(std::string_view kernel_name, std::string_view file_name) {
  if (kernel_name.size() == kernel_name_limit && file_name.size() > kernel_name_limit) {
    return equal_ignore_ascii_case(kernel_name, file_name.substr(0, kernel_name_limit));
  }
  return equal_ignore_ascii_case(kernel_name, file_name);
}

// The name between the first '(' and the last ')' of /proc/<pid>/stat; none
// for a process that has exited and waits only to be reaped.
// Field `number` (3 or more: those after the name) of a /proc/<pid>/stat text.
std::optional<std::string_view> stat_field(std::string_view stat, int number) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  int field = 2;
  while (!rest.empty()) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = rest.find_first_of(" \n");
    if (++field == number) return rest.substr(0, end);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

// The kernel's flag of a process on its way out.
constexpr std::uint64_t process_exiting_flag = 0x4;

std::optional<std::string> kernel_name_of(std::uint32_t pid) {
  const auto stat = read_file_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto open = stat->find('(');
  const auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  const std::string_view state = std::string_view(*stat).substr(close + 1);
  if (state.starts_with(" Z") || state.starts_with(" X")) return std::nullopt;
  // Exiting, its image already released: no longer a running program.
  const auto flags_text = stat_field(*stat, 9);
  const auto flags = flags_text ? parse_number(*flags_text) : std::nullopt;
  if (flags && (*flags & process_exiting_flag) != 0) return std::nullopt;
  return stat->substr(open + 1, close - open - 1);
}

std::vector<std::uint32_t> visible_process_ids() {
  std::vector<std::uint32_t> ids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return ids;
  while (const dirent* entry = ::readdir(proc)) {
    const auto id = parse_number(entry->d_name);
    if (id && *id > 0 && *id <= UINT32_MAX) ids.push_back(static_cast<std::uint32_t>(*id));
  }
  ::closedir(proc);
  return ids;
}

constexpr std::string_view deleted_suffix = " (deleted)";

}  // namespace

fs::path chat_lock_folder(const fs::path& installation) {
  if (same_file_path(installation, package_installation_folder)) return fs::path(package_lock_folder);
  return installation;
}

std::expected<UniqueFd, std::error_code> open_lock_file(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(errno_code(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno_code(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(errno_code(EINVAL));
  return fd;
}

std::expected<LockAttempt, std::error_code> try_lock(const UniqueFd& fd, LockMode mode) {
  const int operation = (mode == LockMode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  while (::flock(fd.get(), operation) != 0) {
    if (errno == EWOULDBLOCK) return LockAttempt::contended;
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
  return LockAttempt::acquired;
}

std::expected<void, std::error_code> unlock(const UniqueFd& fd) {
  while (::flock(fd.get(), LOCK_UN) != 0) {
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
  return {};
}

std::expected<ChatLocks, std::error_code> open_chat_lock_files(const fs::path& lock_folder) {
  ChatLocks locks;
  auto entry = open_lock_file(lock_folder / chat_entry_lock_name);
  if (!entry) return std::unexpected(entry.error());
  const auto locked = try_lock(*entry, LockMode::exclusive);
  if (!locked) return std::unexpected(locked.error());
  if (*locked == LockAttempt::contended) return std::unexpected(errno_code(EWOULDBLOCK));
  locks.entry = std::move(*entry);
  auto running = open_lock_file(lock_folder / chat_running_lock_name);
  if (!running) return std::unexpected(running.error());
  locks.running = std::move(*running);
  auto refused = open_lock_file(lock_folder / chat_refused_lock_name);
  if (!refused) return std::unexpected(refused.error());
  locks.refused = std::move(*refused);
  return locks;
}

std::expected<ChatState, std::error_code> probe_chat_state(ChatLocks& locks) {
  const auto refusal = try_lock(locks.refused, LockMode::exclusive);
  if (!refusal || *refusal == LockAttempt::contended) return ChatState::refused;
  if (auto released = unlock(locks.refused); !released) return std::unexpected(released.error());
  const auto running = try_lock(locks.running, LockMode::exclusive);
  if (!running) return std::unexpected(running.error());
  return *running == LockAttempt::acquired ? ChatState::closed : ChatState::running;
}

std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view stat) {
  const auto value = stat_field(stat, 22);
  return value ? parse_number(*value) : std::nullopt;
}

std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat) {
  std::size_t at = 0;
  while (at < proc_stat.size()) {
    auto end = proc_stat.find('\n', at);
    if (end == std::string_view::npos) end = proc_stat.size();
    const std::string_view line = proc_stat.substr(at, end - at);
    if (line.starts_with("btime ")) return parse_number(line.substr(6));
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const auto stat = read_file_text("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const auto ticks = parse_stat_start_ticks(*stat);
  const auto boot_text = read_file_text("/proc/stat");
  if (!ticks || !boot_text) return std::nullopt;
  const auto boot = parse_boot_time(*boot_text);
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks_per_second <= 0) return std::nullopt;
  return *boot + *ticks / static_cast<std::uint64_t>(ticks_per_second);
}

std::expected<std::vector<std::uint32_t>, ChatSearchError> find_chat_processes(const fs::path& executable) {
  std::error_code error;
  const fs::path wanted = fs::canonical(executable, error);
  if (error) return std::unexpected(ChatSearchError{false, error});
  const std::string file_name = wanted.filename().string();
  std::vector<std::uint32_t> found;
  for (const std::uint32_t pid : visible_process_ids()) {
    const fs::path link = "/proc/" + std::to_string(pid) + "/exe";
    std::error_code link_error;
    std::string image = fs::read_symlink(link, link_error).string();
    if (link_error) {
      // Gone since the listing: not a process any more.
      if (!fs::exists(fs::path("/proc") / std::to_string(pid))) continue;
      const auto name = kernel_name_of(pid);
      if (!name) continue;
      if (kernel_name_matches(*name, file_name)) return std::unexpected(ChatSearchError{true, {}});
      continue;
    }
    const bool deleted = image.ends_with(deleted_suffix);
    if (deleted) image.resize(image.size() - deleted_suffix.size());
    if (!equal_ignore_ascii_case(fs::path(image).filename().string(), file_name)) continue;
    // A replaced image no longer names a file that can be compared.
    if (deleted) return std::unexpected(ChatSearchError{true, {}});
    std::error_code resolve_error;
    const fs::path resolved = fs::canonical(image, resolve_error);
    if (resolve_error) return std::unexpected(ChatSearchError{true, {}});
    if (paths_equal_ignore_case(resolved, wanted) && paths_equal_ignore_case(wanted, resolved)) found.push_back(pid);
  }
  return found;
}

}  // namespace tavrin::platform
