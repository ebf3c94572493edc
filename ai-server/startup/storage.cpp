/*
 * Prepares the data directory when the server starts and reads the state files and installed
 * components from it. `prepare_data_directory` has to run first: it makes the folders, reads the
 * storage layout, sweeps leftovers and recovers an interrupted migration, and the `DataPaths` it
 * returns is what the loaders take. The byte helpers keep a missing file (an empty optional) apart
 * from a failed read (an error), so a loader can fall back to defaults without hiding a disk
 * fault. The last corrupt state file is remembered for the whole process, behind its own mutex.
 */
#include "ai-server/startup/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "ai-platform/atomic_write_temporaries.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-server/component_storage/component_migration.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/catalog/installation.hpp"
#include "ai-server/catalog/installation_task.hpp"
#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/jobs/jobs.hpp"
#include "ai-server/startup/corrupt_state_file.hpp"
#include "ai-server/startup/path_containment.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

// Made at every start. Folders swept or read elsewhere but not listed here, such as `user-files`,
// may be absent.
constexpr std::string_view data_folders[] = {"engines", "models", "downloads", "operations", "updates", "tls"};

// ENOTDIR means a parent in the path is not a folder, so the file cannot exist either and counts
// as missing.
bool is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

// The folders that state files are written into, and those holding one
// folder per upload or component, each with its own record file.
// The folders that state files are written into.
constexpr std::string_view state_folders[] = {"", "updates", "tls", "firewall-plans", "engine"};

// Goes one level down only and skips links, so the sweep never follows one out of the tree. A
// parent that is missing or unreadable ends the loop before its first step.
void remove_interrupted_writes_below(const fs::path& parent) {
  std::error_code error;
  // `increment` resets `error`, so an entry whose type cannot be read is skipped and does not end
  // the walk.
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error))
    if (it->is_directory(error) && !it->is_symlink(error)) (void)platform::remove_atomic_write_temporaries(it->path());
}

// A write cut short (a crash, a kill) leaves its temporary file, a copy of a
// state file with its secrets. Nothing writes while the instance lock is
// held here: whatever is found is such a leftover. Swept: the state folders,
// each upload's folder and each component's folder under the default root.
// A folder that cannot be swept is left as it is.
void remove_interrupted_writes(const fs::path& data_dir, const fs::path& component_root) {
  for (auto folder : state_folders) (void)platform::remove_atomic_write_temporaries(data_dir / folder);
  remove_interrupted_writes_below(data_dir / "user-files");
  remove_interrupted_writes_below(component_root / "models");
  remove_interrupted_writes_below(component_root / "engines");
}

// An empty file gives an empty string, not an empty optional: only a missing file gives that.
Result<std::optional<std::string>> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (is_missing(errno)) return std::optional<std::string>{};
    return std::unexpected(storage_io_error(std::error_code(errno, std::generic_category())));
  }
  // Read straight into a buffer of the file's size: growing it chunk by
  // chunk copied a large file several times over (jobs.json of a full table
  // is over a megabyte, read at every start).
  struct stat info {};
  std::string bytes;
  std::size_t filled = 0;
  // One byte more than the size: the read that finds the end needs room.
  const bool sized = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
  // A file of 100 bytes gets a buffer of 101: the first read fills 100, the second has room for
  // one byte, returns 0 and ends the loop with no doubling. Where the size is unknown or reported
  // as 0, the buffer starts at 4096.
  bytes.resize(sized ? static_cast<std::size_t>(info.st_size) + 1 : 4096);
  while (true) {
    // Reached when the file outgrew its reported size or had none. A read of zero bytes would
    // return 0 and pass for the end of the file, so there must be room before each read.
    if (filled == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before `close`, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(storage_io_error(std::error_code(error, std::generic_category())));
    }
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Drops the unused zero bytes after the last one read.
  bytes.resize(filled);
  return std::optional<std::string>(std::move(bytes));
}

