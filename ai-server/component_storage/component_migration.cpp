/*
 * Moves component folders to a new storage root in steps that can be finished or undone after an
 * interruption. run_component_migration settles any leftover journal, plans the next layout, saves
 * a journal, then copies into a staging folder, verifies, publishes and switches the layout.
 * settle_journal ends a move either way: if the layout in memory carries the journal's id, the old
 * files go; otherwise the new copies do. Marker files holding that id show which folders belong to
 * the move. The layout in memory is shared and guarded by storage_lock.
 */
#include "ai-server/component_storage/component_migration.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>

#include "ai-core/safe_path.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/last_error.hpp"
#include "ai-platform/volumes.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/component_storage/move_inventory.hpp"
#include "ai-server/startup/path_containment.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

// Compares the text only, without touching the disk: /a/./b equals /a/b, but a link and its target
// differ, and so does a path with a trailing slash.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

namespace {

// 1 MiB, which is also the largest step between two progress reports within a file.
constexpr std::size_t copy_chunk = 1'048'576;

using platform::last_error;

// ENOTDIR means a parent in the path is not a folder, so nothing can exist below it.
bool is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

ApiError copy_integrity_failed() { return {"INTEGRITY_FAILED", 400}; }
ApiError corrupt_journal() { return {"COMPONENT_STORAGE_CORRUPT", 400}; }
ApiError unmanaged_files() { return {"COMPONENT_UNMANAGED_FILES", 409}; }

// Accepts both a null pointer and an empty observer. Callers report a disk step only after it has
// been flushed.
void step_done(const DurableStepObserver* observer, std::string_view step) {
  if (observer != nullptr && *observer) (*observer)(step);
}

// Owns one descriptor and cannot be copied, so it is closed once. The result of close is not
// looked at, which is why the writers below call fsync and check that first.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const char* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  // Finishes the digest, so call it once and add no data afterwards. The 32 bytes become 64 hex
  // characters, the length check_migration_journal asks for.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    return lower_hex(digest, length);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Syncing a file does not make its name durable; a created, linked or deleted entry needs its
// folder synced too.
Result<void> flush_folder(const fs::path& folder) {
  if (auto synced = platform::sync_folder(folder); !synced) return std::unexpected(map_migration_io_error(synced.error()));
  return {};
}

// Whether an entry of that name exists, not following a link.
Result<bool> entry_exists(const fs::path& path) {
  struct stat info {};
  // A dangling link counts as existing here, while is_present follows it and reports it missing.
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (is_missing(errno)) return false;
  return std::unexpected(map_migration_io_error(last_error()));
}

Result<void> remove_folder(const fs::path& folder, const DurableStepObserver* observer) {
  // rmdir refuses a folder that still holds something, so an unexpected file is never deleted
  // along with it.
  if (::rmdir(folder.c_str()) != 0) return std::unexpected(map_migration_io_error(last_error()));
  if (auto flushed = flush_folder(folder.parent_path()); !flushed) return flushed;
  step_done(observer, "folder-removed");
  return {};
}

Result<void> remove_file(const fs::path& file, std::string_view step, const DurableStepObserver* observer) {
  if (::unlink(file.c_str()) != 0) return std::unexpected(map_migration_io_error(last_error()));
  if (auto flushed = flush_folder(file.parent_path()); !flushed) return flushed;
  step_done(observer, step);
  return {};
}

// Removes a tree of plain folders; at the top, a marker may remain until
// every sub-folder is gone, and goes just before the folder itself.
Result<void> remove_folder_tree(const fs::path& folder, bool keeps_marker, const DurableStepObserver* observer) {
  // Repeated at each level of the recursion, so that deletion does not pass through a link.
  if (auto unlinked = require_unlinked_path(folder); !unlinked) return unlinked;
  auto names = list_folder(folder, storage_io_error);
  if (!names) return std::unexpected(names.error());
  bool marker = false;
  for (const auto& name : *names) {
    const fs::path child = folder / name;
    struct stat info {};
    if (::lstat(child.c_str(), &info) != 0) return std::unexpected(storage_io_error(last_error()));
    // Only the top call can accept a marker: the recursion passes false, so one in a sub-folder
    // counts as an unmanaged file.
    if (keeps_marker && name == owner_marker_name && S_ISREG(info.st_mode)) {
      marker = true;
      continue;
    }
    // Listed files were deleted before this call, so whatever is left besides folders is unknown
    // and stops the removal.
    if (!S_ISDIR(info.st_mode)) return std::unexpected(unmanaged_files());
    if (auto removed = remove_folder_tree(child, false, observer); !removed) return removed;
  }
  // Deleting the marker last keeps the owner provable while the sub-folders go. An interruption
  // after this leaves an empty folder, which remove_owned_copy and clear_staging accept without a
  // marker.
  if (marker)
    if (auto removed = remove_file(folder / owner_marker_name, "marker-deleted", observer); !removed) return removed;
  return remove_folder(folder, observer);
}

// The marker's whole content must equal the id. A missing marker and a different id give different
// errors, and remove_owned_copy relies on this to treat only the second as someone else's folder.
Result<void> check_migration_owner(const fs::path& folder, std::string_view id) {
  auto marker = resolve_path_under_root(folder, owner_marker_name);
  if (!marker) return std::unexpected(marker.error());
  auto bytes = read_state_bytes(marker->parent_path(), marker->filename().string());
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::unexpected(storage_unavailable_error());
  if (**bytes != id) return std::unexpected(ApiError{"COMPONENT_MIGRATION_OWNERSHIP", 400});
  return {};
}

Result<bool> marker_present(const fs::path& folder) { return is_present(folder / owner_marker_name); }

Result<bool> is_empty_folder(const fs::path& folder) {
  auto names = list_folder(folder, storage_io_error);
  if (!names) return std::unexpected(names.error());
  return names->empty();
}

// Resolving the path under the folder comes first, so that a listed name is not read elsewhere.
// Size and digest must both match the journal.
Result<void> check_file(const fs::path& folder, const journal::File& file) {
  auto located = resolve_path_under_root(folder, file.path);
  if (!located) return std::unexpected(located.error());
  auto measured = hash_file_sha256(*located);
  if (!measured) return std::unexpected(measured.error());
  if (measured->first != file.bytes || measured->second != file.sha256) return std::unexpected(copy_integrity_failed());
  return {};
}

enum class Owner { none, required, foreign_left_alone };

// Deletes the listed files, then the emptied tree; with an owner, only a
// folder carrying that owner's marker (or an empty one). Returns whether the
// folder was left alone because it is not this transaction's.
Result<bool> remove_owned_copy(const fs::path& folder, const std::vector<journal::File>& files,
                               const std::optional<std::string>& owner, bool verify, bool leave_foreign,
                               const DurableStepObserver* observer) {
  auto present = is_present(folder);
  if (!present) return std::unexpected(present.error());
  // Already gone counts as done, which lets an interrupted cleanup run again.
  if (!*present) return false;
  if (auto unlinked = require_unlinked_path(folder); !unlinked) return std::unexpected(unlinked.error());
  if (owner) {
    auto marked = marker_present(folder);
    if (!marked) return std::unexpected(marked.error());
    if (!*marked) {
      auto empty = is_empty_folder(folder);
      if (!empty) return std::unexpected(empty.error());
      // An empty folder without a marker is what an interruption leaves between creating the
      // folder and marking it, or between deleting the marker and the folder.
      if (*empty) {
        if (auto removed = remove_folder(folder, observer); !removed) return std::unexpected(removed.error());
        return false;
      }
      // If foreign folders may not be left alone, the owner check below turns the missing marker
      // into an error.
      if (leave_foreign) return true;
    }
    if (auto owned = check_migration_owner(folder, *owner); !owned) {
      if (leave_foreign && owned.error().code == "COMPONENT_MIGRATION_OWNERSHIP") return true;
      return std::unexpected(owned.error());
    }
  }
  // Checks the remaining files before the first deletion, so one changed file leaves the folder
  // whole. Files that are missing were perhaps deleted by an earlier, interrupted run and are
  // skipped.
  if (verify) {
    for (const auto& file : files) {
      auto exists = is_present(folder / file.path);
      if (!exists) return std::unexpected(exists.error());
      if (!*exists) continue;
      if (auto checked = check_file(folder, file); !checked) return std::unexpected(checked.error());
    }
  }
  for (const auto& file : files) {
    auto exists = entry_exists(folder / file.path);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) continue;
    auto located = resolve_path_under_root(folder, file.path);
    if (!located) return std::unexpected(located.error());
    if (auto removed = remove_file(*located, "file-deleted", observer); !removed) return std::unexpected(removed.error());
  }
  // With an owner the marker is still in the folder at this point and has to be tolerated until
  // the end.
  if (auto removed = remove_folder_tree(folder, owner.has_value(), observer); !removed)
    return std::unexpected(removed.error());
  return false;
}

