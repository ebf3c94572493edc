/*
 * Copies a fixed list of data files into a snapshot folder and later puts them back. Each copy is
 * stored under its index in the list, not its name; the manifest ties the index to the name, to
 * whether the file existed and to its digest. The manifest is written after all the copies, so a
 * snapshot cut short in a fresh folder has none and a restore refuses it. A restore walks the
 * manifest in the same order and checks each copy's digest just before it replaces that file.
 */
#include "ai-updater/helper/server_snapshot.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "ai-core/tokens.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/plain_file.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-updater/contract/backup_manifests.hpp"
#include "ai-updater/helper/kill_points.hpp"
#include "ai-updater/platform/failure_cause.hpp"
#include "ai-updater/platform/safe_files.hpp"

namespace tavrin::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view tls_prefix = "tls/";
constexpr std::uint32_t snapshot_mode = 0600;

bool in_tls(std::string_view name) { return name.starts_with(tls_prefix); }
// The name inside the folder that holds the file: "tls/a.pem" becomes "a.pem", to be opened in the
// subfolder, and "a.json" stays whole.
std::string_view own_name(std::string_view name) { return in_tls(name) ? name.substr(tls_prefix.size()) : name; }

// The folder holding a listed file; none when the "tls" subfolder is absent.
// Any other failure is `unsafe`.
struct DataFolder {
  std::optional<platform::SafeDirectory> folder;
  bool unsafe = false;
};

DataFolder open_tls_folder(const fs::path& data_folder) {
  auto opened = platform::open_safe_directory(data_folder / "tls");
  if (opened) return {std::move(*opened), false};
  // Absent means exactly "no such file or directory" with no reason attached; an error that
  // carries a reason counts as unsafe.
  const bool absent = opened.error().reason.empty() && opened.error().error == std::errc::no_such_file_or_directory;
  return {std::nullopt, !absent};
}

// The bytes of a data file; none when it is absent.
CodeResult<std::optional<std::string>> read_data_file(const platform::SafeDirectory& folder, std::string_view name) {
  auto file = open_safe_file(folder, name);
  if (!file) {
    // Only a missing file counts as absent. Any other failure stops the snapshot, since a file
    // wrongly recorded as absent would be removed by a restore.
    if (file.error() == "UPDATE_FILE_MISSING") return std::optional<std::string>();
    return code("UPDATE_BACKUP_UNSAFE");
  }
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return code("UPDATE_BACKUP_UNSAFE");
  if (static_cast<std::uint64_t>(info.st_size) > data_file_limit) return code("UPDATE_BACKUP_TOO_LARGE");
  // The size is checked again after reading because the file may grow after fstat. Asking for one
  // byte past the limit shows it: 4,194,304 bytes pass, while 4,194,305 come back too long and are
  // refused.
  auto bytes = platform::read_at_most(*file, data_file_limit + 1);
  if (!bytes) return code("UPDATE_BACKUP_UNSAFE");
  if (bytes->size() > data_file_limit) return code("UPDATE_BACKUP_TOO_LARGE");
  return std::optional<std::string>(std::move(*bytes));
}

CodeResult<Entry> snapshot_one(const platform::SafeDirectory& data, const fs::path& data_folder,
                               const fs::path& snapshot_folder, std::size_t index) {
  const std::string_view name = snapshot_file_names[index];
  // Begins as the entry of an absent file. The early returns below hand it out unchanged, for a
  // missing file and for a missing "tls" folder alike.
  Entry entry{std::string(name), false, 0, 0, snapshot_mode, ""};
  std::optional<std::string> bytes;
  if (in_tls(name)) {
    DataFolder tls = open_tls_folder(data_folder);
    if (tls.unsafe) return code("UPDATE_BACKUP_UNSAFE");
    if (!tls.folder) return entry;
    auto read = read_data_file(*tls.folder, own_name(name));
    if (!read) return std::unexpected(read.error());
    bytes = std::move(*read);
  } else {
    auto read = read_data_file(data, name);
    if (!read) return std::unexpected(read.error());
    bytes = std::move(*read);
  }
  if (!bytes) return entry;
  entry.sha256 = sha256_hex(*bytes);
  entry.existed = true;
  // Stored under the index, so "tls/" names need no subfolder in the snapshot.
  if (auto written = platform::write_file_atomically(snapshot_folder / std::to_string(index), *bytes); !written) {
    note_failure_cause(snapshot_folder / std::to_string(index), written.error());
    return code("UPDATE_BACKUP_FAILED");
  }
  return entry;
}

// The copy of entry `index`, checked against its digest.
CodeResult<std::string> read_copy(const platform::SafeDirectory& snapshot, std::size_t index, const Entry& entry) {
  auto file = open_safe_file(snapshot, std::to_string(index));
  if (!file) return code("UPDATE_BACKUP_INVALID");
  auto bytes = platform::read_at_most(*file, data_file_limit + 1);
  // A copy over the limit cannot come from a snapshot, which refuses such files, so it is treated
  // as invalid.
  if (!bytes || bytes->size() > data_file_limit) return code("UPDATE_BACKUP_INVALID");
  if (sha256_hex(*bytes) != entry.sha256) return code("UPDATE_BACKUP_INVALID");
  return std::move(*bytes);
}

