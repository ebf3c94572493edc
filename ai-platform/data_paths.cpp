/*
 * Looks after data folders and the files in them: creates folders with exact modes, guards a data
 * folder with a lock file, and writes, moves and swaps entries so that they last through a crash.
 * An atomic write fills a temporary file beside the target, flushes it, renames it over the target
 * and then flushes the folder. Moves and swaps flush the content first and the folders last.
 * Failures travel as error codes taken from errno. The system data folder is a process-wide
 * setting behind a mutex.
 */
#include "ai-platform/data_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ai-core/text.hpp"
#include "ai-core/unicode.hpp"
#include "ai-platform/atomic_write_temporaries.hpp"
#include "ai-platform/file_text.hpp"

namespace tavrin::platform {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it has to run before any other call that could change it.
std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

std::unexpected<std::error_code> error_of(std::errc code) {
  return std::unexpected(std::make_error_code(code));
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// A folder's "" means the working directory, as it does for a relative file name.
fs::path folder_or_current(const fs::path& folder) { return folder.empty() ? fs::path(".") : folder; }

// mkdir -p: `leaf_mode` for the folder itself, `ancestor_mode` for the parents
// it has to create. Modes are set exactly, whatever the umask; folders that
// already exist keep theirs.
std::expected<void, std::error_code> create_folder_chain(const fs::path& folder, mode_t leaf_mode,
                                                         mode_t ancestor_mode) {
  // "a/b/" and "a/b/." name the folder "a/b", which must get the leaf's mode.
  fs::path leaf = folder;
  while (leaf.has_relative_path() && (leaf.filename().empty() || leaf.filename() == ".")) leaf = leaf.parent_path();
  // Collected from the leaf upwards and created in reverse. With only "/a" present, "/a/b/c" gives
  // {"/a/b/c", "/a/b"}, and "/a/b" is made first.
  std::vector<fs::path> missing;
  // A relative path ends the walk when its parent becomes empty, and the working directory is
  // taken as present. stat follows links, so a link to a folder counts as a folder.
  for (fs::path current = leaf; !current.empty(); current = current.parent_path()) {
    struct stat info {};
    if (::stat(current.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return error_of(std::errc::not_a_directory);
      break;
    }
    if (errno != ENOENT) return last_error();
    missing.push_back(current);
    // The root is its own parent; without this test the loop would not end there.
    if (current == current.parent_path()) break;
  }
  // missing.front() is the folder itself, missing.back() its outermost new parent.
  for (std::size_t i = missing.size(); i-- > 0;) {
    const fs::path& current = missing[i];
    const mode_t mode = i == 0 ? leaf_mode : ancestor_mode;
    if (::mkdir(current.c_str(), mode) != 0) {
      if (errno != EEXIST) return last_error();
      struct stat info {};
      if (::stat(current.c_str(), &info) != 0) return last_error();
      if (!S_ISDIR(info.st_mode)) return error_of(std::errc::not_a_directory);
      continue;  // made by someone else meanwhile: theirs
    }
    // mkdir lets the umask take bits away: 0755 under a umask of 077 would come out as 0700.
    if (::chmod(current.c_str(), mode) != 0) return last_error();
  }
  return {};
}

// A new, renamed or removed name is sure to survive a crash only once the folder that lists it is
// flushed.
std::expected<void, std::error_code> sync_folder_at(const fs::path& folder) {
  const int fd = ::open(folder_or_current(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  const int result = ::fsync(fd);
  // Saved because close may overwrite errno.
  const int saved = errno;
  ::close(fd);
  // Some file systems cannot flush a folder at all; there is nothing more to do there.
  if (result != 0 && saved != EINVAL) return std::unexpected(std::error_code(saved, std::generic_category()));
  return {};
}

// These three constants shape the names that temporary_name makes and is_atomic_write_temporary
// recognises. After a change, temporaries left under the old pattern would no longer be cleaned
// up.
constexpr std::string_view temporary_prefix = ".tmp";
constexpr std::size_t temporary_suffix_length = 6;
constexpr std::string_view temporary_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string temporary_name() {
  static constexpr std::string_view alphabet = temporary_alphabet;
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string name(temporary_prefix);
  for (std::size_t i = 0; i < temporary_suffix_length; ++i) name.push_back(alphabet[pick(generator)]);
  return name;
}

// The descriptor is not closed by this type: fill_temporary_file closes it, and
// write_file_atomically unlinks the path on failure.
struct TemporaryFile {
  fs::path path;
  int fd = -1;
};

std::expected<TemporaryFile, std::error_code> create_temporary_file(const fs::path& folder) {
  constexpr int attempts = 65536;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    fs::path candidate = folder / temporary_name();
    // O_EXCL makes the call fail on a name that exists, even as a link, so two writers cannot
    // share a temporary. A taken name only leads to another draw.
    const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TemporaryFile{std::move(candidate), fd};
    if (errno != EEXIST) return last_error();
  }
  return error_of(std::errc::file_exists);
}

// Fills, flushes and closes the temporary file; the file descriptor is closed
// on every path. Pieces are gathered into writes of a useful size.
std::expected<void, std::error_code> fill_temporary_file(int fd, const FileFill& fill) {
  // The steps run in a lambda so that each early return comes back to one place that closes the
  // descriptor.
  auto result = [&]() -> std::expected<void, std::error_code> {
    // The umask must not loosen or tighten a state file's mode.
    if (::fchmod(fd, 0600) != 0) return last_error();
    constexpr std::size_t gathered = 1 << 18;
    std::string buffer;
    // Starts as success and keeps the first failure; after that, flush drops what is gathered
    // instead of writing it.
    std::expected<void, std::error_code> written;
    const auto flush = [&] {
      if (written) written = write_all(fd, buffer);
      buffer.clear();
      return written.has_value();
    };
    // A piece of 256 KiB or more is written directly, after the buffer so that the order holds.
    // Smaller ones gather: 200 KiB waiting plus 100 KiB passes the limit and is flushed.
    fill([&](std::string_view piece) {
      if (piece.size() >= gathered) return flush() && (written = write_all(fd, piece)).has_value();
      buffer += piece;
      return buffer.size() < gathered || flush();
    });
    // Writes the remainder and also reports a failure from an earlier piece, which `fill` may have
    // ignored.
    if (!flush()) return written;
    // Has to come before the rename, or a crash could leave the target's name on content that
    // never reached the disk.
    if (::fsync(fd) != 0) return last_error();
    return {};
  }();
  if (!result) {
    ::close(fd);
    return result;
  }
  // Linux releases the descriptor even when close reports EINTR, so a second close could hit a
  // descriptor opened since by another thread.
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

// The rename is retried only while the target is busy, 25 ms apart, 41
// attempts in all.
std::expected<void, std::error_code> rename_over(const fs::path& from, const fs::path& to) {
  // Forty pauses of 25 ms hold the calling thread for about one second at most.
  constexpr int retries = 40;
  for (int attempt = 0;; ++attempt) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    if (errno != EBUSY || attempt == retries) return last_error();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// Turns away targets such as "folder/", whose last component is empty and names no file.
bool is_plain_name(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

// Case folded code point by code point; bytes that are not UTF-8 compare as they are.
std::string fold_case(std::string_view part) { return unicode_lower(part).value_or(std::string(part)); }

// The parts are views into `text`, which must outlive them. "/a//b/./c" gives "/", "a", "b", "c",
// while "./a" keeps its "."; ".." is not resolved.
std::vector<std::string_view> path_components(const std::string& text) {
  std::vector<std::string_view> parts;
  std::string_view rest = text;
  const bool absolute = !rest.empty() && rest.front() == '/';
  if (absolute) parts.emplace_back("/");
  bool first = true;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) continue;
    // Only a leading "." of a relative path is a component of its own.
    if (part == "." && !(first && !absolute)) {
      first = false;
      continue;
    }
    parts.push_back(part);
    first = false;
  }
  return parts;
}

}  // namespace

namespace {

std::mutex system_data_mutex;
// Hands out a reference to the shared value, so callers hold system_data_mutex for as long as they
// use it.
fs::path& system_data_slot() {
  static fs::path folder = "/var/lib";
  return folder;
}

}  // namespace

// Returns a copy, made while the lock is held, so a later set_system_data_folder cannot change it
// under the caller.
fs::path system_data_folder() {
  const std::lock_guard held(system_data_mutex);
  return system_data_slot();
}

void set_system_data_folder(fs::path folder) {
  const std::lock_guard held(system_data_mutex);
  system_data_slot() = std::move(folder);
}

fs::path default_data_root() { return system_data_folder() / "Tavrin" / "AI-Server"; }

std::expected<fs::path, std::error_code> current_executable() {
  std::error_code error;
  fs::path executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error);
  // For a removed program the kernel adds " (deleted)" to the link's text; the stat turns such a
  // path into an error instead of returning it.
  struct stat info {};
  if (::stat(executable.c_str(), &info) != 0) return last_error();
  return executable;
}

// The source is left with -1, so the descriptor, and the lock with it, is closed by one owner
// only.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // Closing the old descriptor gives up the lock this object held until now.
    close_quietly(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Closing the descriptor releases the flock. The file stays in the folder, and its presence alone
// says nothing about a running instance.
InstanceLock::~InstanceLock() { close_quietly(fd_); }

// New parents get 0755 so that other accounts can pass through them; the data folder itself is
// closed to all but its owner.
std::expected<void, std::error_code> create_data_directory(const fs::path& folder) {
  return create_folder_chain(folder, 0700, 0755);
}

std::expected<InstanceLock, std::error_code> lock_instance(const fs::path& data_directory) {
  if (auto created = create_data_directory(data_directory); !created) return std::unexpected(created.error());
  const fs::path file = folder_or_current(data_directory) / "instance.lock";
  // O_EXCL tells a new file from an existing one, so that only a new file has its mode set.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);  // only the mode; the lock works whatever it is
  } else if (errno == EEXIST) {
    fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) return last_error();
  // Takes ownership before the lock is tried, so that a failed attempt closes the descriptor on
  // return.
  InstanceLock lock(fd);
  // LOCK_NB makes a folder in use by another instance fail at once with EWOULDBLOCK; only an
  // interrupted call is repeated.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return last_error();
  }
  return lock;
}

// Reads the kernel's lock table instead of trying the lock, which could make an instance starting
// at that moment fail. No lock file means no holder.
std::expected<bool, std::error_code> instance_lock_held(const fs::path& data_directory) {
  struct stat info {};
  if (::stat((folder_or_current(data_directory) / "instance.lock").c_str(), &info) != 0)
    return errno == ENOENT ? std::expected<bool, std::error_code>(false) : last_error();
  const auto table = read_file_text("/proc/locks");
  if (!table) return error_of(std::errc::io_error);
  // "1: FLOCK  ADVISORY  WRITE 4242 08:02:131074 0 EOF": the inode closes the
  // fourth word from the end. Its device is left aside: a stat of a btrfs
  // subvolume names another than the table does.
  const std::string inode = ":" + std::to_string(info.st_ino);
  for (std::string_view line : split(*table, '\n')) {
    std::vector<std::string_view> words;
    for (std::string_view word : split(line, ' '))
      if (!word.empty()) words.push_back(word);
    // FLOCK is searched for and the inode counted from the end because the entry of a waiting
    // request has an extra "->" word near its front.
    if (words.size() >= 4 && std::find(words.begin(), words.end(), "FLOCK") != words.end() &&
        words[words.size() - 3].ends_with(inode))
      return true;
  }
  return false;
}

// A write may take only part of the bytes: if 4 of 10 are accepted, the loop goes on with the
// other 6. After an error, the part already written stays in the file.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::error_code> write_file_atomically(const fs::path& target, std::string_view bytes) {
  // The result of `put` can be ignored here, since fill_temporary_file remembers a failed write
  // itself.
  return write_file_atomically(target, [bytes](const std::function<bool(std::string_view)>& put) { put(bytes); });
}

std::expected<void, std::error_code> write_file_atomically(const fs::path& target, const FileFill& fill) {
  // Tested first, so that a bad target leaves no new folders behind.
  if (!is_plain_name(target.filename())) return error_of(std::errc::invalid_argument);
  const fs::path folder = folder_or_current(target.parent_path());
  if (auto created = create_protected_directories(folder); !created) return created;
  // Made in the target's own folder because a rename cannot cross file systems.
  auto temporary = create_temporary_file(folder);
  if (!temporary) return std::unexpected(temporary.error());
  auto result = fill_temporary_file(temporary->fd, fill);
  if (result) result = rename_over(temporary->path, target);
  if (!result) {
    ::unlink(temporary->path.c_str());
    return result;
  }
  // By now the target has its new content, so an error from here means that it may not last
  // through a crash, not that the old file is still there.
  return sync_folder_at(folder);
}

bool is_atomic_write_temporary(std::string_view name) {
  // ".tmpA1b2C3" has the 4 + 6 characters and passes; ".tmp-1b2C3" fails on its dash.
  if (name.size() != temporary_prefix.size() + temporary_suffix_length || !name.starts_with(temporary_prefix))
    return false;
  return name.substr(temporary_prefix.size()).find_first_not_of(temporary_alphabet) == std::string_view::npos;
}

// A temporary still being written looks the same as one left behind, and removing it would make
// that writer's rename fail. Call this while nothing writes to the folder.
std::expected<std::size_t, std::error_code> remove_atomic_write_temporaries(const fs::path& folder) {
  DIR* listing = ::opendir(folder_or_current(folder).c_str());
  if (listing == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    return last_error();
  }
  // Belongs to `listing`, and closedir closes it. Working through it keeps the calls on the folder
  // that was listed, even if its path is renamed meanwhile.
  const int folder_fd = ::dirfd(listing);
  std::size_t removed = 0;
  std::error_code failure;
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_atomic_write_temporary(entry->d_name)) continue;
    struct stat info {};
    // Only plain files: a folder or a link of that name is not one of ours.
    if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    // One file that cannot be removed does not stop the others; the first error is kept and
    // returned in place of the count.
    if (::unlinkat(folder_fd, entry->d_name, 0) == 0)
      ++removed;
    else if (!failure)
      failure = std::error_code(errno, std::generic_category());
  }
  ::closedir(listing);
  if (failure) return std::unexpected(failure);
  if (removed > 0) {
    if (auto synced = sync_folder_at(folder); !synced) return std::unexpected(synced.error());
  }
  return removed;
}

