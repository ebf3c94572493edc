#pragma once
// Where the server keeps its state, the one-instance lock on that folder, and
// the only ways its state files are written and moved.
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace tavrin::platform {

// The folder the system's own state folders lie below: /var/lib, whatever the
// environment holds (a Linux service's paths do not move with PROGRAMDATA).
// A test's own build of a program names another before it starts.
std::filesystem::path system_data_folder();
void set_system_data_folder(std::filesystem::path folder);

// "Tavrin/AI-Server" under the system data folder.
std::filesystem::path default_data_root();

// The running program's own file (/proc/self/exe); an error when it has been
// deleted or replaced since the start.
std::expected<std::filesystem::path, std::error_code> current_executable();

// An exclusive flock on `instance.lock`, held as long as this value lives.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) noexcept : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  int fd_ = -1;
};

// Creates the data directory (see create_data_directory), then takes the lock
// without waiting: another holder gives EWOULDBLOCK at once.
std::expected<InstanceLock, std::error_code> lock_instance(const std::filesystem::path& data_directory);

// Whether some process holds the instance lock of this data directory, as
// the kernel's lock table says: nothing is opened, let alone locked, so a
// server starting meanwhile is not disturbed. No lock file: false.
std::expected<bool, std::error_code> instance_lock_held(const std::filesystem::path& data_directory);

// Creates a data directory with its missing ancestors. The directory itself is
// 0700; new ancestors are 0755 because the service account has to pass
// through them to reach its data.
std::expected<void, std::error_code> create_data_directory(const std::filesystem::path& folder);

// Replaces `target` by `bytes` so that any reader, and the disk after a crash,
// sees either the old or the new content whole. The new file has mode 0600.
// The parent folder chain is created (0700) when missing. On failure the
// target is untouched and no temporary file remains; the one exception is a
// failing flush of the folder after the rename, which is reported although the
// new content is already in place.
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target,
                                                           std::string_view bytes);
// The same, for content made piece by piece: `fill` hands each piece to the
// function it is given, which answers false once a write has failed.
using FileFill = std::function<void(const std::function<bool(std::string_view)>&)>;
std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target, const FileFill& fill);

// Writes every byte, going on after short writes and interruptions.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// Renames a file or folder within one file system, never replacing an existing
// `to` (EEXIST) and never copying across file systems (EXDEV); returns once
// the entry and both folders are flushed to disk.
std::expected<void, std::error_code> move_file_durably(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);

// Two existing entries of one file system trade places in one step: a reader,
// and the disk after a crash, sees each name with either its old or its new
// entry, never none. Returns once both folders are flushed to disk.
std::expected<void, std::error_code> exchange_durably(const std::filesystem::path& a, const std::filesystem::path& b);

// mkdir -p where every folder it creates is 0700, whatever the umask.
std::expected<void, std::error_code> create_protected_directories(const std::filesystem::path& folder);

// Creates exactly this one folder with mode 0700: its parent must exist and an
// existing path is an error (EEXIST), left as it was.
std::expected<void, std::error_code> restrict_path_acl(const std::filesystem::path& path);

// True when both paths have the same components, each equal to its partner
// with letter case ignored. Repeated separators, inner "." parts and a
// trailing separator do not count as components.
bool paths_equal_ignore_case(const std::filesystem::path& a, const std::filesystem::path& b);

// Flushes a folder's entries to disk (file systems that cannot flush a folder
// count as done).
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder);

}  // namespace tavrin::platform
