#pragma once
// The chat coordination of an installation folder: three empty lock files
// (`chat-entry.lock`, `chat-running.lock`, `chat-refused.lock`) in its lock
// folder, whole-file locks on them that never wait, and the process
// identities both sides need. The updater and the chat program share nothing
// else; every request here answers at once. Only root's write lock on the
// entry tells of an update, and only the chat program's own processes hold
// one back, so that no other account disturbs either side.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "ai-platform/process_launcher.hpp"

namespace tavrin::platform {

inline constexpr std::string_view chat_entry_lock_name = "chat-entry.lock";
inline constexpr std::string_view chat_running_lock_name = "chat-running.lock";
inline constexpr std::string_view chat_refused_lock_name = "chat-refused.lock";

// The package's installation keeps its lock files in /run, which the system
// empties at each boot and which holds none of the package's files (a boot
// makes them anew through the package's tmpfiles.d entry); any other
// installation (a build folder, a test's) keeps them beside its programs.
inline constexpr std::string_view package_installation_folder = "/opt/tavrin-ai-server";
inline constexpr std::string_view package_lock_folder = "/run/tavrin-ai-server";

// Where both sides find the lock files of `installation`.
std::filesystem::path chat_lock_folder(const std::filesystem::path& installation);

enum class LockMode { shared, exclusive };

// A request that another holder blocks is contention, not an error.
enum class LockAttempt { acquired, contended };

// Opens an existing lock file read-only, never through a link at its last
// component, never creating it and never blocking on a FIFO; anything but a
// plain file is ELOOP (link) or EINVAL.
std::expected<UniqueFd, std::error_code> open_lock_file(const std::filesystem::path& file);

// flock without waiting; EWOULDBLOCK is `contended`, other failures errors.
// A shared lock held by the same descriptor is converted in place.
std::expected<LockAttempt, std::error_code> try_lock(const UniqueFd& fd, LockMode mode);
std::expected<void, std::error_code> unlock(const UniqueFd& fd);

// Record locks of an open file (fcntl's F_OFD_ kind) over the whole file.
// A write lock needs the file open for writing, which only its owner (root)
// may do; any account may take a read lock, and read locks never exclude
// each other. So a write lock on root's file is root's word, and no other
// account's lock keeps a read lock out. They are apart from flock's.
std::expected<LockAttempt, std::error_code> try_record_lock(const UniqueFd& fd, LockMode mode);
std::expected<void, std::error_code> record_unlock(const UniqueFd& fd);
// Whether a lock of `mode` would meet one of another open file.
std::expected<bool, std::error_code> record_lock_met(const UniqueFd& fd, LockMode mode);

// The updaters' own lock beside the chat's files: root's, mode 0600, so that
// no other account can open it, let alone hold it. Updaters exclude each
// other on it before they touch the chat's files.
inline constexpr std::string_view chat_updater_lock_name = "chat-updater.lock";

// The updater's handles. While it exists `entry` carries a write record lock
// and an exclusive flock (and `updater` its lock, when the caller took it);
// dropping it releases every lock its handles carry.
struct ChatLocks {
  UniqueFd updater;
  UniqueFd entry;
  UniqueFd running;
  UniqueFd refused;
};

// Puts a new empty `chat-entry.lock` (0644) in the lock folder, locked before
// it takes the name: a write record lock, which a chat program reads as an
// update in progress, and an exclusive flock, which keeps out a chat
// program of the release before. No lock that another process holds on the
// old file holds anything back. Opens the two other files read-only.
// Nothing stays open or locked on a failure.
std::expected<ChatLocks, std::error_code> open_chat_lock_files(const std::filesystem::path& lock_folder);

// Whether another open file holds a lock of either kind on the file open as `fd`.
std::expected<bool, std::error_code> held_by_another(const UniqueFd& fd);

// The processes of this PID namespace that hold a lock (of any kind) on the
// file open as `fd`: those with a descriptor on that device and inode whose
// fdinfo lists a lock of it. A lock held from outside the namespace shows none.
std::vector<std::uint32_t> lock_holders(const UniqueFd& fd);
// Whether a /proc/<pid>/fdinfo/<fd> text lists a lock that the descriptor holds (not one it waits for).
bool fdinfo_holds_lock(std::string_view fdinfo);

enum class ChatState {
  closed,   // no chat program holds `chat-running.lock`
  running,  // a chat program holds it
  refused,  // its user declined to close (tested first)
};

// Whether a chat program is among the holders of the locked file open as
// `fd`. Without one, every holder counts.
using ChatHolderTest = std::function<bool(const UniqueFd&)>;

// Takes no lock: a refusal or a running lock that only other programs hold
// counts as absent.
std::expected<ChatState, std::error_code> probe_chat_state(ChatLocks& locks, const ChatHolderTest& chat_holds = {});

// Seconds since the epoch at which process `pid` started, from
// /proc/<pid>/stat and the boot time of /proc/stat; nothing when the process
// is not visible. With the id it names one process instance.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// The start field of a /proc/<pid>/stat text, in clock ticks since boot, and
// `btime` of a /proc/stat text; nothing when malformed.
std::optional<std::uint64_t> parse_stat_start_ticks(std::string_view stat);
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat);

// The installed chat program: the path it is installed at (its folder
// resolved) and the file there now, by device and inode.
struct ChatProgramFile {
  std::filesystem::path path;
  bool present = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
// Nothing when the folder of `executable` cannot be resolved.
std::expected<ChatProgramFile, std::error_code> chat_program_file(const std::filesystem::path& executable);

// The program a process runs as the kernel lists its mapping in
// /proc/<pid>/maps: its device and inode, and its path as /proc/<pid>/exe
// names it. No call reaches the program's file system, which might never
// answer. Nothing when the process is not visible, or its mappings not
// readable by this one.
struct MappedProgram {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string path;
};
std::optional<MappedProgram> mapped_program(std::uint32_t pid);

// A process is the chat program only when that is shown: its mapped program
// is the installed file, by device and inode; or, once that file is removed
// (a chat program still running from before an upgrade), it ran from the
// installed path in this process's own mount namespace or in that of PID 1
// (the system's, where a service's sandbox has one of its own). A process
// whose program or mount namespace cannot be read is not the chat program,
// whatever its name.
bool is_chat_process(std::uint32_t pid, const ChatProgramFile& program);

// The image a process runs, as /proc/<pid>/exe names it; empty when unreadable.
std::string process_image(std::uint32_t pid);
// The kernel's name of a process (at most 15 bytes); empty when not running.
std::string process_kernel_name(std::uint32_t pid);
// The real user id of a process; nothing when it is not visible.
std::optional<std::uint32_t> process_user(std::uint32_t pid);

// The processes of this PID namespace whose request for a lock on the file
// open as `fd` waits, as /proc/locks lists them.
std::vector<std::uint32_t> lock_waiters(const UniqueFd& fd);

// The chat program's processes that take part in the coordination: those
// that hold a lock on one of its three files, or have asked for one. This
// process is none of them; a process whose program is the installed file
// and that never asked holds nothing back.
std::vector<std::uint32_t> chat_participants(const ChatLocks& locks, const ChatProgramFile& program);

}  // namespace tavrin::platform
