#include "ai-chat/main/update_coordination.hpp"

#include <cerrno>

#include "ai-platform/coordination_locks.hpp"

namespace tavrin::chat {
namespace fs = std::filesystem;
using platform::LockAttempt;
using platform::LockMode;

namespace {

std::error_code contention() { return std::make_error_code(std::errc::operation_would_block); }

// A shared lock taken at once, or the reason it was not.
std::expected<void, std::error_code> lock_shared(const platform::UniqueFd& fd) {
  auto attempt = platform::try_lock(fd, LockMode::shared);
  if (!attempt) return std::unexpected(attempt.error());
  if (*attempt == LockAttempt::contended) return std::unexpected(contention());
  return {};
}

bool marker_present(const fs::path& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

}  // namespace

bool is_lock_contention(std::error_code error) {
  return error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again;
}

std::expected<UpdateCoordinationHandle, std::error_code> open_update_coordination(const fs::path& folder) {
  return open_update_coordination(folder, platform::chat_lock_folder(folder));
}

std::expected<UpdateCoordinationHandle, std::error_code> open_update_coordination(const fs::path& folder,
                                                                                  const fs::path& locks) {
  if (!marker_present(folder / "bundle.json") && !marker_present(locks / platform::chat_entry_lock_name)) return nullptr;
  // A lock folder under /run is made at boot (where tmpfiles run) and by every
  // update: without it no update has begun since the boot, and one that begins
  // finds this program among the running ones and waits for it to end.
  if (locks != folder && !marker_present(locks)) return nullptr;
  auto coordination = std::make_shared<UpdateCoordination>();
  auto entry = platform::open_lock_file(locks / platform::chat_entry_lock_name);
  if (!entry) return std::unexpected(entry.error());
  if (auto locked = lock_shared(*entry); !locked) return std::unexpected(locked.error());
  auto running = platform::open_lock_file(locks / platform::chat_running_lock_name);
  if (!running) return std::unexpected(running.error());
  if (auto locked = lock_shared(*running); !locked) return std::unexpected(locked.error());
  auto refused = platform::open_lock_file(locks / platform::chat_refused_lock_name);
  if (!refused) return std::unexpected(refused.error());
  if (auto released = platform::unlock(*entry); !released) return std::unexpected(released.error());
  coordination->entry_path = locks / platform::chat_entry_lock_name;
  coordination->entry = std::move(*entry);
  coordination->running = std::move(*running);
  coordination->refused = std::move(*refused);
  return coordination;
}

std::expected<UpdateProbe, std::error_code> probe_update_request(UpdateCoordination& coordination) {
  auto current = platform::open_lock_file(coordination.entry_path);
  const platform::UniqueFd& entry = current ? *current : coordination.entry;
  auto attempt = platform::try_lock(entry, LockMode::shared);
  if (!attempt) {
    if (is_lock_contention(attempt.error())) return UpdateProbe::requested;
    return std::unexpected(attempt.error());
  }
  if (*attempt == LockAttempt::contended) return UpdateProbe::requested;
  if (auto released = platform::unlock(entry); !released) return std::unexpected(released.error());
  if (coordination.refused_flag.exchange(false)) {
    if (auto released = platform::unlock(coordination.refused); !released) return std::unexpected(released.error());
  }
  return UpdateProbe::not_requested;
}

bool probe_update_requested(UpdateCoordination* coordination) {
  if (coordination == nullptr) return false;
  auto probe = probe_update_request(*coordination);
  return !probe || *probe == UpdateProbe::requested;
}

std::expected<void, std::error_code> refuse_update_request(UpdateCoordination& coordination) {
  auto probe = probe_update_request(coordination);
  if (!probe) return std::unexpected(probe.error());
  if (*probe == UpdateProbe::not_requested) return {};
  if (coordination.refused_flag.load()) return {};
  // The flag is set only once the lock is held: a failed attempt leaves
  // nothing claimed, so a later refusal tries again.
  if (auto locked = lock_shared(coordination.refused); !locked) return std::unexpected(locked.error());
  coordination.refused_flag.store(true);
  return {};
}

void watch_update_requests(UpdateCoordination& coordination, const UpdateWatcherHooks& hooks) {
  bool notified = false;
  while (hooks.wait()) {
    auto probe = probe_update_request(coordination);
    const bool free = probe && *probe == UpdateProbe::not_requested;
    if (free && notified) {
      hooks.update_finished();
      notified = false;
    } else if (!free && !notified && hooks.front_end_ready()) {
      hooks.update_requested();
      notified = true;
    }
  }
}

}  // namespace tavrin::chat
