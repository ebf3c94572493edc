#pragma once
// Bringing a failed or cut update back to a working server: the previous
// version reinstalled from the cache, data and programs restored from the
// transaction's snapshot, each step recorded before the next; and
// `--recover`, which takes up a transaction left for a restart or a person.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "ai-updater/contract/update_code.hpp"
#include "ai-updater/contract/updater_config.hpp"

namespace tavrin::updater {

// <root>/snapshots/<id>: the server data snapshot and the programs' backup.
std::filesystem::path snapshot_folder_of(std::string_view id);

// The cached package of `version` installed (its output kept in the
// snapshot folder), then the units reloaded whatever dpkg's outcome, since
// what it unpacked stays: true when the package asks for a restart of the
// machine. The codes of run_installer, or "UPDATE_SERVICE_FAILED" when the
// package installed but the units could not be reloaded.
CodeResult<bool> install_cached_package(const Config& config, std::string_view id, std::string_view version);

// verify_installation of `version`, with its outcome in one line of the log
// that names the failure's cause, which stays noted (failure_cause.hpp).
CodeResult<void> verify_and_log(const Config& config, std::string_view version, std::uint64_t timeout_seconds);

// Does not record its failure; its caller does. The log says that it begins
// and how it ends, with why the update failed: `cause` ("while starting the
// services: ... (UPDATE_SERVICE_FAILED)"), else the journal's code.
CodeResult<void> roll_back_update(const Config& config, std::string_view id, std::string_view cause = {});

// Restores data and programs, marks them restored (the worker's "finish the
// restore" and step 6 to 9 of a rollback).
CodeResult<void> restore_snapshot(const Config& config, std::string_view id);

CodeResult<void> recover_transaction();

}  // namespace tavrin::updater