// Every kind other than "model" counts as an engine; `load_installed_components` checks manifests
// by the same split.
std::string_view kind_folder(const Offer& offer) { return offer.kind == "model" ? "models" : "engines"; }

}  // namespace

namespace {

// Holds one file and its problem, written together under the mutex; a later note replaces the
// earlier one.
struct CorruptFileNote {
  std::mutex mutex;
  std::optional<fs::path> file;
  std::string problem;
};

CorruptFileNote& corrupt_file_note() {
  static CorruptFileNote note;
  return note;
}

}  // namespace

void note_corrupt_state_file(const fs::path& file, std::string problem) {
  CorruptFileNote& note = corrupt_file_note();
  std::lock_guard lock(note.mutex);
  note.file = file;
  note.problem = std::move(problem);
}

// Empty as long as nothing has been noted. The copy is made while the lock is held.
std::string last_corrupt_state_problem() {
  CorruptFileNote& note = corrupt_file_note();
  std::lock_guard lock(note.mutex);
  return note.problem;
}

std::optional<fs::path> last_corrupt_state_file() {
  CorruptFileNote& note = corrupt_file_note();
  std::lock_guard lock(note.mutex);
  return note.file;
}

// `relative` must not start with a slash: joining an absolute path would discard `data_dir`.
Result<std::optional<std::string>> read_state_bytes(const fs::path& data_dir, std::string_view relative) {
  return read_whole_file(data_dir / relative);
}

Result<std::optional<platform::MappedBytes>> map_state_bytes(const fs::path& data_dir, std::string_view relative) {
  const platform::UniqueFd fd(::open((data_dir / relative).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (is_missing(errno)) return std::optional<platform::MappedBytes>{};
    return std::unexpected(storage_io_error(std::error_code(errno, std::generic_category())));
  }
  auto mapped = platform::MappedBytes::map(fd);
  if (!mapped) return std::unexpected(storage_io_error(mapped.error()));
  return std::optional<platform::MappedBytes>(std::move(*mapped));
}

Result<void> write_state_bytes(const fs::path& data_dir, std::string_view relative, std::string_view bytes) {
  auto written = platform::write_file_atomically(data_dir / relative, bytes);
  if (!written) return std::unexpected(storage_io_error(written.error()));
  return {};
}

// Writes only when the file differs from `bytes`. `current`, when given, is what the caller
// already read from the file, and is compared in place of a second read.
Result<void> rewrite_state_bytes(const fs::path& data_dir, std::string_view relative, std::string_view bytes,
                                 std::optional<std::string_view> current) {
  // An atomic write flushes the file and its folder: at start, for each of
  // three files, that was most of the time to ready.
  const fs::path file = data_dir / relative;
  struct stat info {};
  // The size is compared first, so a file of another length is never read. A link, or a file whose
  // mode is not exactly 0600 (say 0644), is written anew even if its bytes match.
  if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 07777) == 0600 &&
      static_cast<std::uint64_t>(info.st_size) == bytes.size()) {
    if (current) {
      if (*current == bytes) return {};
    } else {
      // A failed read is not reported; it falls through to the write, whose own result counts.
      auto read = read_whole_file(file);
      if (read && *read && **read == bytes) return {};
    }
  }
  return write_state_bytes(data_dir, relative, bytes);
}

Result<void> save_null_state_file(const fs::path& data_dir, std::string_view relative) {
  return write_state_bytes(data_dir, relative, "null");
}

