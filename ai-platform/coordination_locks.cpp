#include "ai-platform/coordination_locks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>

#include "ai-platform/data_paths.hpp"
#include "ai-core/text.hpp"
#include "ai-platform/file_text.hpp"
#include "ai-platform/updater_storage.hpp"

namespace tavrin::platform {
namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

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

// The name between the first '(' and the last ')' of /proc/<pid>/stat; none
// for a process that has exited and waits only to be reaped.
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
  const auto flags = flags_text ? parse_whole_number(*flags_text) : std::nullopt;
  if (flags && (*flags & process_exiting_flag) != 0) return std::nullopt;
  return stat->substr(open + 1, close - open - 1);
}

std::vector<std::uint32_t> visible_process_ids() {
  std::vector<std::uint32_t> ids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return ids;
  while (const dirent* entry = ::readdir(proc)) {
    const auto id = parse_whole_number(entry->d_name);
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

std::expected<LockAttempt, std::error_code> try_record_lock(const UniqueFd& fd, LockMode mode) {
  struct flock range {};
  range.l_type = mode == LockMode::shared ? F_RDLCK : F_WRLCK;
  range.l_whence = SEEK_SET;  // offset 0, length 0: the whole file, however it grows
  while (::fcntl(fd.get(), F_OFD_SETLK, &range) != 0) {
    if (errno == EAGAIN || errno == EACCES) return LockAttempt::contended;
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
  return LockAttempt::acquired;
}

std::expected<void, std::error_code> record_unlock(const UniqueFd& fd) {
  struct flock range {};
  range.l_type = F_UNLCK;
  range.l_whence = SEEK_SET;
  while (::fcntl(fd.get(), F_OFD_SETLK, &range) != 0) {
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
  return {};
}

std::expected<bool, std::error_code> record_lock_met(const UniqueFd& fd, LockMode mode) {
  struct flock range {};
  range.l_type = mode == LockMode::shared ? F_RDLCK : F_WRLCK;
  range.l_whence = SEEK_SET;
  if (::fcntl(fd.get(), F_OFD_GETLK, &range) != 0) return std::unexpected(errno_code(errno));
  return range.l_type != F_UNLCK;
}

namespace {

// A new empty entry lock beside the old one, locked both ways, then renamed over it.
std::expected<UniqueFd, std::error_code> fresh_entry_lock(const fs::path& lock_folder) {
  const fs::path temporary = lock_folder / ("." + std::string(chat_entry_lock_name) + "." + std::to_string(::getpid()));
  ::unlink(temporary.c_str());
  UniqueFd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return std::unexpected(errno_code(errno));
  const auto fail = [&](int error) {
    ::unlink(temporary.c_str());
    return std::unexpected(errno_code(error != 0 ? error : EWOULDBLOCK));
  };
  // The mode the umask may have narrowed: chat programs of every account open it.
  if (::fchmod(fd.get(), 0644) != 0) return fail(errno);
  const auto written = try_record_lock(fd, LockMode::exclusive);
  if (!written || *written != LockAttempt::acquired) return fail(written ? 0 : written.error().value());
  const auto flocked = try_lock(fd, LockMode::exclusive);
  if (!flocked || *flocked != LockAttempt::acquired) return fail(flocked ? 0 : flocked.error().value());
  if (::rename(temporary.c_str(), (lock_folder / chat_entry_lock_name).c_str()) != 0) return fail(errno);
  return fd;
}

// "fe:00:733", as the kernel names a locked file in its lock lines.
std::string lock_line_file(const UniqueFd& fd) {
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return {};
  char text[48];
  std::snprintf(text, sizeof text, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  return text;
}

// The words of a line, split at spaces and tabs.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < line.size();) {
    const auto begin = line.find_first_not_of(" \t", i);
    if (begin == std::string_view::npos) break;
    const auto stop = line.find_first_of(" \t", begin);
    words.push_back(line.substr(begin, stop == std::string_view::npos ? std::string_view::npos : stop - begin));
    i = stop == std::string_view::npos ? line.size() : stop;
  }
  return words;
}

// Whether one of the lock lines of a fdinfo text holds a lock on `file`.
bool fdinfo_locks(std::string_view fdinfo, std::string_view file) {
  for (const std::string_view line : split(fdinfo, '\n')) {
    // "lock:\t1: FLOCK  ADVISORY  WRITE 2597 fe:00:1095 0 EOF"; one that waits has "->".
    const std::vector<std::string_view> words = words_of(line);
    if (words.size() < 7 || words[0] != "lock:" || words[2] == "->") continue;
    if (file.empty() || words[6] == file) return true;
  }
  return false;
}

}  // namespace

bool fdinfo_holds_lock(std::string_view fdinfo) { return fdinfo_locks(fdinfo, {}); }

std::expected<ChatLocks, std::error_code> open_chat_lock_files(const fs::path& lock_folder) {
  ChatLocks locks;
  auto entry = fresh_entry_lock(lock_folder);
  if (!entry) return std::unexpected(entry.error());
  locks.entry = std::move(*entry);
  auto running = open_lock_file(lock_folder / chat_running_lock_name);
  if (!running) return std::unexpected(running.error());
  locks.running = std::move(*running);
  auto refused = open_lock_file(lock_folder / chat_refused_lock_name);
  if (!refused) return std::unexpected(refused.error());
  locks.refused = std::move(*refused);
  return locks;
}

std::expected<bool, std::error_code> held_by_another(const UniqueFd& fd) {
  // A chat program of the release before holds flocks; one of this release, record locks.
  const auto flocked = try_lock(fd, LockMode::exclusive);
  if (!flocked) return std::unexpected(flocked.error());
  if (*flocked == LockAttempt::contended) return true;
  if (auto released = unlock(fd); !released) return std::unexpected(released.error());
  return record_lock_met(fd, LockMode::exclusive);
}

std::expected<ChatState, std::error_code> probe_chat_state(ChatLocks& locks, const ChatHolderTest& chat_holds) {
  const auto by_chat = [&](const UniqueFd& fd) -> std::expected<bool, std::error_code> {
    const auto held = held_by_another(fd);
    if (!held || !*held) return held;
    return !chat_holds || chat_holds(fd);
  };
  const auto refusing = by_chat(locks.refused);
  if (!refusing) return std::unexpected(refusing.error());
  if (*refusing) return ChatState::refused;
  const auto running = by_chat(locks.running);
  if (!running) return std::unexpected(running.error());
  return *running ? ChatState::running : ChatState::closed;
}

std::vector<std::uint32_t> lock_holders(const UniqueFd& fd) {
  const std::string file = lock_line_file(fd);
  std::vector<std::uint32_t> holders;
  if (file.empty()) return holders;
  for (const std::uint32_t pid : visible_process_ids()) {
    // The kernel's own lines name the file: nothing here reaches into
    // another file system, which its owner might keep from answering.
    const std::string folder = "/proc/" + std::to_string(pid) + "/fdinfo";
    DIR* descriptors = ::opendir(folder.c_str());
    if (descriptors == nullptr) continue;
    bool holds = false;
    while (const dirent* entry = ::readdir(descriptors)) {
      if (entry->d_name[0] == '.') continue;
      const auto text = read_file_text(folder + "/" + entry->d_name);
      if (text && fdinfo_locks(*text, file)) {
        holds = true;
        break;
      }
    }
    ::closedir(descriptors);
    if (holds) holders.push_back(pid);
  }
  return holders;
}

std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view stat) {
  const auto value = stat_field(stat, 22);
  return value ? parse_whole_number(*value) : std::nullopt;
}

std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat) {
  for (const std::string_view line : split(proc_stat, '\n'))
    if (line.starts_with("btime ")) return parse_whole_number(line.substr(6));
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
// False when its namespace cannot be read.
bool in_own_mount_namespace(std::uint32_t pid) {
  struct stat own {};
  struct stat system {};
  struct stat theirs {};
  if (::stat("/proc/self/ns/mnt", &own) != 0 ||
      ::stat(("/proc/" + std::to_string(pid) + "/ns/mnt").c_str(), &theirs) != 0)
    return false;
  const auto same = [&](const struct stat& a) { return a.st_dev == theirs.st_dev && a.st_ino == theirs.st_ino; };
  return same(own) || (::stat("/proc/1/ns/mnt", &system) == 0 && same(system));
}

// A process whose program file was removed: the chat program of before an
// upgrade when it ran from the installed path, as this mount namespace (or
// the system's) names it. The same path in another namespace is another file.
bool ran_from_installed_path(std::uint32_t pid, const ChatProgramFile& program) {
  std::string image = process_image(pid);
  if (!image.ends_with(deleted_suffix)) return false;
  image.resize(image.size() - deleted_suffix.size());
  return fs::path(image) == program.path && in_own_mount_namespace(pid);
}

}  // namespace

std::optional<MappedProgram> mapped_program(std::uint32_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  const std::string path = process_image(pid);
  if (path.empty()) return std::nullopt;
  // The kernel writes a line end in a mapping's path as "\012".
  std::string image = path;
  for (std::size_t at = image.find('\n'); at != std::string::npos; at = image.find('\n', at + 4)) image.replace(at, 1, "\\012");
  const auto maps = read_file_text(folder + "/maps");
  if (!maps) return std::nullopt;
  // "55ba08a7b000-55ba08a7d000 r--p 00000000 fe:00 247498      /usr/bin/head"
  for (const std::string_view line : split(*maps, '\n')) {
    const std::vector<std::string_view> words = words_of(line);
    if (words.size() < 6) continue;
    const std::size_t path_at = line.find_first_not_of(' ', static_cast<std::size_t>(words[4].data() + words[4].size() - line.data()));
    if (path_at == std::string_view::npos || line.substr(path_at) != image) continue;
    const std::string_view device = words[3];
    const std::size_t colon = device.find(':');
    unsigned major_number = 0;
    unsigned minor_number = 0;
    std::uint64_t inode = 0;
    if (colon == std::string_view::npos ||
        std::from_chars(device.data(), device.data() + colon, major_number, 16).ec != std::errc{} ||
        std::from_chars(device.data() + colon + 1, device.data() + device.size(), minor_number, 16).ec != std::errc{} ||
        std::from_chars(words[4].data(), words[4].data() + words[4].size(), inode).ec != std::errc{})
      return std::nullopt;
    return MappedProgram{makedev(major_number, minor_number), inode, path};
  }
  return std::nullopt;
}

bool is_chat_process(std::uint32_t pid, const ChatProgramFile& program) {
  // The program's mapping as the kernel lists it: nothing here asks its
  // file system, which might never answer. A program this process cannot
  // read (another account's, a process gone since the listing) is not
  // shown to be the chat program.
  const auto mapped = mapped_program(pid);
  if (!mapped) return false;
  if (program.present && mapped->device == program.device && mapped->inode == program.inode) return true;
  return ran_from_installed_path(pid, program);
}

std::optional<std::uint32_t> process_user(std::uint32_t pid) {
  const auto status = read_file_text("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  // "Uid:\t1000\t1000\t1000\t1000": the real id first.
  const auto at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  const std::vector<std::string_view> words = words_of(std::string_view(*status).substr(at + 1, status->find('\n', at + 1) - at - 1));
  const auto id = words.size() >= 2 ? parse_whole_number(words[1]) : std::nullopt;
  if (!id || *id > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*id);
}

std::vector<std::uint32_t> lock_waiters(const UniqueFd& fd) {
  const std::string file = lock_line_file(fd);
  std::vector<std::uint32_t> waiters;
  const auto locks = read_file_text("/proc/locks");
  if (file.empty() || !locks) return waiters;
  // "1: -> FLOCK  ADVISORY  WRITE 2600 fe:00:1095 0 EOF": a request that
  // waits; a process of another PID namespace shows as 0 and is left out.
  for (const std::string_view line : split(*locks, '\n')) {
    const std::vector<std::string_view> words = words_of(line);
    if (words.size() < 7 || words[1] != "->" || words[6] != file) continue;
    const auto pid = parse_whole_number(words[5]);
    if (pid && *pid > 0 && *pid <= UINT32_MAX && std::find(waiters.begin(), waiters.end(), *pid) == waiters.end())
      waiters.push_back(static_cast<std::uint32_t>(*pid));
  }
  return waiters;
}

std::vector<std::uint32_t> chat_participants(const ChatLocks& locks, const ChatProgramFile& program) {
  std::vector<std::uint32_t> found;
  const auto own = static_cast<std::uint32_t>(::getpid());
  for (const UniqueFd* fd : {&locks.entry, &locks.running, &locks.refused}) {
    if (!*fd) continue;
    std::vector<std::uint32_t> taking = lock_holders(*fd);
    for (const std::uint32_t pid : lock_waiters(*fd)) taking.push_back(pid);
    for (const std::uint32_t pid : taking)
      if (pid != own && std::find(found.begin(), found.end(), pid) == found.end() && is_chat_process(pid, program))
        found.push_back(pid);
  }
  return found;
}

}  // namespace tavrin::platform
