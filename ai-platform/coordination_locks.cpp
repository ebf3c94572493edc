#include "ai-platform/coordination_locks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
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

namespace {

// A new empty entry lock beside the old one, locked, then renamed over it.
std::expected<UniqueFd, std::error_code> fresh_entry_lock(const fs::path& lock_folder) {
  const fs::path temporary = lock_folder / ("." + std::string(chat_entry_lock_name) + "." + std::to_string(::getpid()));
  ::unlink(temporary.c_str());
  UniqueFd fd(::open(temporary.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(errno_code(errno));
  const auto locked = try_lock(fd, LockMode::exclusive);
  if (::fchmod(fd.get(), 0644) != 0 || !locked || *locked != LockAttempt::acquired ||
      ::rename(temporary.c_str(), (lock_folder / chat_entry_lock_name).c_str()) != 0) {
    const std::error_code error = errno_code(errno != 0 ? errno : EWOULDBLOCK);
    ::unlink(temporary.c_str());
    return std::unexpected(error);
  }
  return fd;
}

}  // namespace

std::expected<ChatLocks, std::error_code> open_chat_lock_files(const fs::path& lock_folder, bool replace_entry) {
  ChatLocks locks;
  if (replace_entry) {
    auto entry = fresh_entry_lock(lock_folder);
    if (!entry) return std::unexpected(entry.error());
    locks.entry = std::move(*entry);
  } else {
    auto entry = open_lock_file(lock_folder / chat_entry_lock_name);
    if (!entry) return std::unexpected(entry.error());
    const auto locked = try_lock(*entry, LockMode::exclusive);
    if (!locked) return std::unexpected(locked.error());
    if (*locked == LockAttempt::contended) return std::unexpected(errno_code(EWOULDBLOCK));
    locks.entry = std::move(*entry);
  }
  auto running = open_lock_file(lock_folder / chat_running_lock_name);
  if (!running) return std::unexpected(running.error());
  locks.running = std::move(*running);
  auto refused = open_lock_file(lock_folder / chat_refused_lock_name);
  if (!refused) return std::unexpected(refused.error());
  locks.refused = std::move(*refused);
  return locks;
}

std::expected<ChatState, std::error_code> probe_chat_state(ChatLocks& locks, const ChatHolderTest& chat_holds) {
  const auto holder = [&](const UniqueFd& fd) { return chat_holds ? chat_holds(fd) : ChatMatch::chat; };
  const auto refusal = try_lock(locks.refused, LockMode::exclusive);
  if (!refusal) return ChatState::refused;
  if (*refusal == LockAttempt::contended) {
    const ChatMatch refusing = holder(locks.refused);
    if (refusing == ChatMatch::chat) return ChatState::refused;
    if (refusing == ChatMatch::unknown) return ChatState::unidentified;
  } else if (auto released = unlock(locks.refused); !released) {
    return std::unexpected(released.error());
  }
  const auto running = try_lock(locks.running, LockMode::exclusive);
  if (!running) return std::unexpected(running.error());
  if (*running == LockAttempt::acquired) return ChatState::closed;
  switch (holder(locks.running)) {
    case ChatMatch::chat: return ChatState::running;
    case ChatMatch::unknown: return ChatState::unidentified;
    case ChatMatch::other: break;
  }
  return ChatState::closed;
}

std::vector<std::uint32_t> parse_lock_holders(std::string_view proc_locks, unsigned device_major,
                                              unsigned device_minor, std::uint64_t inode) {
  char device[32];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", device_major, device_minor,
                static_cast<unsigned long long>(inode));
  std::vector<std::uint32_t> holders;
  std::size_t at = 0;
  while (at < proc_locks.size()) {
    auto end = proc_locks.find('\n', at);
    if (end == std::string_view::npos) end = proc_locks.size();
    const std::string_view line = proc_locks.substr(at, end - at);
    at = end + 1;
    // "1: FLOCK  ADVISORY  WRITE 2597 fe:00:1095 0 EOF"; a waiter's line has "->".
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < line.size();) {
      const auto begin = line.find_first_not_of(' ', i);
      if (begin == std::string_view::npos) break;
      const auto stop = line.find(' ', begin);
      words.push_back(line.substr(begin, stop == std::string_view::npos ? std::string_view::npos : stop - begin));
      i = stop == std::string_view::npos ? line.size() : stop;
    }
    if (words.size() < 6 || words[1] == "->" || words[1] != "FLOCK" || words[5] != device) continue;
    const auto pid = parse_number(words[4]);
    if (pid && *pid > 0 && *pid <= UINT32_MAX) holders.push_back(static_cast<std::uint32_t>(*pid));
  }
  return holders;
}