// Accepts four spellings by length: 32 plain hex digits, 36 with hyphens, 38 with braces around
// that, and 45 with the 9 characters of urn:uuid: in front. The id becomes part of the staging
// folder's name, and none of these forms can hold a slash.
bool is_uuid_text(std::string_view id) {
  auto hex = [](std::string_view text) {
    for (char c : text)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
  };
  auto hyphenated = [&](std::string_view text) {
    if (text.size() != 36) return false;
    // Hyphens at 8, 13, 18 and 23 leave groups of 8, 4, 4, 4 and 12 digits.
    for (std::size_t at : {8u, 13u, 18u, 23u})
      if (text[at] != '-') return false;
    return hex(text.substr(0, 8)) && hex(text.substr(9, 4)) && hex(text.substr(14, 4)) && hex(text.substr(19, 4)) &&
           hex(text.substr(24, 12));
  };
  if (id.size() == 32) return hex(id);
  if (id.size() == 36) return hyphenated(id);
  if (id.size() == 38) return id.front() == '{' && id.back() == '}' && hyphenated(id.substr(1, 36));
  if (id.size() == 45) return id.starts_with("urn:uuid:") && hyphenated(id.substr(9));
  return false;
}

// A component's own location entry wins over the root of the previous layout.
fs::path old_root_of(const Journal& journal, const journal::Entry& entry) {
  const auto found = journal.previous.locations.find(entry.key);
  return found != journal.previous.locations.end() ? fs::path(found->second) : fs::path(journal.previous.root);
}

