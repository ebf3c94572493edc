/*
 * Brings one release package into the cache. Bytes flow from the catalog request through a sink
 * into a memory buffer, and from there in chunks to a temporary file, with the journal told of the
 * progress after each chunk. Only a file that passed verification gets its final name, and its
 * release document is written last. The abort flag is looked at for every received piece and again
 * before each progress record.
 */
#include "ai-updater/helper/package_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "ai-core/tokens.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-updater/contract/cached_release.hpp"
#include "ai-updater/contract/catalog_client.hpp"
#include "ai-updater/contract/release_rules.hpp"
#include "ai-updater/platform/journal.hpp"
#include "ai-updater/platform/failure_cause.hpp"
#include "ai-updater/platform/journal_transitions.hpp"
#include "ai-updater/platform/safe_files.hpp"
#include "ai-updater/platform/updater_settings.hpp"

namespace tavrin::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view unavailable = "UPDATE_STORAGE_UNAVAILABLE";

// Maps six random characters onto 62 letters and digits: 'a' is 97, 97 % 62 is 35, which gives
// 'J'. The token must have at least six characters.
std::string temporary_name() {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string random = random_token();
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name.push_back(alphabet[static_cast<unsigned char>(random[i]) % alphabet.size()]);
  return name;
}

// The temporary package file, removed unless it was renamed into place.
class TemporaryPackage {
 public:
  // Keeps a reference only, so the folder must outlive this object.
  explicit TemporaryPackage(const platform::SafeDirectory& folder) : folder_(folder) {}
  // An empty name means that nothing was created or that the file was renamed; in both cases there
  // is nothing to remove.
  ~TemporaryPackage() {
    fd_.reset();
    if (!name_.empty()) ::unlinkat(folder_.fd(), name_.c_str(), 0);
  }
  TemporaryPackage(const TemporaryPackage&) = delete;
  TemporaryPackage& operator=(const TemporaryPackage&) = delete;

  bool create() {
    for (int draw = 0; draw < 65536; ++draw) {
      std::string name = temporary_name();
      // O_EXCL makes the call fail on an existing name, links included, so the file is always a
      // new one. Mode 0600 keeps it private and not executable while it is being filled.
      platform::UniqueFd fd(::openat(folder_.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                     0600));
      if (fd) {
        fd_ = std::move(fd);
        name_ = std::move(name);
        return true;
      }
      // Only a name already taken is worth another draw; any other error would come back each
      // time.
      if (errno != EEXIST) return false;
    }
    return false;
  }
  bool open() const { return fd_.valid(); }
  // A write may take only part of the bytes: of 1000 with 600 taken, the loop goes on with the
  // last 400. An interrupted call is repeated.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t count = ::write(fd_.get(), bytes.data(), bytes.size());
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
  }
  // The package is run as its own install program: root's, executable by root alone.
  bool finish() {
    // The data is flushed before the rename, so that a crash cannot leave the final name on a file
    // whose contents never reached the disk.
    const bool flushed = ::fchmod(fd_.get(), 0700) == 0 && ::fsync(fd_.get()) == 0;
    // Closed on failure as well. Linux refuses to execute a file that is still open for writing.
    fd_.reset();
    return flushed;
  }
  const std::string& name() const { return name_; }
  bool rename_to(const char* target) {
    if (::renameat(folder_.fd(), name_.c_str(), folder_.fd(), target) != 0) return false;
    // Clearing the name keeps the destructor from trying to remove the file under its old name.
    name_.clear();
    return true;
  }

 private:
  const platform::SafeDirectory& folder_;
  platform::UniqueFd fd_;
  std::string name_;
};