namespace {

// A file's or folder's own content flushed, so that what is moved is already
// on disk; whether it is a folder.
std::expected<bool, std::error_code> sync_entry(const fs::path& path) {
  // lstat looks at a link itself. Links, FIFOs and devices are not opened, and count as not being
  // a folder.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return last_error();
  const bool folder = S_ISDIR(info.st_mode);
  if (folder || S_ISREG(info.st_mode)) {
    // The extra flags make the open fail if a link, or something else in place of a folder, has
    // taken the name since the lstat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0));
    if (fd < 0) return last_error();
    const int result = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    if (result != 0 && saved != EINVAL) return std::unexpected(std::error_code(saved, std::generic_category()));
  }
  return folder;
}

}  // namespace

std::expected<void, std::error_code> move_file_durably(const fs::path& from, const fs::path& to) {
  const auto synced_entry = sync_entry(from);
  if (!synced_entry) return std::unexpected(synced_entry.error());
  const bool folder = *synced_entry;
  // An existing target gives EEXIST and both entries stay as they were.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system without the no-replace flag: a hard link cannot replace
    // either. Folders cannot be linked, so they get the original error.
    if ((errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) || folder) return last_error();
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    // If the old name cannot be removed, the new one is taken back, so that the file does not stay
    // under both.
    if (::unlink(from.c_str()) != 0) {
      const int saved = errno;
      ::unlink(to.c_str());
      return std::unexpected(std::error_code(saved, std::generic_category()));
    }
  }
  const fs::path from_folder = folder_or_current(from.parent_path());
  const fs::path to_folder = folder_or_current(to.parent_path());
  // The destination is flushed first: were the removal to reach the disk alone, a crash could
  // leave the file under neither name.
  if (auto synced = sync_folder_at(to_folder); !synced) return synced;
  // Compares the paths as text. Two spellings of one folder through a link only cost a second
  // flush.
  if (from_folder.lexically_normal() != to_folder.lexically_normal()) return sync_folder_at(from_folder);
  return {};
}

