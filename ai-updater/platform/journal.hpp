#pragma once
// The transaction journal `active.json` of the storage root and the lock
// files beside it. Readers never lock; every change is lock, read, change,
// write, unlock (journal_transitions.hpp).
#include <filesystem>
#include <optional>
#include <string_view>

#include "ai-platform/process_launcher.hpp"
#include "ai-updater/contract/transaction.hpp"
#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

// An exclusive flock on `<root>/<name>`, held while the handle lives. Taken
// on a fresh open file, so a second call in the same process contends like
// any other process. 20 tries 5 ms apart: "UPDATE_IN_PROGRESS"; a file that
// cannot be opened or created: "UPDATE_JOURNAL_FAILED".
CodeResult<platform::UniqueFd> lock_storage_file(std::string_view name);

// None when there is no journal; "UPDATE_JOURNAL_FAILED" when it cannot be
// read, "UPDATE_JOURNAL_INVALID" when it is not one Transaction.
CodeResult<std::optional<Transaction>> read_journal();

// Compact JSON through an atomic replacement, then root's with mode 0600:
// "UPDATE_JOURNAL_FAILED" or "UPDATE_STORAGE_UNSAFE" (content already in place).
CodeResult<void> write_protected_json(const std::filesystem::path& path, std::string_view compact);
CodeResult<void> write_journal(const Transaction& transaction);

// `--transaction-active`: success exactly when the journal blocks a new
// transaction; every other outcome is "UPDATE_NOT_ACTIVE".
CodeResult<void> transaction_active();

}  // namespace tavrin::updater
