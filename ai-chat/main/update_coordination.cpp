#include "ai-chat/main/update_coordination.hpp"

#include <cerrno>

#include "ai-platform/coordination_locks.hpp"

namespace tavrin::chat {
namespace fs = std::filesystem;
using platform::LockAttempt;
using platform::LockMode;

namespace {

std::error_code contention() { return std::make_error_code(std::errc::operation_would_block); }

bool marker_present(const fs::path& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() != fs::file_type::not_found;
}

// An update holds the entry: root's write lock on the file under the name
// now. The name is opened anew, since each update puts a new file there;
// `kept` serves while the name is gone.
std::expected<bool, std::error_code> update_holds_entry(const fs::path& name, const platform::UniqueFd& kept) {
  auto current = platform::open_lock_file(name);
  if (!current && current.error() != std::errc::no_such_file_or_directory) return std::unexpected(current.error());
  return platform::record_lock_met(current ? *current : kept, LockMode::shared);
}

class CoordinationErrors : public std::error_category {
 public:
  const char* name() const noexcept override { return "update coordination"; }
  std::string message(int) const override {
    return "an update of this installation is in progress; the chat program can start once it has ended";
  }
};

}  // namespace

std::error_code update_in_progress() {
  static const CoordinationErrors category;
  return {1, category};
}

bool is_lock_contention(std::error_code error) {
  return error == std::errc::operation_would_block || error == std::errc::resource_unavailable_try_again ||
         error == update_in_progress();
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
  // Running first, then the entry looked at: an update that begins between
  // the two finds this program running, one that began before is seen here.
  // Read locks: no other account's lock on either file keeps them out.
  auto running = platform::open_lock_file(locks / platform::chat_running_lock_name);
  if (!running) return std::unexpected(running.error());
  const auto locked = platform::try_record_lock(*running, LockMode::shared);
  if (!locked) return std::unexpected(locked.error());
  if (*locked == LockAttempt::contended) return std::unexpected(contention());
  auto entry = platform::open_lock_file(locks / platform::chat_entry_lock_name);
  if (!entry) return std::unexpected(entry.error());
  const auto updating = platform::record_lock_met(*entry, LockMode::shared);
  if (!updating) return std::unexpected(updating.error());
  if (*updating) return std::unexpected(update_in_progress());
  auto refused = platform::open_lock_file(locks / platform::chat_refused_lock_name);
  if (!refused) return std::unexpected(refused.error());
  coordination->entry_path = locks / platform::chat_entry_lock_name;
  coordination->entry = std::move(*entry);
  coordination->running = std::move(*running);
  coordination->refused = std::move(*refused);
  return coordination;
}

std::expected<UpdateProbe, std::error_code> probe_update_request(UpdateCoordination& coordination) {
  const auto updating = update_holds_entry(coordination.entry_path, coordination.entry);
  if (!updating) return std::unexpected(updating.error());
  if (*updating) return UpdateProbe::requested;
  if (coordination.refused_flag.exchange(false)) {
    if (auto released = platform::record_unlock(coordination.refused); !released) return std::unexpected(released.error());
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
  const auto locked = platform::try_record_lock(coordination.refused, LockMode::shared);
  if (!locked) return std::unexpected(locked.error());
  if (*locked == LockAttempt::contended) return std::unexpected(contention());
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
