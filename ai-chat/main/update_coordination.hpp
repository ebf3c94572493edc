#pragma once
// The chat side of update coordination: read locks, never waiting, on the
// lock files of the installation (platform::chat_lock_folder of the
// executable's folder) show the updater that the program runs and whether
// its user refused a pending update; root's write lock on chat-entry.lock is
// the request to close. No messages are exchanged, and no lock of another
// account's counts.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "ai-platform/process_launcher.hpp"

namespace tavrin::chat {

struct UpdateCoordination {
  // Probed anew at each probe: each update puts a new file in its place.
  std::filesystem::path entry_path;
  platform::UniqueFd entry;    // never locked; probed when the name is gone
  platform::UniqueFd running;  // read lock held for the life of the process
  platform::UniqueFd refused;  // read lock held while `refused` is set
  std::atomic<bool> refused_flag{false};
};

using UpdateCoordinationHandle = std::shared_ptr<UpdateCoordination>;

// Nothing when the folder holds no bundle.json and its lock folder no
// chat-entry.lock (a build folder), or when a lock folder of its own (the
// package's, under /run) is not there; an error when the files cannot be
// opened or locked, and update_in_progress() when an update holds the
// installation, which is how a start during an update fails.
std::expected<UpdateCoordinationHandle, std::error_code> open_update_coordination(
    const std::filesystem::path& installation_folder);
// The same with the lock folder given.
std::expected<UpdateCoordinationHandle, std::error_code> open_update_coordination(
    const std::filesystem::path& installation_folder, const std::filesystem::path& lock_folder);

enum class UpdateProbe { not_requested, requested };

// A free entry lock releases a refusal that is no longer needed.
std::expected<UpdateProbe, std::error_code> probe_update_request(UpdateCoordination& coordination);

// A probe that fails counts as a request.
bool probe_update_requested(UpdateCoordination* coordination);

std::expected<void, std::error_code> refuse_update_request(UpdateCoordination& coordination);

// What a start during an update fails with; its message says what it waits for.
std::error_code update_in_progress();

bool is_lock_contention(std::error_code error);

struct UpdateWatcherHooks {
  std::function<bool()> front_end_ready;
  std::function<void()> update_requested;  // emit chat:update-requested, present the window
  std::function<void()> update_finished;   // emit chat:update-finished
  // Waits one interval; false ends the watcher (tests only: the program's never ends).
  std::function<bool()> wait;
};

inline constexpr std::chrono::milliseconds update_probe_interval{500};

// The watcher thread's body.
void watch_update_requests(UpdateCoordination& coordination, const UpdateWatcherHooks& hooks);

}  // namespace tavrin::chat
