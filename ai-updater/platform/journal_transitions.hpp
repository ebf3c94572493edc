#pragma once
// Every change of the journal's transaction after its creation: lock,
// re-read, the same id byte for byte, the precondition, the change, the
// time stamp, write. Each returns the record as written or one code.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ai-updater/contract/transaction.hpp"
#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

// The time stamp of every transition; tests may replace it.
using UnixClock = std::function<std::uint64_t()>;
std::uint64_t unix_now_seconds();
void set_transition_clock(UnixClock clock);
std::uint64_t transition_now();

CodeResult<Transaction> set_transaction_phase(std::string_view id, std::string_view phase);
CodeResult<Transaction> mark_ready(std::string_view id, std::uint64_t size);
CodeResult<Transaction> record_download_progress(std::string_view id, std::uint64_t bytes, std::uint64_t size);
CodeResult<Transaction> fail_transaction(std::string_view id, std::string_view error);
CodeResult<Transaction> fail_transaction_now(std::string_view id, std::string_view error);
CodeResult<Transaction> mark_download_interrupted(std::string_view id);
CodeResult<Transaction> cancel_transaction(std::string_view id);
CodeResult<Transaction> begin_apply(std::string_view id);
// The worker of a "ready" transaction holds the chat coordination; refused
// with "UPDATE_CANCELLED" once the transaction is no longer "ready".
CodeResult<Transaction> mark_chat_held(std::string_view id);
// Clears `chat_held`: a new worker holds nothing yet.
CodeResult<Transaction> record_worker_pid(std::string_view id, std::uint32_t pid);

// The steps of applying and rolling back; flags only ever move forward.
CodeResult<Transaction> mark_install_started(std::string_view id);
CodeResult<Transaction> record_transaction_error(std::string_view id, std::string_view error);
CodeResult<Transaction> require_recovery(std::string_view id, std::string_view error);
CodeResult<Transaction> resume_applying(std::string_view id);
// Once per transaction: "UPDATE_RECOVERY_ALREADY_ATTEMPTED" the second time.
CodeResult<Transaction> begin_recovery(std::string_view id);
CodeResult<Transaction> mark_rollback_installed(std::string_view id);
CodeResult<Transaction> mark_rollback_restored(std::string_view id);

}  // namespace tavrin::updater