Result<std::shared_ptr<DataPaths>> prepare_data_directory(const fs::path& data_dir) {
  if (auto made = platform::create_protected_directories(data_dir); !made)
    return std::unexpected(storage_io_error(made.error()));
  for (auto folder : data_folders) {
    if (auto made = platform::create_protected_directories(data_dir / folder); !made)
      return std::unexpected(storage_io_error(made.error()));
  }
  auto layout = load_storage_layout(data_dir);
  if (!layout) return std::unexpected(layout.error());
  // An empty root in the layout stands for the data directory itself.
  remove_interrupted_writes(data_dir, layout->root.empty() ? data_dir : fs::path(layout->root));
  remove_interrupted_installations(data_dir, *layout);
  auto paths = std::make_shared<DataPaths>();
  paths->data_dir = data_dir;
  // The recovery below works on `*paths`, so the layout must be in place before it runs.
  paths->storage = std::move(*layout);
  // A failed recovery does not stop the start: the marker goes to stderr and `storage_recovery`
  // keeps its initial value. A success with nothing to report is recorded as `{"recovered":
  // true}`.
  if (auto recovered = recover_component_migration(*paths); !recovered) {
    std::fputs("COMPONENT_MIGRATION_RECOVERY_REQUIRED\n", stderr);
    std::fflush(stderr);
  } else {
    paths->storage_recovery = recovered->value_or(json::Value(json::Object{{"recovered", true}}));
  }
  return paths;
}

// A missing file gives the defaults. Validation comes before the rewrite, so settings that fail it
// leave the file as it was.
Result<Settings> load_settings(const DataPaths& paths) {
  auto loaded = noting_corrupt_file(load_state_file<Settings>(paths.data_dir, "settings.json"), paths.data_dir / "settings.json");
  if (!loaded) return std::unexpected(loaded.error());
  Settings settings = loaded->value_or(default_settings());
  if (auto valid = validate_settings(settings); !valid) return std::unexpected(api_error_from_validation(valid.error()));
  if (auto saved = rewrite_state_bytes(paths.data_dir, "settings.json", json::to_pretty(settings)); !saved)
    return std::unexpected(saved.error());
  return settings;
}

// `new_secret` is called only when no record was loaded. A failed save fails the load, since a
// secret kept only in memory would be gone at the next start.
Result<Security> load_security(const DataPaths& paths, const std::function<std::string()>& new_secret) {
  auto loaded = noting_corrupt_file(load_state_file<Security>(paths.data_dir, "security.json"), paths.data_dir / "security.json");
  if (!loaded) return std::unexpected(loaded.error());
  Security security = *loaded ? std::move(**loaded) : fresh_security(new_secret());
  if (auto saved = rewrite_state_bytes(paths.data_dir, "security.json", json::to_pretty(security)); !saved)
    return std::unexpected(saved.error());
  return security;
}

// Unlike the settings, a missing file is not created here; it just gives empty profiles.
Result<Profiles> load_profiles(const DataPaths& paths) {
  auto loaded = noting_corrupt_file(load_state_file<Profiles>(paths.data_dir, "profiles.json"), paths.data_dir / "profiles.json");
  if (!loaded) return std::unexpected(loaded.error());
  return loaded->value_or(Profiles{});
}

// Writes nothing itself. A caller that passes `read` gets the file as read and, when the restored
// records no longer match it, the new text in `rewritten`.
Result<JobTable> load_jobs(const DataPaths& paths, std::uint64_t now, KeptJobRecords* read) {
  KeptJobRecords own;
  KeptJobRecords& kept = read ? *read : own;
  if (auto loaded = read_kept_job_records(paths.data_dir, kept); !loaded) return std::unexpected(loaded.error());
  if (kept.records.size() > job_record_limit) return std::unexpected(ApiError{"METADATA_LIMIT", 503});
  for (KeptJobRecord& record : kept.records) restore_kept_record(record, now);
  // Must come after the restoring, whose changes it is to detect, and before the loop below moves
  // the records away.
  if (read && !jobs_file_holds(kept.records, kept.file.bytes())) kept.rewritten = jobs_file_text(kept.records);
  JobTable jobs;
  for (KeptJobRecord& record : kept.records) jobs.push_back(restored_job(std::move(record)));
  kept.records.clear();
  return jobs;
}

