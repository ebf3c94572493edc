/*
 * Uploaded files live on disk, one folder per file with a content file and a JSON record, and are
 * mirrored in memory as entries reached through with_entries. An upload is reserved as a pending
 * entry, has its bytes counted against the quotas, and becomes a record on commit; a reservation
 * dropped before that is marked abandoned and swept. Because the JSON record is written at commit,
 * a folder without one is an unfinished upload, which loading relies on when it rebuilds the
 * entries after a restart. Upload permits are a separate limit on simultaneous uploads, kept under
 * their own mutex.
 */
#include "ai-server/files/file_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "ai-core/fair_share_rooms.hpp"
#include "ai-core/files/file_types.hpp"
#include "ai-core/saturating.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/plain_file.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/startup/corrupt_state_file.hpp"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view records_folder = "user-files";
constexpr std::string_view content_file = "content";
constexpr std::string_view record_file = "record.json";


bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "file-" and a UUID in its lower-case hyphenated form.
bool is_file_id(std::string_view name) {
  // 41 is the 5 characters of "file-" plus the 36 of a hyphenated UUID, so the indexes below stay
  // in range.
  if (name.size() != 41 || !name.starts_with("file-")) return false;
  const std::string_view uuid = name.substr(5);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Hyphens split the UUID into groups of 8, 4, 4, 4 and 12 digits. The version and variant
    // digits are not checked.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? uuid[i] != '-' : !is_lower_hex(uuid[i])) return false;
  }
  return true;
}

// lstat describes a symbolic link itself instead of its target, so a link to a folder does not
// pass for a folder in load_entry. An empty result covers any lstat failure.
std::optional<struct stat> link_status(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

// What breaks a record's own rules, beyond its JSON types; nothing when it keeps them.
std::optional<std::string> record_fault(const Record& record, std::string_view folder_name) {
  if (record.id != folder_name) return "its id is " + record.id + ", not the folder's name";
  if (record.bytes > file_byte_limit) return "its size " + std::to_string(record.bytes) + " is over the limit";
  if (record.owner.size() < 4 || record.owner.size() > 256 || !record.owner.starts_with("key:"))
    return std::string("its owner is no client key");
  // Just the length is tested here; read_stored_file compares the digest with the content.
  if (record.sha256.size() != 64) return std::string("its digest is not 64 characters");
  // The order test comes first because the times are unsigned: with expiry 0 and creation at the
  // largest value, the subtraction would wrap to 1 and look like a valid lifetime. Deleted records
  // skip the test.
  if (!record.deleted &&
      (record.created_at >= record.expires_at || record.expires_at - record.created_at > longest_file_lifetime))
    return std::string("its lifetime is not between 1 s and 30 days");
  if (!classify_filename(record.filename)) return std::string("its file name is of a type not taken");
  return std::nullopt;
}

// The store's failure for a damaged entry, the file and what is wrong with
// it noted for the administrator.
std::unexpected<ApiError> damaged(const fs::path& file, std::string problem) {
  note_corrupt_state_file(file, std::move(problem));
  return std::unexpected(file_storage_corrupt_error());
}

// One folder of `user-files`: nothing when it is an upload that never
// committed (it is removed), else its record.
Result<std::optional<Record>> load_entry(const fs::directory_entry& entry, std::uint64_t now) {
  const std::string name = entry.path().filename().string();
  const auto info = link_status(entry.path());
  // An entry with a foreign name is reported, not skipped, and load_file_store stops at the first
  // such error, so a stray file in the folder keeps the store from loading.
  if (!is_file_id(name)) return damaged(entry.path(), "not named as an uploaded file (file- and a lower-case UUID)");
  if (!info || !S_ISDIR(info->st_mode)) return damaged(entry.path(), "not a folder");
  // The link check comes before anything in the folder is read or removed.
  if (auto unlinked = require_unlinked_path(entry.path()); !unlinked) return std::unexpected(unlinked.error());
  const fs::path record_path = entry.path() / record_file;
  auto text = read_file_capped(record_path, record_file_limit);
  if (!text) {
    // A missing record alone marks an unfinished upload. Any other read error counts as damage, so
    // that a committed file whose record cannot be read is not deleted below.
    if (text.error() != std::errc::no_such_file_or_directory)
      return damaged(record_path, "cannot be read as a file of at most 4096 bytes (" + text.error().message() + ")");
    std::error_code removed;
    fs::remove_all(entry.path(), removed);
    if (removed) return std::unexpected(storage_io_error(removed));
    return std::optional<Record>{};
  }
  auto record = uploaded_file::read_record(*text);
  if (!record) return damaged(record_path, "not a file record: " + record.error().diagnostic());
  if (auto fault = record_fault(*record, name)) return damaged(record_path, *fault);
  // Expired and deleted records are accepted without their content, since an interrupted removal
  // may have taken it already; the sweep at the end of load_file_store removes what is left.
  if (!record->deleted && now < record->expires_at) {
    const fs::path content_path = entry.path() / content_file;
    auto content = platform::open_plain_file(content_path);
    if (!content) return std::unexpected(storage_io_error(content.error()));
    // Comparing sizes avoids reading the whole content at startup; the digest is checked when the
    // file is read.
    if (content->size != record->bytes)
      return damaged(content_path, "it holds " + std::to_string(content->size) + " bytes where its record says " +
                                       std::to_string(record->bytes));
  }
  return std::optional<Record>(std::move(*record));
}

}  // namespace