CodeResult<void> restore_one(const platform::SafeDirectory& snapshot, const platform::SafeDirectory& data,
                             const fs::path& data_folder, std::size_t index, const Entry& entry,
                             const FileOwner& owner) {
  const DataFolder tls = in_tls(entry.name) ? open_tls_folder(data_folder) : DataFolder{};
  if (in_tls(entry.name)) {
    if (!tls.folder) {
      // Without the "tls" folder, a file that was absent at snapshot time is already as wanted. A
      // file that did exist needs the folder, which is not made here, so the restore stops.
      if (!entry.existed && !tls.unsafe) return {};
      return code("UPDATE_BACKUP_UNSAFE");
    }
  }
  const platform::SafeDirectory& folder = tls.folder ? *tls.folder : data;
  const std::string_view name = own_name(entry.name);
  if (!entry.existed) {
    if (!remove_safe_file(folder, name)) return code("UPDATE_RESTORE_FAILED");
    return {};
  }
  // Read and checked in full before the data file is touched, so a damaged copy never replaces it.
  auto bytes = read_copy(snapshot, index, entry);
  if (!bytes) return std::unexpected(bytes.error());
  if (!replace_safe_file(folder, name, *bytes, owner))
    return failed_on(data_folder / entry.name, "UPDATE_RESTORE_FAILED");
  auto back = open_safe_file(folder, name);
  if (!back) return code("UPDATE_RESTORE_FAILED");
  // Reads the file back and allows one byte more than expected, so a longer file is noticed: for
  // 10 bytes up to 11 are read, and 11 bytes do not equal 10.
  auto read = platform::read_at_most(*back, bytes->size() + 1);
  if (!read || *read != *bytes) return code("UPDATE_RESTORE_FAILED");
  return {};
}

CodeResult<SnapshotManifest> read_manifest(const platform::SafeDirectory& snapshot) {
  auto file = open_safe_file(snapshot, "snapshot.json");
  if (!file) return code("UPDATE_BACKUP_MISSING");
  auto manifest = parse_snapshot_manifest(std::move(*file));
  if (!manifest || manifest->size() != snapshot_file_names.size()) return code("UPDATE_BACKUP_INVALID");
  // The index is all that links an entry to its copy, so the names must match the list in order as
  // well as in number. A changed list makes older snapshots invalid.
  for (std::size_t i = 0; i < snapshot_file_names.size(); ++i) {
    if ((*manifest)[i].name != snapshot_file_names[i]) return code("UPDATE_BACKUP_INVALID");
  }
  return std::move(*manifest);
}

}  // namespace

CodeResult<void> snapshot_server_data(const fs::path& data_folder, const fs::path& snapshot_folder) {
  if (auto created = platform::create_storage_directory(snapshot_folder); !created) return code(created.error());
  auto data = platform::open_safe_directory(data_folder);
  if (!data) return code("UPDATE_BACKUP_UNSAFE");
  SnapshotManifest manifest;
  for (std::size_t index = 0; index < snapshot_file_names.size(); ++index) {
    auto entry = snapshot_one(*data, data_folder, snapshot_folder, index);
    // Leaves before the manifest is written, so the copies made so far do not count as a snapshot.
    if (!entry) return std::unexpected(entry.error());
    manifest.push_back(std::move(*entry));
  }
  const auto text = serialize_snapshot_manifest(manifest);
  if (!text || !platform::write_file_atomically(snapshot_folder / "snapshot.json", *text)) {
    return code("UPDATE_BACKUP_FAILED");
  }
  return {};
}

CodeResult<void> restore_server_data(const fs::path& data_folder, const fs::path& snapshot_folder) {
  auto snapshot = platform::open_safe_directory(snapshot_folder);
  if (!snapshot) return code("UPDATE_BACKUP_UNSAFE");
  auto manifest = read_manifest(*snapshot);
  if (!manifest) return std::unexpected(manifest.error());
  auto data = platform::open_safe_directory(data_folder);
  if (!data) return code("UPDATE_BACKUP_UNSAFE");
  struct stat folder_info {};
  // The owner is read from the opened folder itself, not by its path again, so it belongs to the
  // folder the files go into.
  if (::fstat(data->fd(), &folder_info) != 0) return code("UPDATE_BACKUP_UNSAFE");
  const FileOwner owner{folder_info.st_uid, folder_info.st_gid, 0600};
  for (std::size_t index = 0; index < manifest->size(); ++index) {
    kill_point("restore-data-" + std::to_string(index));
    // An error at index 3 leaves 0 to 2 restored and 4 onwards untouched; the next run begins at 0
    // again.
    auto restored = restore_one(*snapshot, *data, data_folder, index, (*manifest)[index], owner);
    if (!restored) return restored;
  }
  return {};
}

}  // namespace tavrin::updater