Result<void> write_owner_marker(const fs::path& folder, std::string_view id, const DurableStepObserver* observer) {
  // Whole or not at all: the content is flushed in an unnamed file that is
  // then linked under the marker's name, never replacing one.
  const int raw = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (raw < 0) return std::unexpected(storage_io_error(last_error()));
  Fd fd(raw);
  std::string_view rest = id;
  while (!rest.empty()) {
    // A write may take only part of the bytes; the loop goes on with the rest.
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(storage_io_error(last_error()));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The content must be on disk before the name appears, or a crash could leave a marker with
  // missing bytes.
  if (::fsync(fd.get()) != 0) return std::unexpected(storage_io_error(last_error()));
  // An unnamed file has no path to link from, so its /proc entry stands for it, and
  // AT_SYMLINK_FOLLOW makes linkat link the file behind that entry. If the marker's name is taken,
  // linkat fails.
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  const fs::path marker = folder / owner_marker_name;
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, marker.c_str(), AT_SYMLINK_FOLLOW) != 0)
    return std::unexpected(storage_io_error(last_error()));
  if (auto synced = platform::sync_folder(folder); !synced) return std::unexpected(storage_io_error(synced.error()));
  step_done(observer, "marker-written");
  return {};
}

Result<void> make_folder(const fs::path& folder, const DurableStepObserver* observer) {
  if (auto made = platform::restrict_path_acl(folder); !made) return std::unexpected(map_migration_io_error(made.error()));
  // Makes the new folder's own name durable before anything is put inside.
  if (auto flushed = flush_folder(folder.parent_path()); !flushed) return flushed;
  step_done(observer, "folder-created");
  return {};
}