// ---------------------------------------------------------------- the store

FileStore::FileStore(fs::path base, FileEntries entries, UnixClock clock)
    : base_(std::move(base)), entries_(std::move(entries)), clock_(std::move(clock)) {}

Result<UploadPermit> FileStore::try_take_upload_permit(const std::string& owner) {
  std::lock_guard lock(permits_mutex_);
  // The shares are rebuilt from the current holders on each call, so owner_uploads_ is the one
  // lasting count of slots in use.
  FairShare slots(share_rooms::upload_slots, share_rooms::upload_slots_reserve);
  for (const auto& [holder, held] : owner_uploads_) slots.add(holder, held);
  const auto now = std::chrono::steady_clock::now();
  if (!slots.grants(owner, 1)) {
    // The wait is estimated from the oldest permit, which reaches upload_timeout first. With 12.3
    // s left the answer is 13; with no permits, or an end already past, it is 1, never 0.
    const auto ends = permits_taken_.empty() ? now : *permits_taken_.begin() + upload_timeout;
    const auto left = std::max<std::int64_t>(std::chrono::ceil<std::chrono::seconds>(ends - now).count(), 1);
    return std::unexpected(ApiError{"FILE_UPLOAD_BUSY", 429, static_cast<std::uint64_t>(left)});
  }
  ++owner_uploads_[owner];
  permits_taken_.insert(now);
  // The permit shares ownership of the store, so the mutex and counts it needs on release still
  // exist. This requires a store held by a shared_ptr, as load_file_store makes it.
  return UploadPermit(shared_from_this(), owner, now);
}

// An empty store_ means there is nothing to give back, so a repeated call, or the destructor of a
// moved-from permit, changes no count.
void UploadPermit::release() {
  if (!store_) return;
  std::lock_guard lock(store_->permits_mutex_);
  // The owner's entry goes when its count reaches 0, which keeps the map to owners with uploads
  // running.
  if (const auto found = store_->owner_uploads_.find(owner_); found != store_->owner_uploads_.end() && --found->second == 0)
    store_->owner_uploads_.erase(found);
  // Erasing through the iterator takes out a single entry; erasing by value would drop all permits
  // with an equal time.
  if (const auto taken = store_->permits_taken_.find(taken_); taken != store_->permits_taken_.end())
    store_->permits_taken_.erase(taken);
  store_.reset();
}

UploadPermit& UploadPermit::operator=(UploadPermit&& other) noexcept {
  if (this != &other) {
    // The permit held so far is given back before its fields are overwritten, or its slot would
    // stay counted. The self-assignment test keeps a permit from releasing itself here.
    release();
    store_ = std::move(other.store_);
    owner_ = std::move(other.owner_);
    taken_ = other.taken_;
  }
  return *this;
}

UploadPermit::~UploadPermit() { release(); }