std::expected<void, std::error_code> exchange_durably(const fs::path& a, const fs::path& b) {
  for (const fs::path* entry : {&a, &b})
    if (auto synced = sync_entry(*entry); !synced) return std::unexpected(synced.error());
  // Swaps both names in one step, so neither is ever absent. Both entries must exist, and there is
  // no fallback for a file system that lacks the flag.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return last_error();
  const fs::path a_folder = folder_or_current(a.parent_path());
  const fs::path b_folder = folder_or_current(b.parent_path());
  if (auto synced = sync_folder_at(a_folder); !synced) return synced;
  if (a_folder.lexically_normal() != b_folder.lexically_normal()) return sync_folder_at(b_folder);
  return {};
}

// Unlike create_data_directory, closes the parents it creates to other accounts as well.
std::expected<void, std::error_code> create_protected_directories(const fs::path& folder) {
  return create_folder_chain(folder, 0700, 0700);
}

std::expected<void, std::error_code> restrict_path_acl(const fs::path& path) {
  // Only ever makes a new folder: an existing path fails with EEXIST and keeps its mode, and a
  // missing parent is an error.
  if (::mkdir(path.c_str(), 0700) != 0) return last_error();
  if (::chmod(path.c_str(), 0700) != 0) return last_error();
  return {};
}

std::expected<void, std::error_code> sync_folder(const fs::path& folder) { return sync_folder_at(folder); }

// Compares names without asking the file system, so links are not followed. "/Data//x" equals
// "/data/X/.", but "/a/../b" does not equal "/b".
bool paths_equal_ignore_case(const fs::path& a, const fs::path& b) {
  const std::vector<std::string_view> a_parts = path_components(a.native());
  const std::vector<std::string_view> b_parts = path_components(b.native());
  if (a_parts.size() != b_parts.size()) return false;
  for (std::size_t i = 0; i < a_parts.size(); ++i) {
    if (fold_case(a_parts[i]) != fold_case(b_parts[i])) return false;
  }
  return true;
}

}  // namespace tavrin::platform
