/*
 * Puts the server back on its previous version after a failed update, and takes up a transaction
 * that was left waiting. A rollback is one fixed chain: check the cached package, stop the
 * services, install, restore data and programs, start, check health, mark recovered. The first
 * step that fails ends the chain and its code goes up unchanged, while the journal keeps the last
 * step recorded. Named kill points stand between the steps. Recovery either completes an update
 * that it finds healthy or hands the transaction to a new worker process.
 */
#include "ai-updater/helper/rollback.hpp"

#include "ai-platform/updater_storage.hpp"
#include "ai-updater/chat/chat_backup.hpp"
#include "ai-updater/contract/cached_release.hpp"
#include "ai-updater/helper/health_check.hpp"
#include "ai-updater/helper/kill_points.hpp"
#include "ai-updater/helper/server_snapshot.hpp"
#include "ai-updater/platform/child_processes.hpp"
#include "ai-updater/platform/failure_cause.hpp"
#include "ai-updater/platform/journal.hpp"
#include "ai-updater/platform/journal_transitions.hpp"
#include "ai-updater/platform/service_control.hpp"
#include "ai-updater/platform/service_log.hpp"
#include "ai-updater/platform/storage_layout.hpp"
#include "ai-updater/platform/updater_settings.hpp"

namespace tavrin::updater {
namespace fs = std::filesystem;

namespace {

// A journal step, then its kill point.
CodeResult<void> recorded(std::string_view point, const CodeResult<Transaction>& step) {
  // A failed journal step returns before the kill point, so reaching the point means that the step
  // is on record.
  if (!step) return std::unexpected(step.error());
  kill_point(point);
  return {};
}

// Wraps a step in two named kill points: "restore-data" gives "before-restore-data" and
// "after-restore-data". The second is reached only when the body succeeded; a failure is returned
// as it came.
CodeResult<void> around(std::string_view step, const std::function<CodeResult<void>()>& body) {
  kill_point(std::string("before-") + std::string(step));
  auto result = body();
  if (result) kill_point(std::string("after-") + std::string(step));
  return result;
}

}  // namespace

fs::path snapshot_folder_of(std::string_view id) { return platform::storage_root() / "snapshots" / std::string(id); }

CodeResult<bool> install_cached_package(const Config& config, std::string_view id, std::string_view version) {
  auto reboot = run_installer(cached_package_path(version), config,
                              snapshot_folder_of(id) / std::string(installer_output_name));
  auto reloaded = reload_service_units();
  // Asks whether dpkg succeeded, not whether a restart is wanted: a result holding true passes on.
  // When both dpkg and the reload failed, the caller gets dpkg's code.
  if (!reboot) {
    log_line("dpkg could not install tavrin-ai-server " + std::string(version) + " (" + reboot.error() + ").");
    return reboot;
  }
  log_line("dpkg installed tavrin-ai-server " + std::string(version) + ".");
  if (!reloaded) return std::unexpected(reloaded.error());
  return reboot;
}

// The journal is marked last, so a restore cut between data and programs is not on record as done.
CodeResult<void> restore_snapshot(const Config& config, std::string_view id) {
  const fs::path snapshot = snapshot_folder_of(id);
  if (auto data = around("restore-data", [&] { return restore_server_data(config.data_directory, snapshot); }); !data)
    return data;
  const fs::path installation = fs::path(config.server_executable).parent_path();
  // A bare file name as the server's path has no parent folder, so there is no place to restore
  // programs to. The data has already been put back by then.
  if (installation.empty()) return code("UPDATE_INSTALLATION_UNSAFE");
  if (auto programs = around("restore-programs", [&] { return restore_chat_backup(installation, snapshot); });
      !programs)
    return programs;
  return recorded("rollback-restored", mark_rollback_restored(id));
}

CodeResult<void> verify_and_log(const Config& config, std::string_view version, std::uint64_t timeout_seconds) {
  const std::string server = "tavrin-ai-server " + std::string(version);
  auto verified = verify_installation(config, version, timeout_seconds);
  if (verified) {
    log_line(server + " passed its health check.");
    return verified;
  }
  // The cause stays noted for the update's last line.
  const std::string cause = take_failure_cause();
  const std::string said = cause.empty() ? "" : ": " + cause;
  // Only this code gets the seconds waited; every other failure is told as a mismatch with the
  // installed bundle, with its code in brackets.
  if (verified.error() == "UPDATE_HEALTH_TIMEOUT") {
    log_line(server + " did not pass its health check within " + std::to_string(timeout_seconds) + " s" + said +
             " (UPDATE_HEALTH_TIMEOUT).");
  } else {
    log_line(server + " does not match its installed bundle" + said + " (" + verified.error() + ").");
  }
  note_failure_cause(cause);
  return verified;
}

namespace {

// Steps 2 to 12 of a rollback begun.
CodeResult<void> roll_back_from(const Config& config, const Transaction& transaction) {
  const std::string& id = transaction.id;
  // Checked before anything is stopped, so a rollback that lacks a usable package leaves the
  // services as they were.
  if (auto cached = verify_cached_release(transaction.previous_version, updater_settings().catalog.release_key);
      !cached)
    return std::unexpected(cached.error());
  if (auto stopped = around("rollback-stop", stop_server_services); !stopped) return stopped;
  // Not wrapped in around(), which carries no value: this step also returns the restart flag.
  kill_point("before-rollback-install");
  auto reboot = install_cached_package(config, id, transaction.previous_version);
  if (!reboot) return std::unexpected(reboot.error());
  // A restart asked for here ends the rollback before it is marked installed, so neither data nor
  // programs are restored in this run.
  if (*reboot) return code("UPDATE_RECOVERY_REBOOT_REQUIRED");
  kill_point("after-rollback-install");
  // Recorded before the restore starts, so the journal tells a cut during the restore from one
  // during the installation.
  if (auto installed = recorded("rollback-installed", mark_rollback_installed(id)); !installed) return installed;
  if (auto restored = restore_snapshot(config, id); !restored) return restored;
  if (auto started = around("rollback-start", start_server_services); !started) return started;
  if (auto healthy = verify_and_log(config, transaction.previous_version, transaction.health_timeout_seconds);
      !healthy)
    return healthy;
  return recorded("recovered", set_transaction_phase(id, "recovered"));
}

}  // namespace

CodeResult<void> roll_back_update(const Config& config, std::string_view id, std::string_view cause) {
  auto begun = begin_recovery(id);
  if (!begun) return std::unexpected(begun.error());
  kill_point("recovering");
  // Refers into `begun`, which must therefore live as long as the texts below are built from it.
  const Transaction& transaction = *begun;
  const std::string update = "The update to " + transaction.version;
  // Why the update is rolled back: what failed, else the journal's code.
  const std::string why = cause.empty() ? "(" + transaction.error.value_or("no error") + ")" : std::string(cause);
  log_line(update + " is rolled back to " + transaction.previous_version + ".");
  auto rolled = roll_back_from(config, transaction);
  if (rolled) {
    // Without a cause and with the journal's code UPDATE_HEALTH_TIMEOUT, the line ends "it failed
    // (UPDATE_HEALTH_TIMEOUT)."
    log_line(update + " was rolled back: " + transaction.previous_version + " runs again (recovered); it failed " +
             why + ".");
  } else {
    const std::string noted = take_failure_cause();
    log_line("The rollback to " + transaction.previous_version + " failed" + (noted.empty() ? "" : ": " + noted) +
             " (" + rolled.error() + "): " + update + ", which failed " + why +
             ", is left for recovery (recovery_required); tavrin-ai-updater --recover takes it up.");
  }
  return rolled;
}

CodeResult<void> recover_transaction() {
  if (auto elevated = platform::require_elevation(); !elevated) return elevated;
  // Taken before the journal is read and held until resume_applying has returned, so another
  // holder of this lock cannot act on the transaction in between.
  auto lock = lock_storage_file("worker.lock");
  if (!lock) return std::unexpected(lock.error());
  auto journal = read_journal();
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) return code("UPDATE_TRANSACTION_UNKNOWN");
  const Transaction transaction = **journal;
  // Any phase but these two is refused before a service is touched.
  if (transaction.phase != "reboot_required" && transaction.phase != "recovery_required") {
    return code("UPDATE_RECOVERY_NOT_REQUIRED");
  }
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  // A worker that died between dpkg and its reload left systemd the units
  // of the version before.
  (void)reload_service_units();
  (void)start_server_services();
  // The results of the reload and the start above are dropped because this check decides. If the
  // new version is healthy, the update is only marked completed and no worker starts. Once a
  // rollback was attempted, the new version is no longer the goal and the check is skipped.
  if (!transaction.rollback_attempted &&
      verify_installation(*config, transaction.version, transaction.health_timeout_seconds)) {
    auto completed = set_transaction_phase(transaction.id, "completed");
    if (!completed) return std::unexpected(completed.error());
    log_line("The update to " + transaction.version + " is completed: --recover found it healthy.");
    return {};
  }
  if (auto resumed = resume_applying(transaction.id); !resumed) return std::unexpected(resumed.error());
  // Let go before the spawn, so that this process no longer holds the lock when the worker starts.
  lock = platform::UniqueFd();
  auto pid = spawn_worker(transaction.id, platform::storage_root());
  if (!pid) return std::unexpected(pid.error());
  // The pid is known only after the spawn, so the worker already runs if recording it fails.
  if (auto recorded_pid = record_worker_pid(transaction.id, *pid); !recorded_pid)
    return std::unexpected(recorded_pid.error());
  return {};
}

}  // namespace tavrin::updater
