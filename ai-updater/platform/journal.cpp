/*
 * Stores the transaction record as one JSON file and hands out flock locks on files beside it.
 * Reading parses the whole file, and an absent file counts as no transaction, not as a failure.
 * Writing serializes first, so a record that cannot be serialized leaves the old file untouched.
 * write_journal takes no lock itself: a caller that reads, changes and writes must hold one across
 * all three steps.
 */
#include "ai-updater/platform/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "ai-platform/data_paths.hpp"
#include "ai-platform/file_text.hpp"
#include "ai-platform/updater_storage.hpp"

namespace tavrin::updater {

namespace {

constexpr int lock_attempts = 20;
constexpr std::chrono::milliseconds lock_pause{5};

}  // namespace

CodeResult<platform::UniqueFd> lock_storage_file(std::string_view name) {
  const std::filesystem::path path = platform::storage_root() / std::string(name);
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return code("UPDATE_JOURNAL_FAILED");
  // LOCK_NB keeps flock from waiting, so the wait is bounded here: 20 tries with 5 ms after each
  // give up after roughly 100 ms.
  for (int attempt = 0; attempt < lock_attempts; ++attempt) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    std::this_thread::sleep_for(lock_pause);
  }
  return code("UPDATE_IN_PROGRESS");
}

CodeResult<std::optional<Transaction>> read_journal() {
  const std::filesystem::path path = platform::storage_root() / "active.json";
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<Transaction>{};
    return code("UPDATE_JOURNAL_FAILED");
  }
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return code("UPDATE_JOURNAL_FAILED");
    if (count == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  auto transaction = parse_transaction_json(bytes);
  if (!transaction) return code("UPDATE_JOURNAL_INVALID");
  return std::optional<Transaction>(std::move(*transaction));
}

CodeResult<void> write_protected_json(const std::filesystem::path& path, std::string_view compact) {
  if (!platform::write_file_atomically(path, compact)) return code("UPDATE_JOURNAL_FAILED");
  return platform::protect_storage_file(path);
}

CodeResult<void> write_journal(const Transaction& transaction) {
  const std::optional<std::string> text = serialize_transaction(transaction);
  if (!text) return code("UPDATE_JOURNAL_FAILED");
  return write_protected_json(platform::storage_root() / "active.json", *text);
}

// A journal that cannot be read or parsed gives the same answer as one that blocks nothing.
CodeResult<void> transaction_active() {
  auto journal = read_journal();
  if (!journal || !blocks_new_transaction(*journal)) return code("UPDATE_NOT_ACTIVE");
  return {};
}

}  // namespace tavrin::updater