// Every missing folder from `base` down to `folder`.
Result<void> make_folders_below(const fs::path& base, const fs::path& relative, const DurableStepObserver* observer) {
  // For the relative path a/b this checks base/a, then base/a/b, and creates what is missing. An
  // empty relative path, as for a file directly in the component's folder, creates nothing.
  fs::path current = base;
  for (const auto& part : relative) {
    current /= part;
    auto exists = entry_exists(current);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists)
      if (auto made = make_folder(current, observer); !made) return made;
  }
  return {};
}

Result<void> copy_file(const fs::path& source, const fs::path& target, const journal::File& expected,
                       std::uint64_t& copied, const MigrationRequest& request) {
  const int in_raw = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_raw < 0) return std::unexpected(map_migration_io_error(last_error()));
  Fd in(in_raw);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return std::unexpected(map_migration_io_error(last_error()));
  // The journal keeps no modes: the owner bits are what an engine needs to run.
  const mode_t mode = (info.st_mode & S_IXUSR) != 0 ? 0700 : 0600;
  // O_EXCL refuses a name that already exists, so a copy cannot overwrite a file or write through
  // a link.
  const int out_raw = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out_raw < 0) return std::unexpected(map_migration_io_error(last_error()));
  Fd out(out_raw);
  // The umask may have removed bits from the mode given to open.
  if (::fchmod(out.get(), mode) != 0) return std::unexpected(map_migration_io_error(last_error()));
  std::vector<char> buffer(copy_chunk);
  Sha256 digest;
  std::uint64_t count = 0;
  while (true) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(map_migration_io_error(last_error()));
    }
    if (n == 0) break;
    // An error from the progress callback ends the copy and is passed on. The total covers the
    // whole move up to the previous chunk, while count below belongs to this file alone.
    if (auto reported = request.progress("copying", copied); !reported) return reported;
    // If 4096 bytes of a chunk are written, the next write starts at offset 4096.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(map_migration_io_error(last_error()));
      }
      done += w;
    }
    digest.update(buffer.data(), static_cast<std::size_t>(n));
    copied += static_cast<std::uint64_t>(n);
    count += static_cast<std::uint64_t>(n);
  }
  // The digest is taken from the bytes read, so this catches a source that changed since the
  // inventory. verify_files reads the copy back later.
  if (count != expected.bytes || digest.hex() != expected.sha256) return std::unexpected(copy_integrity_failed());
  if (::fsync(out.get()) != 0) return std::unexpected(map_migration_io_error(last_error()));
  if (auto flushed = flush_folder(target.parent_path()); !flushed) return flushed;
  step_done(request.observer, "file-copied");
  return {};
}

Result<void> save_layout(const DataPaths& paths, const Layout& layout) {
  auto text = layout_file_text(layout);
  if (!text) return std::unexpected(text.error());
  return write_state_bytes(paths.data_dir, layout_file_name, *text);
}

void switch_layout(DataPaths& paths, const Layout& next, const DurableStepObserver* observer) {
  {
    // The inner block ends the lock before the observer runs, so an observer may read the layout
    // itself.
    std::unique_lock lock(paths.storage_lock);
    paths.storage = next;
  }
  step_done(observer, "memory-switched");
}

