/*
 * Changes the stored transaction one step at a time. Each public step passes a small function to
 * transition, which holds the lock while it re-reads the record, checks the id, applies the
 * function, stamps the time and writes. Because the phase is tested on the freshly read record, a
 * step that lost a race, such as progress arriving after a cancel, is refused instead of
 * overwriting the newer phase. The clock behind the stamp is shared by the process and guarded by
 * its own mutex.
 */
#include "ai-updater/platform/journal_transitions.hpp"

#include <chrono>
#include <mutex>
#include <optional>

#include "ai-updater/platform/journal.hpp"

namespace tavrin::updater {

namespace {

std::mutex clock_mutex;
// A static inside a function is set up at first use, so the clock works even when called during
// the start of other static objects. Callers hold clock_mutex while they use the reference.
UnixClock& clock_slot() {
  static UnixClock clock = unix_now_seconds;
  return clock;
}

// The refusal code when the precondition fails, none when the change may go on.
using Change = std::function<std::optional<std::string>(Transaction&)>;

// The lock is a local handle and so is held until return, past the write. A refusal returns before
// the write, leaving the file and its time stamp as they were.
CodeResult<Transaction> transition(std::string_view id, const Change& change) {
  auto lock = lock_storage_file("journal.lock");
  if (!lock) return std::unexpected(lock.error());
  auto journal = read_journal();
  if (!journal) return std::unexpected(journal.error());
  // No journal and a journal of another transaction give the same code, so a worker left from an
  // earlier transaction cannot change the current one.
  if (!*journal || (*journal)->id != id) return code("UPDATE_TRANSACTION_UNKNOWN");
  Transaction record = std::move(**journal);
  if (auto refused = change(record)) return code(std::move(*refused));
  record.updated_at = transition_now();
  if (auto written = write_journal(record); !written) return std::unexpected(written.error());
  return record;
}

}  // namespace

std::uint64_t unix_now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A system clock set before 1970 gives a negative count, which would turn into a huge unsigned
  // number; it reads as 0 instead.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void set_transition_clock(UnixClock clock) {
  std::lock_guard guard(clock_mutex);
  // An empty function restores the system clock, since calling an empty std::function would throw.
  clock_slot() = clock ? std::move(clock) : UnixClock(unix_now_seconds);
}

std::uint64_t transition_now() {
  std::lock_guard guard(clock_mutex);
  // The clock runs while the mutex is held, so a replacement must not call transition_now or
  // set_transition_clock itself: the mutex is not recursive.
  return clock_slot()();
}

// No precondition on the old phase: the caller must know that the move is allowed.
CodeResult<Transaction> set_transaction_phase(std::string_view id, std::string_view phase) {
  return transition(id, [&](Transaction& t) -> std::optional<std::string> {
    t.phase = std::string(phase);
    return std::nullopt;
  });
}

CodeResult<Transaction> mark_ready(std::string_view id, std::uint64_t size) {
  return transition(id, [&](Transaction& t) -> std::optional<std::string> {
    // A download that finishes after a cancel finds the phase "cancelled" and is refused, so it
    // cannot bring the transaction back as "ready".
    if (t.phase != "downloading") return "UPDATE_CANCELLED";
    t.phase = "ready";
    t.bytes = size;
    t.total = size;
    return std::nullopt;
  });
}

CodeResult<Transaction> record_download_progress(std::string_view id, std::uint64_t bytes, std::uint64_t size) {
  return transition(id, [&](Transaction& t) -> std::optional<std::string> {
    if (t.phase != "downloading") return "UPDATE_CANCELLED";
    t.bytes = bytes;
    t.total = size;
    return std::nullopt;
  });
}

CodeResult<Transaction> fail_transaction(std::string_view id, std::string_view error) {
  return transition(id, [&](Transaction& t) -> std::optional<std::string> {
    // A transaction that has already ended keeps its phase and error. The call still succeeds and
    // stamps the time, so the caller must look at the returned record to see which outcome stands.
    if (!is_terminal_phase(t)) {
      t.phase = "failed";
      t.error = std::string(error);
      t.chat_held.reset();
    }
    return std::nullopt;
  });
}