// The whole header value must be one number that fits 64 bits: "12a" or an overflowing value gives
// none, just like a missing header. The caller then relies on counting the received bytes.
std::optional<std::uint64_t> declared_length(const platform::HttpClientHead& head) {
  const auto value = head.header("content-length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

}  // namespace

CodeResult<void> download_package(std::string_view id, const Release& release, const SignedRelease& signed_release,
                                  const AbortFlag& abort) {
  const UpdaterSettings& settings = updater_settings();
  const fs::path folder_path = platform::storage_root() / "cache" / release.version;
  if (auto created = platform::create_storage_directory(folder_path); !created) {
    note_failure_cause(folder_path, std::error_code(errno, std::generic_category()));
    return created;
  }
  auto folder = open_safe_folder(folder_path);
  if (!folder) return code("UPDATE_STORAGE_UNSAFE");
  // A cached package is kept only while the catalog still signs that very
  // package for its version; a version signed anew is downloaded again.
  if (const auto cached = verify_cached_release(release.version, settings.catalog.release_key);
      cached && cached->sha256 == release.sha256 && cached->size == release.size)
    return {};

  auto client = build_updater_catalog_client();
  if (!client) return std::unexpected(client.error());
  const std::string url = package_download_url(settings.catalog, release);

  TemporaryPackage package(*folder);
  std::uint64_t received = 0;
  std::string pending;
  // The order matters: the abort flag is read after the write and before the journal, so a
  // cancelled task does not record progress. At this point `received` equals the bytes in the
  // file, because the whole buffer has just been written.
  auto flush_pending = [&]() -> CodeResult<void> {
    if (pending.empty()) return {};
    if (!package.write(pending)) return failed_on(folder_path / package.name(), unavailable);
    pending.clear();
    if (abort->load()) return code("UPDATE_CANCELLED");
    auto progress = record_download_progress(id, received, release.size);
    if (!progress) return std::unexpected(progress.error());
    return {};
  };
  // The temporary file is created only once the head is accepted, so a length that contradicts the
  // release leaves nothing on disk.
  const CatalogHeadCheck head_check = [&](const platform::HttpClientHead& head) -> CodeResult<void> {
    const auto length = declared_length(head);
    if (length && *length != release.size) return code("UPDATE_PACKAGE_INTEGRITY");
    if (!package.create()) return failed_on(folder_path, unavailable);
    return {};
  };
  const CatalogBodySink sink = [&](std::string_view piece) -> CodeResult<void> {
    if (abort->load()) return code("UPDATE_CANCELLED");
    received += piece.size();
    // Tested before the piece is buffered, so no byte beyond the signed size reaches the file,
    // even when no length was declared.
    if (received > release.size) return code("UPDATE_PACKAGE_INTEGRITY");
    pending.append(piece);
    // Pieces are not split: 1,000,000 buffered bytes and a piece of 60,000 are written together as
    // 1,060,000.
    if (pending.size() >= download_chunk_limit) return flush_pending();
    return {};
  };
  if (auto sent = send_catalog_request(*client, settings.catalog, url, sink, abort, head_check); !sent)
    return std::unexpected(sent.error());
  if (!package.open()) return failed_on(folder_path, unavailable);
  // Writes the last chunk, which stayed below the limit and so was not flushed by the sink.
  if (auto flushed = flush_pending(); !flushed) return flushed;
  if (!package.finish()) return failed_on(folder_path / package.name(), unavailable);

  auto key = parse_trusted_key(settings.catalog.release_key);
  if (!key) return std::unexpected(key.error());
  // Verification reads the finished temporary file by its path, hence after the flush and before
  // the rename. On failure the destructor removes the file.
  if (auto verified = verify_package_file(folder_path / package.name(), release, *key); !verified) return verified;
  // The document of a package cached before goes first: an interrupted
  // replacement never leaves a package beside another package's document.
  if (::unlinkat(folder->fd(), "release.json", 0) != 0 && errno != ENOENT)
    return failed_on(folder_path / "release.json", unavailable);
  // Both names are in the same folder, so the rename replaces an older package in one step.
  if (!package.rename_to("package.deb")) return failed_on(folder_path / "package.deb", unavailable);
  const auto text = serialize_signed_release(signed_release);
  if (!text) return code("UPDATE_JOURNAL_FAILED");
  auto written = write_protected_json(folder_path / "release.json", *text);
  if (!written) note_failure_cause(folder_path / "release.json", std::error_code(errno, std::generic_category()));
  return written;
}

}  // namespace tavrin::updater