// One pass: staging, copies, verification, publishing, the layout switch.
Result<void> move_components(DataPaths& paths, const Journal& journal, const fs::path& staging,
                             const MigrationRequest& request, bool& switched) {
  const DurableStepObserver* observer = request.observer;
  if (auto made = make_folder(staging, observer); !made) return made;
  // Marked before anything is copied, so that a later cleanup can prove that the folder belongs to
  // this move.
  if (auto marked = write_owner_marker(staging, journal.id, observer); !marked) return marked;
  std::uint64_t copied = 0;
  for (const auto& entry : journal.entries) {
    const fs::path staged = staging / entry.key;
    if (auto made = make_folders_below(staging, fs::path(entry.key), observer); !made) return made;
    // Each component's folder gets its own marker, which travels with it when published and lets
    // undo_move recognize it at the destination.
    if (auto marked = write_owner_marker(staged, journal.id, observer); !marked) return marked;
    for (const auto& file : entry.files) {
      if (auto reported = request.progress("copying", copied); !reported) return reported;
      auto source = resolve_path_under_root(entry.source, file.path);
      if (!source) return std::unexpected(source.error());
      const fs::path target = staged / file.path;
      if (auto made = make_folders_below(staged, fs::path(file.path).parent_path(), observer); !made) return made;
      if (auto done = copy_file(*source, target, file, copied, request); !done) return done;
    }
    if (auto reported = request.progress("verifying", copied); !reported) return reported;
    if (auto verified = verify_files(staged, entry.files); !verified) return verified;
  }
  // Starts only after the copies of all components have been verified, so a bad copy means that
  // nothing was published.
  for (const auto& entry : journal.entries) {
    if (auto reported = request.progress("publishing", copied); !reported) return reported;
    const fs::path destination = fs::path(journal.next.root) / entry.key;
    if (auto unlinked = require_unlinked_path(destination); !unlinked) return unlinked;
    auto exists = entry_exists(destination);
    if (!exists) return std::unexpected(exists.error());
    // A folder already at the destination is not replaced or merged. undo_move later leaves it
    // there, because it does not carry this move's marker.
    if (*exists) return std::unexpected(ApiError{"COMPONENT_STORAGE_CONFLICT", 409});
    if (auto moved = platform::move_file_durably(staging / entry.key, destination); !moved)
      return std::unexpected(map_migration_io_error(moved.error()));
    step_done(observer, "published");
  }
  if (auto reported = request.progress("switching", copied); !reported) return reported;
  // Disk before memory: if the save fails, memory still holds the old layout and settle_journal
  // undoes the move.
  if (auto saved = save_layout(paths, journal.next); !saved) return saved;
  step_done(observer, "layout-saved");
  switch_layout(paths, journal.next, observer);
  switched = true;
  return {};
}

Layout pinned_layout(const Layout& previous, const MigrationRequest& request) {
  Layout next = previous;
  next.root = request.root.string();
  // Cannot wrap, because the caller refuses the largest revision beforehand.
  next.revision = previous.revision + 1;
  for (const auto& offer : request.components) {
    // Without a move, the components are pinned to the root where they lie now, so that changing
    // the layout's root does not lose them.
    const std::string root = request.move_existing ? request.root.string() : component_location_root(previous, offer);
    next.locations.insert_or_assign(component_location_key(offer), root);
  }
  return next;
}

json::Value migration_result(bool changed, bool moved, std::optional<bool> cleanup_pending) {
  json::Object result;
  result["changed"] = changed;
  result["moved"] = moved;
  // Left out of the result when no files were moved, since there is then nothing to clean up.
  if (cleanup_pending) result["cleanup_pending"] = *cleanup_pending;
  return result;
}

Result<void> finish_move(const Journal& journal, const DurableStepObserver* observer) {
  // Verifies all destinations before the first source is deleted, because after that the new
  // copies are the only ones.
  for (const auto& entry : journal.entries)
    if (auto verified = verify_files(fs::path(journal.next.root) / entry.key, entry.files); !verified) return verified;
  for (const auto& entry : journal.entries) {
    // The source has no marker from this move, so no owner is asked for; its files are compared
    // with the journal instead.
    auto removed = remove_owned_copy(entry.source, entry.files, std::nullopt, true, false, observer);
    if (!removed) return std::unexpected(removed.error());
    for (const auto& [folder, file] : entry.caches) {
      const fs::path cache = fs::path(folder) / file.path;
      auto present = is_present(cache);
      if (!present) return std::unexpected(present.error());
      if (!*present) continue;
      // A cached download that no longer matches the journal stops the cleanup and stays.
      if (auto checked = check_file(folder, file); !checked) return checked;
      if (::unlink(cache.c_str()) != 0) return std::unexpected(storage_io_error(last_error()));
      if (auto flushed = flush_folder(folder); !flushed) return flushed;
      step_done(observer, "cache-deleted");
    }
    const fs::path destination = fs::path(journal.next.root) / entry.key;
    auto marked = marker_present(destination);
    if (!marked) return std::unexpected(marked.error());
    // The marker goes after the source and caches. If it is already missing, an earlier run got
    // this far.
    if (*marked) {
      if (auto owned = check_migration_owner(destination, journal.id); !owned) return owned;
      if (auto removed = remove_file(destination / owner_marker_name, "marker-deleted", observer); !removed)
        return removed;
    }
  }
  return {};
}