// Unlike fail_transaction this overwrites whatever phase is there, an ended one included.
CodeResult<Transaction> fail_transaction_now(std::string_view id, std::string_view error) {
  return transition(id, [&](Transaction& t) -> std::optional<std::string> {
    t.phase = "failed";
    t.error = std::string(error);
    t.chat_held.reset();
    return std::nullopt;
  });
}

CodeResult<Transaction> mark_download_interrupted(std::string_view id) {
  return fail_transaction_now(id, "UPDATE_DOWNLOAD_INTERRUPTED");
}

CodeResult<Transaction> cancel_transaction(std::string_view id) {
  return transition(id, [&](Transaction& t) -> std::optional<std::string> {
    // Once the phase is "applying" a cancel is refused; begin_apply and this step take the same
    // lock, so just one of the two can win from "ready".
    if (t.phase != "downloading" && t.phase != "ready") return "UPDATE_CANNOT_CANCEL";
    t.phase = "cancelled";
    t.chat_held.reset();
    return std::nullopt;
  });
}

CodeResult<Transaction> begin_apply(std::string_view id) {
  return transition(id, [&](Transaction& t) -> std::optional<std::string> {
    if (t.phase != "ready") return "UPDATE_NOT_READY";
    t.phase = "applying";
    t.chat_held.reset();
    return std::nullopt;
  });
}

CodeResult<Transaction> mark_chat_held(std::string_view id) {
  return transition(id, [&](Transaction& t) -> std::optional<std::string> {
    if (t.phase != "ready") return "UPDATE_CANCELLED";
    t.chat_held = true;
    return std::nullopt;
  });
}

CodeResult<Transaction> record_worker_pid(std::string_view id, std::uint32_t pid) {
  return transition(id, [&](Transaction& t) -> std::optional<std::string> {
    t.worker_pid = pid;
    // A new worker holds nothing yet.
    t.chat_held.reset();
    return std::nullopt;
  });
}

CodeResult<Transaction> mark_install_started(std::string_view id) {
  return transition(id, [](Transaction& t) -> std::optional<std::string> {
    t.install_started = true;
    return std::nullopt;
  });
}

CodeResult<Transaction> record_transaction_error(std::string_view id, std::string_view error) {
  return transition(id, [&](Transaction& t) -> std::optional<std::string> {
    t.error = std::string(error);
    return std::nullopt;
  });
}

CodeResult<Transaction> require_recovery(std::string_view id, std::string_view error) {
  return transition(id, [&](Transaction& t) -> std::optional<std::string> {
    t.phase = "recovery_required";
    t.error = std::string(error);
    return std::nullopt;
  });
}

// Sets the flag and the phase in one write, so no reader sees "applying" here without
// install_started. An error recorded earlier stays in the record.
CodeResult<Transaction> resume_applying(std::string_view id) {
  return transition(id, [](Transaction& t) -> std::optional<std::string> {
    t.install_started = true;
    t.phase = "applying";
    return std::nullopt;
  });
}

CodeResult<Transaction> begin_recovery(std::string_view id) {
  return transition(id, [](Transaction& t) -> std::optional<std::string> {
    // The flag decides, not the phase. It is stored in the same write as "recovering", so a
    // process that dies right after still finds the attempt spent.
    if (t.rollback_attempted) return "UPDATE_RECOVERY_ALREADY_ATTEMPTED";
    t.rollback_attempted = true;
    t.phase = "recovering";
    return std::nullopt;
  });
}

CodeResult<Transaction> mark_rollback_installed(std::string_view id) {
  return transition(id, [](Transaction& t) -> std::optional<std::string> {
    t.rollback_installed = true;
    return std::nullopt;
  });
}

CodeResult<Transaction> mark_rollback_restored(std::string_view id) {
  return transition(id, [](Transaction& t) -> std::optional<std::string> {
    t.rollback_restored = true;
    return std::nullopt;
  });
}

}  // namespace tavrin::updater
