#pragma once
// The uploaded-file store: every record of `user-files` in memory, the
// uploads still arriving beside them (so quotas count their bytes), the
// reservations of uploads in progress and the sweep that removes deleted and
// expired files. Everything here blocks: callers run it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "ai-core/api_error.hpp"
#include "ai-core/files/file_records.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/startup/clock.hpp"

namespace tavrin::server {

using uploaded_file::Record;

inline constexpr std::uint64_t owner_bytes_quota = 268'435'456;
inline constexpr std::uint64_t owner_files_quota = 100;
inline constexpr std::uint64_t total_bytes_quota = 1'073'741'824;
inline constexpr std::uint64_t total_files_quota = 1000;
inline constexpr std::size_t record_file_limit = 4096;
inline constexpr std::uint64_t longest_file_lifetime = 2'592'000;
// Uploads in progress at once, shared by the fair-share rule as a room that
// cannot take back (a non-preemptible pool): the slots keep one free for each
// of the next owners up to their K, so that that many owners upload at once
// however many slow uploads each holds (their number and K:
// ai-core/fair_share_rooms.hpp). A refusal's Retry-After is the time the
// oldest upload has left of its limit: a slot is free by then at the latest.

struct PendingUpload {
  std::string owner;
  std::uint64_t bytes = 0;
  bool abandoned = false;
};

// Guarded together by the store's lock.
struct FileEntries {
  std::map<std::string, Record> records;  // deleted and expired ones too, until swept
  std::map<std::string, PendingUpload> pending;
};

class FileStore;

// One of the store's upload slots, held by its owner, given back when dropped.
class UploadPermit {
 public:
  UploadPermit() = default;
  UploadPermit(std::shared_ptr<FileStore> store, std::string owner, std::chrono::steady_clock::time_point taken)
      : store_(std::move(store)), owner_(std::move(owner)), taken_(taken) {}
  UploadPermit(UploadPermit&&) noexcept = default;
  UploadPermit& operator=(UploadPermit&& other) noexcept;
  ~UploadPermit();

 private:
  void release();
  std::shared_ptr<FileStore> store_;
  std::string owner_;
  std::chrono::steady_clock::time_point taken_;
};

class FileStore : public std::enable_shared_from_this<FileStore> {
 public:
  FileStore(std::filesystem::path base, FileEntries entries, UnixClock clock);

  const std::filesystem::path& base() const { return base_; }
  std::uint64_t now() const { return clock_(); }

  // A slot for `owner` without waiting; FILE_UPLOAD_BUSY (429) when one more
  // would take it past its part, or none is free.
  Result<UploadPermit> try_take_upload_permit(const std::string& owner);

  // Holds the lock for `work(entries)`.
  template <class F>
  auto with_entries(F&& work) {
    std::lock_guard lock(mutex_);
    return work(entries_);
  }

  // How long one upload may take, from its handler's start; tests shorten it.
  std::chrono::milliseconds upload_timeout = std::chrono::seconds(120);

 private:
  friend class UploadPermit;
  std::filesystem::path base_;
  std::mutex mutex_;
  FileEntries entries_;
  UnixClock clock_;
  // Apart from the entries' lock, which is held across disk work.
  std::mutex permits_mutex_;
  std::map<std::string, unsigned, std::less<>> owner_uploads_;
  std::multiset<std::chrono::steady_clock::time_point> permits_taken_;
};

// The handle of one upload in progress; dropped uncommitted, it releases the
// upload (its folder and reserved bytes go at once).
class UploadReservation {
 public:
  UploadReservation(std::string id, std::filesystem::path folder, std::shared_ptr<FileStore> store)
      : id_(std::move(id)), folder_(std::move(folder)), store_(std::move(store)) {}
  UploadReservation(UploadReservation&& other) noexcept;
  UploadReservation& operator=(UploadReservation&&) = delete;
  ~UploadReservation();

  const std::string& id() const { return id_; }
  const std::filesystem::path& folder() const { return folder_; }
  FileStore& store() const { return *store_; }
  bool committed() const { return committed_; }
  void mark_committed() { committed_ = true; }

 private:
  std::string id_;
  std::filesystem::path folder_;
  std::shared_ptr<FileStore> store_;
  bool committed_ = false;
};

// Loads `user-files` of the data directory (creating it when missing),
// checks every entry and sweeps; any failure stops the start.
Result<std::shared_ptr<FileStore>> load_file_store(const std::filesystem::path& data_dir, UnixClock clock);

Result<void> check_file_quota(const FileEntries& entries, std::string_view owner, std::uint64_t additional_bytes,
                              std::uint64_t additional_files);

Result<UploadReservation> reserve_upload(const std::shared_ptr<FileStore>& store, const std::string& owner);
Result<void> add_upload_bytes(const UploadReservation& reservation, std::uint64_t n);
Result<json::Object> commit_upload(UploadReservation& reservation, std::string_view filename,
                                   std::uint64_t expiry_seconds);
void release_upload(const UploadReservation& reservation);

// With the lock held.
Result<void> sweep_file_entries(const std::filesystem::path& base, FileEntries& entries, std::uint64_t now);
Result<void> sweep_file_store(FileStore& store, std::uint64_t now);

struct StoredFile {
  std::string filename;
  std::string bytes;
};
Result<StoredFile> read_stored_file(FileStore& store, std::string_view owner, std::string_view id, std::uint64_t now);

// Not following a final link; a plain file with one link, at most `limit`
// bytes (EFBIG past it).
std::expected<std::string, std::error_code> read_file_capped(const std::filesystem::path& path, std::size_t limit);

// Live, this owner's, and `now` before its expiry.
bool visible_to(const Record& record, std::string_view owner, std::uint64_t now);

std::string write_file_record_json(const Record& record);
json::Object openai_file_value(const Record& record);

inline ApiError file_storage_corrupt_error() { return {"FILE_STORAGE_CORRUPT", 503}; }
inline ApiError file_not_found_error() { return {"FILE_NOT_FOUND", 404}; }

}  // namespace tavrin::server