UploadReservation::UploadReservation(UploadReservation&& other) noexcept
    : id_(std::move(other.id_)),
      folder_(std::move(other.folder_)),
      store_(std::move(other.store_)),
      committed_(other.committed_) {
  // The source must lose its store, or its destructor would abandon the upload that now belongs to
  // the new object.
  other.store_.reset();
}

UploadReservation::~UploadReservation() {
  // Leaving scope on an error path is enough to abandon an upload; mark_committed is what prevents
  // it.
  if (store_ && !committed_) release_upload(*this);
}

Result<std::shared_ptr<FileStore>> load_file_store(const fs::path& data_dir, UnixClock clock) {
  std::error_code ec;
  // canonical fails if the data folder does not exist, and resolves links in its path before the
  // records folder is appended.
  const fs::path canonical = fs::canonical(data_dir, ec);
  if (ec) return std::unexpected(storage_io_error(ec));
  const fs::path base = canonical / records_folder;
  if (!link_status(base)) {
    if (auto made = platform::restrict_path_acl(base); !made) return std::unexpected(storage_io_error(made.error()));
  } else if (auto unlinked = require_unlinked_path(base); !unlinked) {
    return std::unexpected(unlinked.error());
  }
  // One reading of the clock serves both load_entry and the sweep, so a record let through without
  // its content for being expired is also due in that sweep.
  const std::uint64_t now = clock();
  FileEntries entries;
  fs::directory_iterator listing(base, ec);
  if (ec) return std::unexpected(storage_io_error(ec));
  // A failing increment sets ec and makes the iterator equal to the end, so the loop just stops;
  // the test after it tells an error from a complete listing.
  for (const fs::directory_iterator end; listing != end; listing.increment(ec)) {
    auto record = load_entry(*listing, now);
    if (!record) return std::unexpected(record.error());
    if (*record) entries.records.emplace((*record)->id, std::move(**record));
  }
  if (ec) return std::unexpected(storage_io_error(ec));
  auto store = std::make_shared<FileStore>(base, std::move(entries), std::move(clock));
  if (auto swept = sweep_file_store(*store, now); !swept) return std::unexpected(swept.error());
  return store;
}

// ---------------------------------------------------------------- quotas and uploads

Result<void> check_file_quota(const FileEntries& entries, std::string_view owner, std::uint64_t additional_bytes,
                              std::uint64_t additional_files) {
  // Pending uploads count with the bytes received so far, and expired records count until they are
  // swept. Sums saturate, so an overflow reads as over quota instead of wrapping to a small total.
  std::uint64_t all_bytes = 0, owner_bytes = 0, all_files = 0, owner_files = 0;
  auto count = [&](std::string_view entry_owner, std::uint64_t bytes) {
    all_bytes = saturating_add(all_bytes, bytes);
    ++all_files;
    if (entry_owner == owner) {
      owner_bytes = saturating_add(owner_bytes, bytes);
      ++owner_files;
    }
  };
  for (const auto& [id, record] : entries.records) count(record.owner, record.bytes);
  for (const auto& [id, upload] : entries.pending) count(upload.owner, upload.bytes);
  // Reaching a quota exactly is accepted; the request is refused when a sum would exceed it.
  if (saturating_add(all_bytes, additional_bytes) > total_bytes_quota ||
      saturating_add(owner_bytes, additional_bytes) > owner_bytes_quota ||
      saturating_add(all_files, additional_files) > total_files_quota ||
      saturating_add(owner_files, additional_files) > owner_files_quota)
    return std::unexpected(ApiError{"FILE_QUOTA_EXCEEDED", 429});
  return {};
}

Result<UploadReservation> reserve_upload(const std::shared_ptr<FileStore>& store, const std::string& owner) {
  // Sweep, quota check and pending entry share one with_entries call, so two reservations cannot
  // both take the last free place. Sweeping first frees the places of expired files.
  return store->with_entries([&](FileEntries& entries) -> Result<UploadReservation> {
    if (auto swept = sweep_file_entries(store->base(), entries, store->now()); !swept)
      return std::unexpected(swept.error());
    if (auto quota = check_file_quota(entries, owner, 0, 1); !quota) return std::unexpected(quota.error());
    std::string id = "file-" + new_uuid_v4();
    if (auto unlinked = require_unlinked_path(store->base()); !unlinked) return std::unexpected(unlinked.error());
    fs::path folder = store->base() / id;
    if (auto made = platform::restrict_path_acl(folder); !made) return std::unexpected(storage_io_error(made.error()));
    // The entry is added after the folder is made, so a failure above leaves no pending upload
    // that counts against the quota.
    entries.pending.emplace(id, PendingUpload{owner, 0, false});
    return UploadReservation(std::move(id), std::move(folder), store);
  });
}

