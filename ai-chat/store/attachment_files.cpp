/*
 * Copies a source file into the store's attachments folder under a new id, records it in the
 * database and reads it back with its digest checked. add_attachment_file reads the whole source
 * into memory, writes and syncs the copy, then inserts its row and a reference from the chat.
 * Until that is settled, an in-flight mark kept in the store under the store lock tells a clean-up
 * to leave the id alone. remove_pending_attachment deletes such a reference and then runs the
 * clean-up.
 */
#include "ai-chat/store/attachment_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "ai-chat/store/chats.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/unicode.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/last_error.hpp"
#include "ai-platform/plain_file.hpp"
#include "ai-platform/process_launcher.hpp"

namespace fs = std::filesystem;

namespace tavrin::chat {

namespace {

// Counts bytes, not characters: 128 letters of two bytes each make 256 and are too long.
constexpr std::size_t max_name_bytes = 255;

using platform::last_error;

// The source as it is at the moment it is opened: a link is refused before
// opening and cannot be slipped in afterwards (O_NOFOLLOW); kind and size
// come from the open file itself.
ChatResult<std::string> read_source(const fs::path& source, std::uint64_t size_limit) {
  struct stat info {};
  if (::lstat(source.c_str(), &info) != 0) {
    // A path typed into the file chooser may name nothing: that is the person's to mend, not storage's.
    if (errno == ENOENT || errno == ENOTDIR) return chat_failure("ATTACHMENT_SOURCE_MISSING");
    return std::unexpected(storage_error(last_error()));
  }
  if (S_ISLNK(info.st_mode)) return chat_failure("FILE_SIZE_LIMIT");
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a pipe, and O_NOCTTY
  // keeps a terminal from becoming the process's controlling one.
  platform::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    // With O_NOFOLLOW, ELOOP is the answer when the path became a link after the lstat, so it gets
    // the same code as a link found there.
    if (errno == ELOOP) return chat_failure("FILE_SIZE_LIMIT");
    return std::unexpected(storage_error(last_error()));
  }
  // Fills info again from the descriptor, because the name may point to another file than the one
  // lstat saw.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(storage_error(last_error()));
  if (S_ISDIR(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > size_limit)
    return chat_failure("FILE_SIZE_LIMIT");
  // One byte past the limit shows a file that grew while it was read.
  const std::size_t read_limit =
      size_limit >= std::numeric_limits<std::size_t>::max() ? size_limit : static_cast<std::size_t>(size_limit) + 1;
  // With a limit of 100 up to 101 bytes are read, and 101 means too large. The extra byte is not
  // added when the limit already fills size_t, where the sum would wrap to 0.
  auto bytes = platform::read_at_most(fd, read_limit);
  if (!bytes) return std::unexpected(storage_error(bytes.error()));
  if (bytes->size() > size_limit) return chat_failure("FILE_SIZE_LIMIT");
  return std::move(*bytes);
}

// One write may take only part of the bytes: if 4 of 10 are written, the loop goes on with the
// other 6. EINTR means that nothing was written, so the same bytes are tried again.
ChatResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(storage_error(last_error()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A new file that did not exist before, on disk with its folder entry.
ChatResult<void> write_new_copy(const fs::path& folder, const std::string& id, std::string_view bytes) {
  const fs::path file = folder / id;
  // O_EXCL makes an existing file with this id an error instead of overwriting it, and 0600 leaves
  // access to the owner alone.
  platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(storage_error(last_error()));
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (::fsync(fd.get()) != 0) return std::unexpected(storage_error(last_error()));
  // release hands over the descriptor so that UniqueFd does not close it a second time, and
  // closing it here lets a late write error be reported.
  if (::close(fd.release()) != 0) return std::unexpected(storage_error(last_error()));
  if (auto synced = platform::sync_folder(folder); !synced) return std::unexpected(storage_error(synced.error()));
  return {};
}

// The id stays marked from before its file exists until its row is
// committed or given up, so a clean-up in between leaves the file alone.
class InFlightMark {
 public:
  InFlightMark(HistoryStore& store, std::string id) : store_(store), id_(std::move(id)) {
    store_.lock().in_flight().insert(id_);
  }
  ~InFlightMark() {
    // Covers the early returns. After release the id is already gone, and the store lock is not
    // taken again.
    if (!released_) store_.lock().in_flight().erase(id_);
  }
  InFlightMark(const InFlightMark&) = delete;
  InFlightMark& operator=(const InFlightMark&) = delete;
  // Under a store lock the caller already holds.
  void release(StoreLock& lock) {
    lock.in_flight().erase(id_);
    released_ = true;
  }

 private:
  HistoryStore& store_;
  std::string id_;
  bool released_ = false;
};

// The values go in by position, so their order must match the table's columns, the digest being
// last. The reference's NULL message_id marks the attachment as pending, which is what
// remove_pending_attachment looks for.
ChatResult<void> record_attachment(StoreLock& lock, std::string_view chat_id, const AttachmentInfo& info,
                                   const std::string& digest) {
  return in_transaction(lock, [&]() -> ChatResult<void> {
    auto row = lock.prepare("INSERT INTO attachments VALUES(?,?,?,?,?,?)")
                   .bind(info.id, info.name, info.bytes, info.mime, info.kind, digest)
                   .run();
    if (!row) return row;
    return lock.prepare("INSERT INTO attachment_refs(chat_id,file_id,message_id) VALUES(?,?,NULL)")
        .bind(chat_id, info.id)
        .run();
  });
}

ChatResult<std::string> recorded_digest(HistoryStore& store, const std::string& id) {
  StoreLock lock = store.lock();
  Statement statement = lock.prepare("SELECT sha256 FROM attachments WHERE id=?");
  auto row = statement.bind(id).step();
  // A failed query and a missing row give the same code, so the caller cannot tell them apart.
  if (!row || !*row) return chat_failure("LOCAL_DATABASE_UNAVAILABLE");
  std::string digest = statement.text(0);
  if (!statement.row_status()) return chat_failure("LOCAL_DATABASE_UNAVAILABLE");
  return digest;
}

}  // namespace

ChatResult<void> check_attachment_name(std::string_view name) {
  if (name.empty() || name.size() > max_name_bytes || !json::is_valid_utf8(name)) return chat_failure("INVALID_FILENAME");
  std::size_t pos = 0;
  while (pos < name.size()) {
    const auto c = next_code_point(name, pos);
    // Refuses control characters: those below 0x20, such as a newline (0x0A), and 0x7F to 0x9F.
    // 0x20 and 0xA0 pass. next_code_point moves pos forward, which is what ends the loop.
    if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return chat_failure("INVALID_FILENAME");
  }
  return {};
}

ChatResult<AttachmentInfo> add_attachment_file(HistoryStore& store, std::string_view chat_id, const fs::path& source,
                                               std::string_view kind, std::string_view mime,
                                               std::uint64_t size_limit) {
  if (auto chat = get_chat_draft(store, chat_id); !chat) return std::unexpected(chat.error());
  auto pending = list_attachments(store, chat_id, std::nullopt);
  if (!pending) return std::unexpected(pending.error());
  if (pending->size() >= max_pending_attachments) return chat_failure("ATTACHMENT_LIMIT");
  auto bytes = read_source(source, size_limit);
  if (!bytes) return std::unexpected(bytes.error());

  // Only the last part of the path becomes the name, so /home/a/photo.png is shown as photo.png;
  // the copy on disk is named by the id. The size is that of the bytes read, not the one reported
  // by fstat.
  AttachmentInfo info{new_local_id(), source.filename().native(), bytes->size(), std::string(mime),
                      std::string(kind)};
  if (auto named = check_attachment_name(info.name); !named) return std::unexpected(named.error());

  const fs::path folder = store.attachments_folder();
  // Must come before the file is created, or a clean-up could find a file that has no row yet and
  // delete it.
  InFlightMark mark(store, info.id);
  // A partly written file stays for the clean-up once the mark is gone.
  if (auto written = write_new_copy(folder, info.id, *bytes); !written) return std::unexpected(written.error());
  // Hashes the bytes in memory that were also written, and does so before the store lock is taken,
  // so a large file does not hold it up.
  const std::string digest = sha256_hex(*bytes);
  StoreLock lock = store.lock();
  auto recorded = record_attachment(lock, chat_id, info, digest);
  // Released under the same lock that recorded the row, so no clean-up can run between the two.
  // This also keeps the mark's destructor from asking for the lock.
  mark.release(lock);
  // Without a row nothing refers to the copy, so it is removed at once, still under the lock.
  if (!recorded) {
    ::unlink((folder / info.id).c_str());
    return std::unexpected(recorded.error());
  }
  return info;
}

ChatResult<std::string> read_attachment_data(HistoryStore& store, const AttachmentInfo& attachment) {
  // The id becomes part of a file path below, so its form is checked first.
  if (auto valid = validate_local_id(attachment.id); !valid) return std::unexpected(valid.error());
  if (attachment.bytes > max_attachment_read_bytes) return chat_failure("FILE_SIZE_LIMIT");
  const fs::path file = store.attachments_folder() / attachment.id;
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) return std::unexpected(storage_error(last_error()));
  if (S_ISLNK(info.st_mode)) return chat_failure("UNSAFE_STORAGE_PATH");
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    if (errno == ELOOP) return chat_failure("UNSAFE_STORAGE_PATH");
    return std::unexpected(storage_error(last_error()));
  }
  // The extra byte exposes a file that has grown: with 100 recorded, a longer file yields 101 and
  // fails the size comparison below.
  auto bytes = platform::read_at_most(fd, static_cast<std::size_t>(attachment.bytes) + 1);
  if (!bytes) return std::unexpected(storage_error(bytes.error()));
  auto digest = recorded_digest(store, attachment.id);
  if (!digest) return std::unexpected(digest.error());
  // The digest comes from the database, not from the caller's attachment. A wrong size settles the
  // matter without hashing.
  if (bytes->size() != attachment.bytes || sha256_hex(*bytes) != *digest) return chat_failure("ATTACHMENT_DAMAGED");
  return std::move(*bytes);
}

ChatResult<void> remove_pending_attachment(HistoryStore& store, std::string_view chat_id,
                                           std::string_view attachment_id) {
  {
    // The inner block gives the lock back before remove_unreferenced_attachments works on the
    // store. The NULL condition spares references that belong to a message.
    StoreLock lock = store.lock();
    auto removed = lock.prepare("DELETE FROM attachment_refs WHERE chat_id=? AND file_id=? AND message_id IS NULL")
                       .bind(chat_id, attachment_id)
                       .run();
    if (!removed) return removed;
  }
  return remove_unreferenced_attachments(store);
}

}  // namespace tavrin::chat