// Undoes the move; returns whether a destination folder that is not this
// move's was left alone.
Result<bool> undo_move(const Journal& journal, const DurableStepObserver* observer) {
  bool foreign = false;
  for (const auto& entry : journal.entries) {
    // Copies are verified before deletion, so files changed after publishing are kept and the undo
    // fails instead.
    auto removed = remove_owned_copy(fs::path(journal.next.root) / entry.key, entry.files, journal.id, true, true,
                                     observer);
    if (!removed) return std::unexpected(removed.error());
    foreign = foreign || *removed;
  }
  return foreign;
}

Result<void> clear_staging(const Journal& journal, const fs::path& staging, const DurableStepObserver* observer) {
  auto present = is_present(staging);
  if (!present) return std::unexpected(present.error());
  if (!*present) return {};
  if (auto unlinked = require_unlinked_path(staging); !unlinked) return unlinked;
  auto marked = marker_present(staging);
  if (!marked) return std::unexpected(marked.error());
  if (!*marked) {
    auto empty = is_empty_folder(staging);
    if (!empty) return std::unexpected(empty.error());
    // An empty folder without a marker is left when the move stops before marking it. Without a
    // marker but with content, the owner check below fails.
    if (*empty) return remove_folder(staging, observer);
  }
  if (auto owned = check_migration_owner(staging, journal.id); !owned) return owned;
  for (const auto& entry : journal.entries) {
    // Not verified, because an interrupted copy may be incomplete. Published components are no
    // longer here and are passed over.
    auto removed = remove_owned_copy(staging / entry.key, entry.files, journal.id, false, false, observer);
    if (!removed) return std::unexpected(removed.error());
  }
  // Removes the folders left above the components, then the marker and the staging folder itself.
  return remove_folder_tree(staging, true, observer);
}

struct Settled {
  bool committed = false;
  bool foreign_destination = false;
};

Result<std::optional<Settled>> settle_journal(DataPaths& paths, const DurableStepObserver* observer) {
  auto bytes = read_state_bytes(paths.data_dir, journal_file_name);
  if (!bytes) return std::unexpected(bytes.error());
  // No journal means that there is no move to settle.
  if (!*bytes) return std::optional<Settled>{};
  auto journal = read_journal(**bytes);
  if (!journal) return std::unexpected(storage_corrupt_error());
  auto staging = check_migration_journal(paths, *journal);
  if (!staging) return std::unexpected(staging.error());
  Settled settled;
  {
    std::shared_lock lock(paths.storage_lock);
    // The decision point: the new layout carries the journal's id as its transaction, so a match
    // means that the switch happened and the move must be completed rather than undone.
    settled.committed = paths.storage.transaction == journal->id;
  }
  if (settled.committed) {
    if (auto finished = finish_move(*journal, observer); !finished) return std::unexpected(finished.error());
  } else {
    auto undone = undo_move(*journal, observer);
    if (!undone) return std::unexpected(undone.error());
    settled.foreign_destination = *undone;
  }
  if (auto cleared = clear_staging(*journal, *staging, observer); !cleared) return std::unexpected(cleared.error());
  // The journal goes last. An error in any earlier step leaves it in place, and the next call can
  // repeat the work, since the steps accept what is already gone.
  if (::unlink((paths.data_dir / journal_file_name).c_str()) != 0)
    return std::unexpected(storage_io_error(last_error()));
  if (auto flushed = flush_folder(paths.data_dir); !flushed) return std::unexpected(flushed.error());
  step_done(observer, "journal-removed");
  return settled;
}

}  // namespace