Result<void> add_upload_bytes(const UploadReservation& reservation, std::uint64_t n) {
  return reservation.store().with_entries([&](FileEntries& entries) -> Result<void> {
    auto found = entries.pending.find(reservation.id());
    if (found == entries.pending.end()) return std::unexpected(storage_unavailable_error());
    // Since the count never passes file_byte_limit, the plain addition below cannot overflow. A
    // refused call leaves the count as it was.
    if (saturating_add(found->second.bytes, n) > file_byte_limit)
      return std::unexpected(api_error_with_status(413, "FILE_SIZE_LIMIT"));
    // The quota scan already includes this upload's earlier bytes and its one file, so just the
    // new bytes are passed: with 900 counted and n at 100, the check sees 1000.
    if (auto quota = check_file_quota(entries, found->second.owner, n, 0); !quota) return std::unexpected(quota.error());
    found->second.bytes += n;
    return {};
  });
}

Result<json::Object> commit_upload(UploadReservation& reservation, std::string_view filename,
                                   std::uint64_t expiry_seconds) {
  // Size and digest are taken from the content as read back from disk, not from the count kept by
  // add_upload_bytes.
  auto bytes = read_file_capped(reservation.folder() / content_file, file_byte_limit);
  if (!bytes) return std::unexpected(storage_io_error(bytes.error()));
  // The decoded text is discarded; decoding serves to refuse content that is not acceptable text.
  if (auto text = decode_text_content(*bytes); !text) return std::unexpected(text.error());
  FileStore& store = reservation.store();
  // The entry is looked up anew in each locked section, because the lock is dropped in between and
  // an iterator kept across that gap could go stale.
  auto pending = [&reservation](FileEntries& entries) -> Result<std::map<std::string, PendingUpload>::iterator> {
    auto found = entries.pending.find(reservation.id());
    if (found == entries.pending.end()) return std::unexpected(storage_unavailable_error());
    return found;
  };
  auto owner = store.with_entries([&](FileEntries& entries) -> Result<std::string> {
    auto found = pending(entries);
    if (!found) return std::unexpected(found.error());
    return (*found)->second.owner;
  });
  if (!owner) return std::unexpected(owner.error());
  const std::uint64_t now = store.now();
  Record record{reservation.id(), std::move(*owner), std::string(filename), bytes->size(), sha256_hex(*bytes),
                now,              saturating_add(now, expiry_seconds), false};
  std::string text;
  try {
    text = write_file_record_json(record);
  } catch (const std::exception&) {
    return std::unexpected(storage_unavailable_error());
  }
  // Only this upload writes into its folder, and no sweep takes a pending
  // upload that is not abandoned: the record is written without the lock,
  // so that other uploads and reads do not wait for this disk sync.
  if (auto written = platform::write_file_atomically(reservation.folder() / record_file, text); !written)
    return std::unexpected(storage_io_error(written.error()));
  // The record is on disk before the entry moves, so a stop in between leaves a folder that loads
  // as a committed file. Both map changes happen under one lock, so no quota check counts the file
  // twice or misses it.
  return store.with_entries([&](FileEntries& entries) -> Result<json::Object> {
    auto found = pending(entries);
    if (!found) return std::unexpected(found.error());
    // The answer is built before the record is moved into the map.
    json::Object answer = openai_file_value(record);
    entries.pending.erase(*found);
    entries.records.insert_or_assign(record.id, std::move(record));
    reservation.mark_committed();
    return answer;
  });
}

void release_upload(const UploadReservation& reservation) {
  FileStore& store = reservation.store();
  store.with_entries([&](FileEntries& entries) {
    // Marking the entry, not erasing it, keeps it counted and known to later sweeps until its
    // folder is really gone.
    if (auto found = entries.pending.find(reservation.id()); found != entries.pending.end())
      found->second.abandoned = true;
    // A sweep that fails leaves the abandoned upload to the next one.
    (void)sweep_file_entries(store.base(), entries, store.now());
  });
}

