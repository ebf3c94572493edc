#pragma once
// The chat coordination of an installation folder: three empty lock files
// (`chat-entry.lock`, `chat-running.lock`, `chat-refused.lock`) in its lock
// folder, whole-file flocks on them that never wait, and the process
// identities both sides need. The updater and the chat program share nothing
// else; every request here answers at once.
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

// The updaters' own lock beside the chat's files: root's, mode 0600, so that
// no other account can open it, let alone hold it. Updaters exclude each
// other on it before they touch the chat's files.
inline constexpr std::string_view chat_updater_lock_name = "chat-updater.lock";

// The updater's handles. While it exists `entry` carries the exclusive lock
// (and `updater`, when the caller took it); dropping it releases every lock
// its handles carry.
struct ChatLocks {
  UniqueFd updater;
  UniqueFd entry;
  UniqueFd running;
  UniqueFd refused;
};

// Opens the three files of the lock folder and locks `chat-entry.lock` exclusively.
// Another holder (an updater, or a chat program starting or probing) is the
// error EWOULDBLOCK; nothing stays open on any failure. With `replace_entry`
// the entry lock is a new empty file, locked before it takes the name (0644,
// as the old one): a lock that another process holds on the old file then
// holds nothing back. A chat program's probe opens the name anew each time.
std::expected<ChatLocks, std::error_code> open_chat_lock_files(const std::filesystem::path& lock_folder,
                                                                bool replace_entry = false);

// The processes that hold a flock on the file open as `fd`, from /proc/locks
// (waiters left out), as this process's PID namespace sees them.
std::vector<std::uint32_t> lock_holders(const UniqueFd& fd);
// The holders that a /proc/locks text names for the file (device, inode).
std::vector<std::uint32_t> parse_lock_holders(std::string_view proc_locks, unsigned device_major,
                                              unsigned device_minor, std::uint64_t inode);

// What process `pid` is to the installed chat program: the program itself,
// another program, or one whose program file cannot be read (unknown).
enum class ChatMatch { other, chat, unknown };

enum class ChatState {
  closed,        // no chat program runs; `running` is now held exclusively
  running,       // a chat program holds `chat-running.lock`
  refused,       // its user declined to close (tested first)
  unidentified,  // a holder of a contended lock cannot be told apart from it
};

// Whether a chat program may hold the contended lock open as `fd`: a lock
// that only other programs hold counts as free.
using ChatHolderTest = std::function<ChatMatch(const UniqueFd&)>;

// Never leaves a lock on `chat-refused.lock`. Where `chat_holds` says that
// no chat program holds a contended lock, the refusal counts as absent and
// the running lock as free (then not held by `locks`).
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

// A process is the chat program when its program file, read through
// /proc/<pid>/exe (which reaches it from any mount namespace), is the
// installed file; or, once that file is removed (a chat program still
// running from before an upgrade), when it ran from the installed path in
// this process's own mount namespace or in that of PID 1 (the system's, where
// a service's sandbox has one of its own). A process whose program cannot be read
// is unknown when the kernel names it like the chat program, else other.
ChatMatch match_chat_process(std::uint32_t pid, const ChatProgramFile& program);

// The image a process runs, as /proc/<pid>/exe names it; empty when unreadable.
std::string process_image(std::uint32_t pid);
// The kernel's name of a process (at most 15 bytes); empty when not running.
std::string process_kernel_name(std::uint32_t pid);

// Why find_chat_processes has no list: a process named like the chat program
// whose program cannot be read (`identity_unavailable`, that process), or an
// I/O error.
struct ChatSearchError {
  bool identity_unavailable = false;
  std::error_code io;
  std::uint32_t pid = 0;
};

// Ids of the running processes that are the chat program at `executable`.
std::expected<std::vector<std::uint32_t>, ChatSearchError> find_chat_processes(
    const std::filesystem::path& executable);

}  // namespace tavrin::platform