ApiError map_migration_io_error(std::error_code error) {
  // Denied access and lack of space get codes of their own. Quota exhaustion has no std::errc name
  // and is therefore compared as EDQUOT.
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
    return {"COMPONENT_STORAGE_PERMISSION_DENIED", 400};
  if (error == std::errc::no_space_on_device ||
      (error.category() == std::generic_category() && error.value() == EDQUOT))
    return {"COMPONENT_STORAGE_SPACE_REQUIRED", 400};
  return storage_io_error(error);
}

// Follows links. An error other than a missing path, such as denied access, is returned rather
// than taken for absence.
Result<bool> is_present(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return true;
  if (is_missing(errno)) return false;
  return std::unexpected(map_migration_io_error(last_error()));
}

// Counts the bytes while hashing instead of asking for the file size, so both values describe the
// same read.
Result<std::pair<std::uint64_t, std::string>> hash_file_sha256(const fs::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(map_migration_io_error(last_error()));
  Fd fd(raw);
  Sha256 digest;
  std::uint64_t count = 0;
  char block[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(map_migration_io_error(last_error()));
    }
    count += static_cast<std::uint64_t>(n);
    digest.update(block, static_cast<std::size_t>(n));
  }
  return std::pair<std::uint64_t, std::string>{count, digest.hex()};
}

// Stops at the first mismatch. Files in the folder that are not listed go unnoticed, and an empty
// list passes.
Result<void> verify_files(const fs::path& folder, const std::vector<journal::File>& files) {
  for (const auto& file : files)
    if (auto checked = check_file(folder, file); !checked) return checked;
  return {};
}

// Used on a fresh journal and on one read back from disk. Its paths decide what gets deleted
// later, so they are checked against the roots they must derive from. Returns the staging folder,
// built from the next root and the id.
Result<fs::path> check_migration_journal(const DataPaths& paths, const Journal& journal) {
  if (!is_uuid_text(journal.id)) return std::unexpected(corrupt_journal());
  // The largest revision is ruled out before adding 1, so the comparison cannot match a wrapped
  // value.
  if (journal.next.transaction != journal.id || journal.previous.revision == std::numeric_limits<std::uint64_t>::max() ||
      journal.next.revision != journal.previous.revision + 1)
    return std::unexpected(corrupt_journal());
  if (auto root = check_location_path(journal.next.root); !root) return std::unexpected(root.error());
  std::optional<fs::path> data_dir;
  for (const auto& entry : journal.entries) {
    if (auto key = parse_location_key(entry.key); !key) return std::unexpected(key.error());
    const fs::path old_root = old_root_of(journal, entry);
    // The source must be exactly the component's old root plus its key, so that finish_move
    // deletes nothing elsewhere.
    if (fs::path(entry.source) != old_root / entry.key) return std::unexpected(corrupt_journal());
    for (const auto& file : entry.files)
      if (!is_safe_relative_path(file.path) || file.sha256.size() != 64) return std::unexpected(corrupt_journal());
    if (auto unlinked = require_unlinked_path(entry.source); !unlinked) return std::unexpected(unlinked.error());
    for (const auto& [folder, file] : entry.caches) {
      // Resolved once, and only if some component lists a cached file.
      if (!data_dir) {
        std::error_code error;
        data_dir = fs::canonical(paths.data_dir, error);
        if (error) return std::unexpected(storage_io_error(error));
      }
      const fs::path cache_folder(folder);
      // A cached file may lie only directly in the downloads folder of the data folder or of the
      // old root; the test for a slash below rules out sub-folders.
      const bool known = same_path(cache_folder, *data_dir / "downloads") || same_path(cache_folder, old_root / "downloads");
      if (!known || !is_safe_relative_path(file.path) || file.path.find('/') != std::string::npos ||
          file.sha256.size() != 64)
        return std::unexpected(corrupt_journal());
    }
  }
  return fs::path(journal.next.root) / (std::string(staging_prefix) + journal.id);
}