// One corrupt manifest fails the whole load, while a folder without `offer.json` is passed over.
// The map sorts by key, so engines come before models in the result.
Result<std::vector<Offer>> load_installed_components(const DataPaths& paths) {
  // A copy, so that the storage lock is not held during the disk reads.
  const Layout layout = paths.storage_copy();
  const fs::path root(layout.root);
  std::map<std::string, fs::path> candidates;
  // Entered first because `emplace` keeps an existing key: with `models/a` located at `/disk`,
  // `/disk/models/a` is used and a folder `models/a` under the default root is ignored.
  for (const auto& [key, location_root] : layout.locations) candidates.emplace(key, fs::path(location_root) / key);
  for (std::string_view kind : {"engines", "models"}) {
    std::error_code error;
    fs::directory_iterator it(root / kind, error);
    if (error) return std::unexpected(storage_io_error(error));
    for (; it != fs::directory_iterator(); it.increment(error)) {
      if (error) return std::unexpected(storage_io_error(error));
      // Only plain folders can hold a component; a stray file or link is not one.
      struct stat own {};
      if (::lstat(it->path().c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) continue;
      candidates.emplace(std::string(kind) + "/" + it->path().filename().string(), it->path());
    }
    // A failed `increment` turns the iterator into the end one, so the loop stops without reaching
    // its own check.
    if (error) return std::unexpected(storage_io_error(error));
  }
  std::vector<Offer> offers;
  for (const auto& [key, path] : candidates) {
    struct stat followed {};
    // A recorded location whose folder cannot be reached is skipped, before its key is even
    // parsed.
    if (::stat(path.c_str(), &followed) != 0) continue;
    auto parsed_key = parse_location_key(key);
    if (!parsed_key) return std::unexpected(parsed_key.error());
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0)
      return std::unexpected(storage_io_error(std::error_code(errno, std::generic_category())));
    // Repeats the link check for the recorded locations, which did not pass through the folder
    // scan above.
    if (S_ISLNK(own.st_mode) || !S_ISDIR(followed.st_mode)) continue;
    if (auto unlinked = require_unlinked_path(path); !unlinked) return std::unexpected(unlinked.error());
    struct stat manifest {};
    if (::stat((path / "offer.json").c_str(), &manifest) != 0) continue;
    auto resolved = resolve_path_under_root(path, "offer.json");
    if (!resolved) return std::unexpected(resolved.error());
    auto bytes = read_whole_file(*resolved);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::unexpected(storage_io_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    auto offer = json::read_json<Offer>(**bytes);
    if (!offer) return std::unexpected(installed_manifest_corrupt_error(offer.error()));
    if (auto valid = validate_offer(*offer); !valid) return std::unexpected(api_error_from_validation(valid.error()));
    offer->backend = engine_package_backend(*offer);
    const bool is_model_folder = parsed_key->kind == "models";
    // `installed_component_dir` builds the path from kind and id, so a manifest with id `b` in
    // `models/a` would send later lookups to another folder.
    if (offer->id != parsed_key->id || (offer->kind == "model") != is_model_folder)
      return std::unexpected(api_error_unavailable("INSTALLED_MANIFEST_CORRUPT"));
    offers.push_back(std::move(*offer));
  }
  return offers;
}

// Gives the path by the current layout without checking that the folder exists. The lock covers
// the whole computation, so it sees one layout throughout.
fs::path installed_component_dir(const DataPaths& paths, const Offer& offer) {
  std::shared_lock lock(paths.storage_lock);
  return fs::path(component_location_root(paths.storage, offer)) / kind_folder(offer) / offer.id;
}

fs::path downloads_dir(const DataPaths& paths) {
  std::shared_lock lock(paths.storage_lock);
  return fs::path(paths.storage.root) / "downloads";
}

// Uses the component's own location root, which can differ from the default root that
// `downloads_dir` uses.
fs::path component_downloads_dir(const DataPaths& paths, const Offer& offer) {
  std::shared_lock lock(paths.storage_lock);
  return fs::path(component_location_root(paths.storage, offer)) / "downloads";
}

}  // namespace tavrin::server