std::vector<std::uint32_t> lock_holders(const UniqueFd& fd) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return {};
  const auto text = read_file_text("/proc/locks");
  if (!text) return {};
  return parse_lock_holders(*text, major(info.st_dev), minor(info.st_dev), info.st_ino);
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

std::string process_image(std::uint32_t pid) {
  std::error_code error;
  std::string image = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
  return error ? std::string() : image;
}

std::string process_kernel_name(std::uint32_t pid) { return kernel_name_of(pid).value_or(""); }

std::expected<ChatProgramFile, std::error_code> chat_program_file(const fs::path& executable) {
  std::error_code error;
  const fs::path folder = fs::canonical(executable.parent_path(), error);
  if (error) return std::unexpected(error);
  ChatProgramFile program{folder / executable.filename()};
  struct stat info {};
  if (::stat(program.path.c_str(), &info) == 0) {
    program.present = true;
    program.device = info.st_dev;
    program.inode = info.st_ino;
  }
  return program;
}

namespace {

// Whether process `pid` sees the mounts this process sees, or those of PID
// 1: a service's sandbox is a mount namespace of its own, while the desktop's
// programs run in the system's. Only root changes the mounts of either.
// Nothing when its namespace cannot be read.
std::optional<bool> in_own_mount_namespace(std::uint32_t pid) {
  struct stat own {};
  struct stat system {};
  struct stat theirs {};
  if (::stat("/proc/self/ns/mnt", &own) != 0 ||
      ::stat(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), &theirs) != 0)
    return std::nullopt;
  const auto same = [&](const struct stat& a) { return a.st_dev == theirs.st_dev && a.st_ino == theirs.st_ino; };
  return same(own) || (::stat("/proc/1/ns/mnt", &system) == 0 && same(system));
}

// A process whose program file was removed: the chat program of before an
// upgrade when it ran from the installed path, as this mount namespace (or
// the system's) names it. The same path in another namespace is another file.
ChatMatch match_removed_image(std::uint32_t pid, const ChatProgramFile& program) {
  std::string image = process_image(pid);
  if (image.empty()) return fs::exists(fs::path("/proc") / std::to_string(pid)) ? ChatMatch::unknown : ChatMatch::other;
  if (!image.ends_with(deleted_suffix)) return ChatMatch::other;
  image.resize(image.size() - deleted_suffix.size());
  if (fs::path(image) != program.path) return ChatMatch::other;
  const auto own_namespace = in_own_mount_namespace(pid);
  if (!own_namespace) return ChatMatch::unknown;
  return *own_namespace ? ChatMatch::chat : ChatMatch::other;
}

}  // namespace

ChatMatch match_chat_process(std::uint32_t pid, const ChatProgramFile& program) {
  struct stat image {};
  if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &image) == 0) {
    if (program.present && image.st_dev == program.device && image.st_ino == program.inode) return ChatMatch::chat;
    // A file still linked somewhere is not the installed one, whatever its name.
    return image.st_nlink == 0 ? match_removed_image(pid, program) : ChatMatch::other;
  }
  // Gone since the listing: not a process any more.
  if (!fs::exists(fs::path("/proc") / std::to_string(pid))) return ChatMatch::other;
  const auto name = kernel_name_of(pid);
  return name && kernel_name_matches(*name, program.path.filename().string()) ? ChatMatch::unknown : ChatMatch::other;
}

std::expected<std::vector<std::uint32_t>, ChatSearchError> find_chat_processes(const fs::path& executable) {
  const auto program = chat_program_file(executable);
  if (!program) return std::unexpected(ChatSearchError{false, program.error()});
  std::vector<std::uint32_t> found;
  for (const std::uint32_t pid : visible_process_ids()) {
    const ChatMatch match = match_chat_process(pid, *program);
    if (match == ChatMatch::unknown) return std::unexpected(ChatSearchError{true, {}, pid});
    if (match == ChatMatch::chat) found.push_back(pid);
  }
  return found;
}

}  // namespace tavrin::platform