// Gives an empty value when there was no journal. Otherwise committed tells whether the move was
// completed (true) or undone (false).
Result<std::optional<json::Value>> recover_component_migration(DataPaths& paths, const DurableStepObserver* observer) {
  auto settled = settle_journal(paths, observer);
  if (!settled) return std::unexpected(settled.error());
  if (!*settled) return std::optional<json::Value>{};
  json::Object result;
  result["recovered"] = true;
  result["committed"] = (*settled)->committed;
  return std::optional<json::Value>(json::Value(std::move(result)));
}

Result<json::Value> run_component_migration(DataPaths& paths, const MigrationRequest& request) {
  // Must come first: there is one journal name, so a new move would overwrite an unsettled
  // journal, and settling needs that journal.
  if (auto recovered = recover_component_migration(paths); !recovered) return std::unexpected(recovered.error());
  const Layout previous = paths.storage_copy();
  if (previous.revision != request.revision) return std::unexpected(ApiError{"REVISION_CONFLICT", 409});
  if (previous.revision == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(storage_unavailable_error());
  Layout next = pinned_layout(previous, request);
  // Only the layout changes here, so no journal or staging folder is needed.
  if (!request.move_existing) {
    if (auto reported = request.progress("switching", 0); !reported) return std::unexpected(reported.error());
    if (auto saved = save_layout(paths, next); !saved) return std::unexpected(saved.error());
    step_done(request.observer, "layout-saved");
    switch_layout(paths, next, request.observer);
    return migration_result(true, false, std::nullopt);
  }
  auto inventory = build_move_inventory(paths, request.root, request.components);
  if (!inventory) return std::unexpected(inventory.error());
  auto bytes = inventory_bytes(*inventory);
  if (!bytes) return std::unexpected(bytes.error());
  auto free = platform::volume_free_space(request.root);
  if (!free) return std::unexpected(map_migration_io_error(free.error()));
  // The sources stay until the switch, so the full size must fit beside them. Exactly enough is
  // accepted.
  if (*bytes > *free) return std::unexpected(ApiError{"COMPONENT_STORAGE_SPACE_REQUIRED", 400});
  Journal journal;
  journal.id = new_uuid_v4();
  // Ties the saved layout to the journal; settle_journal compares the two.
  next.transaction = journal.id;
  journal.previous = previous;
  journal.next = next;
  journal.entries = std::move(*inventory);
  // The same check that recovery runs, so a journal it would reject is not saved.
  auto staging = check_migration_journal(paths, journal);
  if (!staging) return std::unexpected(staging.error());
  auto text = journal_file_text(journal);
  if (!text) return std::unexpected(text.error());
  // Saved before the first folder is created, so that anything the move leaves behind can be found
  // again.
  if (auto saved = write_state_bytes(paths.data_dir, journal_file_name, *text); !saved)
    return std::unexpected(saved.error());
  step_done(request.observer, "journal-saved");
  bool switched = false;
  auto moved = move_components(paths, journal, *staging, request, switched);
  if (!moved) {
    // Undoes the move at once and then returns its original error. If the undo fails too, the
    // caller learns that recovery is required.
    auto undone = settle_journal(paths, request.observer);
    if (!undone) return std::unexpected(ApiError{"COMPONENT_MIGRATION_RECOVERY_REQUIRED", 503});
    return std::unexpected(moved.error());
  }
  auto cleaned = settle_journal(paths, request.observer);
  // The move already counts, so a failed cleanup is reported as pending instead of as an error.
  // The next migration tries it again first.
  return migration_result(switched, true, !cleaned.has_value());
}

Result<std::vector<std::string>> list_folder(const fs::path& folder, ApiError (*map_error)(std::error_code)) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::unexpected(map_error(last_error()));
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Kept before closedir, which may change errno. On an error the partial list is dropped, so a
  // caller cannot take a folder for empty by mistake.
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return std::unexpected(map_error(std::error_code(error, std::generic_category())));
  return names;
}

}  // namespace tavrin::server