// ---------------------------------------------------------------- sweeping and reading

Result<void> sweep_file_entries(const fs::path& base, FileEntries& entries, std::uint64_t now) {
  // Due ids are copied out first, because erasing from a map while looping over it would
  // invalidate the loop's iterator.
  std::vector<std::string> due;
  for (const auto& [id, record] : entries.records)
    if (record.deleted || record.expires_at <= now) due.push_back(id);
  for (const auto& [id, upload] : entries.pending)
    if (upload.abandoned) due.push_back(id);
  for (const auto& id : due) {
    const fs::path folder = base / id;
    // If the folder is already gone, the entry is simply dropped.
    if (link_status(folder)) {
      if (auto unlinked = require_unlinked_path(folder); !unlinked) return std::unexpected(unlinked.error());
      std::error_code ec;
      fs::remove_all(folder, ec);
      if (ec) return std::unexpected(storage_io_error(ec));
    }
    // Entries go after their folder, so when a removal fails, that id and the ones after it stay
    // listed for a later sweep.
    entries.records.erase(id);
    entries.pending.erase(id);
  }
  return {};
}

Result<void> sweep_file_store(FileStore& store, std::uint64_t now) {
  // This form enters with_entries itself; code already inside it, such as reserve_upload, calls
  // sweep_file_entries directly.
  return store.with_entries([&](FileEntries& entries) { return sweep_file_entries(store.base(), entries, now); });
}

bool visible_to(const Record& record, std::string_view owner, std::uint64_t now) {
  // The expiry moment itself is outside the lifetime: a file expiring at 1000 is visible at 999
  // and hidden at 1000, when the sweep also counts it as due.
  return !record.deleted && record.owner == owner && now < record.expires_at;
}

Result<StoredFile> read_stored_file(FileStore& store, std::string_view owner, std::string_view id, std::uint64_t now) {
  // The content is read inside with_entries, so a sweep cannot remove the folder midway and the
  // reference to the record stays valid.
  return store.with_entries([&](FileEntries& entries) -> Result<StoredFile> {
    const auto found = entries.records.find(std::string(id));
    // An unknown id, another owner's file and an expired one give the same error, so the answer
    // does not reveal that the file exists.
    if (found == entries.records.end() || !visible_to(found->second, owner, now))
      return std::unexpected(file_not_found_error());
    const Record& record = found->second;
    const fs::path folder = store.base() / record.id;
    if (auto unlinked = require_unlinked_path(folder); !unlinked) return std::unexpected(unlinked.error());
    auto bytes = read_file_capped(folder / content_file, file_byte_limit);
    if (!bytes) return std::unexpected(storage_io_error(bytes.error()));
    if (bytes->size() != record.bytes || sha256_hex(*bytes) != record.sha256)
      return std::unexpected(file_storage_corrupt_error());
    return StoredFile{record.filename, std::move(*bytes)};
  });
}

std::expected<std::string, std::error_code> read_file_capped(const fs::path& path, std::size_t limit) {
  auto opened = platform::open_plain_file(path);
  if (!opened) return std::unexpected(opened.error());
  // One byte past the limit is enough to detect a file that is too large without reading it whole:
  // with a limit of 4096, getting 4097 bytes means refusal, while exactly 4096 pass.
  auto bytes = platform::read_at_most(opened->fd, limit + 1);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() > limit) return std::unexpected(std::make_error_code(std::errc::bad_message));
  return bytes;
}

std::string write_file_record_json(const Record& record) { return uploaded_file::record_file_text(record); }

// The owner and digest are left out of this client-facing value. The status is constant because
// commit_upload builds it once the record is on disk.
json::Object openai_file_value(const Record& record) {
  json::Object file;
  file["id"] = record.id;
  file["object"] = "file";
  file["filename"] = record.filename;
  file["bytes"] = record.bytes;
  file["created_at"] = record.created_at;
  file["expires_at"] = record.expires_at;
  file["purpose"] = "user_data";
  file["status"] = "processed";
  return file;
}

}  // namespace tavrin::server
