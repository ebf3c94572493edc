#pragma once
// The data directory: its folders, the one way a state file is read and the
// one way it is written, and the start-up loaders.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/json/record.hpp"
#include "ai-platform/plain_file.hpp"
#include "ai-server/jobs/job_journal_files.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

inline constexpr std::size_t job_record_limit = 20'000;

// The whole file, or nothing when it (or a folder on its way) does not exist.
Result<std::optional<std::string>> read_state_bytes(const std::filesystem::path& data_dir, std::string_view relative);
// The same, mapped rather than copied: for a large file read once.
Result<std::optional<platform::MappedBytes>> map_state_bytes(const std::filesystem::path& data_dir,
                                                             std::string_view relative);
Result<void> write_state_bytes(const std::filesystem::path& data_dir, std::string_view relative, std::string_view bytes);
// The same, for the rewrites of every start: a file that already holds
// exactly these bytes, with the mode every write gives it, is left as it is.
// `current`: the file's bytes as the caller just read them, so that a large
// file is not read twice.
Result<void> rewrite_state_bytes(const std::filesystem::path& data_dir, std::string_view relative,
                                 std::string_view bytes, std::optional<std::string_view> current = std::nullopt);

inline ApiError storage_corrupt_error() { return {"STORAGE_CORRUPT", 503}; }

// A state file holding one record; a file that does not parse is corrupt.
template <class T>
Result<std::optional<T>> load_state_file(const std::filesystem::path& data_dir, std::string_view relative) {
  auto bytes = read_state_bytes(data_dir, relative);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<T>{};
  auto record = json::read_json<T>(**bytes);
  if (!record) return std::unexpected(storage_corrupt_error());
  return std::optional<T>(std::move(*record));
}

// For the files whose owners clear them by writing null: null is absent.
template <class T>
Result<std::optional<T>> load_nullable_state_file(const std::filesystem::path& data_dir, std::string_view relative) {
  auto loaded = load_state_file<std::optional<T>>(data_dir, relative);
  if (!loaded) return std::unexpected(loaded.error());
  return *loaded ? std::move(**loaded) : std::optional<T>{};
}

template <class T>
Result<void> save_state_file(const std::filesystem::path& data_dir, std::string_view relative, const T& record) {
  return write_state_bytes(data_dir, relative, json::to_pretty(record));
}

// Writes the literal null (a nullable file without a record).
Result<void> save_null_state_file(const std::filesystem::path& data_dir, std::string_view relative);

// Creates the data folders, loads the storage layout and recovers an
// interrupted migration.
Result<std::shared_ptr<DataPaths>> prepare_data_directory(const std::filesystem::path& data_dir);

Result<Settings> load_settings(const DataPaths& paths);
// `new_secret` makes the secret of a record created at first start.
Result<Security> load_security(const DataPaths& paths, const std::function<std::string()>& new_secret);
Result<Profiles> load_profiles(const DataPaths& paths);
Result<std::vector<Offer>> load_installed_components(const DataPaths& paths);
// jobs.json and the journal beside it, as a start reads them, each record
// restored. `read`, when given, keeps the rest of the reading: the bytes of
// jobs.json, the last segment read, the file that did not read. A corrupt
// file is STORAGE_CORRUPT, not noted: the start reads it on a thread of its
// own and notes it in its turn.
Result<JobTable> load_jobs(const DataPaths& paths, std::uint64_t now, KeptJobRecords* read = nullptr);

// Component folders: models/<id> for a model, engines/<id> for anything else.
std::filesystem::path installed_component_dir(const DataPaths& paths, const Offer& offer);
std::filesystem::path downloads_dir(const DataPaths& paths);
std::filesystem::path component_downloads_dir(const DataPaths& paths, const Offer& offer);

// Failures whose cause is dropped: an installed offer.json that does not
// parse (never disk full: the cause is not looked at).
template <class Failure>
ApiError installed_manifest_corrupt_error(const Failure&) {
  return {"INSTALLED_MANIFEST_CORRUPT", 503};
}

}  // namespace tavrin::server
