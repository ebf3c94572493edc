/*
 * Carries one update in the journal to its end, or takes it up again where an earlier worker
 * stopped. run_worker checks its preconditions and takes worker.lock; a "ready" update then waits
 * in coordinate_before_apply, and apply_update picks a fresh installation, a rollback or the rest
 * of a rollback from the journal's flags. A failure goes to handle_update_failure, which ends the
 * update or rolls it back. The journal is what the next worker goes by, so the start of the
 * installation is recorded before the package is installed.
 */
#include "ai-updater/helper/worker.hpp"

#include <chrono>
#include <optional>
#include <thread>
#include <string>

#include "ai-core/tokens.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-updater/chat/chat_backup.hpp"
#include "ai-updater/chat/chat_coordination.hpp"
#include "ai-updater/contract/cached_release.hpp"
#include "ai-updater/contract/transaction.hpp"
#include "ai-updater/helper/health_check.hpp"
#include "ai-updater/helper/kill_points.hpp"
#include "ai-updater/helper/rollback.hpp"
#include "ai-updater/helper/server_snapshot.hpp"
#include "ai-updater/platform/child_processes.hpp"
#include "ai-updater/platform/failure_cause.hpp"
#include "ai-updater/platform/journal.hpp"
#include "ai-updater/platform/journal_transitions.hpp"
#include "ai-updater/platform/package_dependencies.hpp"
#include "ai-updater/platform/safe_files.hpp"
#include "ai-updater/platform/service_control.hpp"
#include "ai-updater/platform/service_log.hpp"
#include "ai-updater/platform/storage_layout.hpp"
#include "ai-updater/platform/updater_settings.hpp"

namespace tavrin::updater {
namespace fs = std::filesystem;

namespace {

// What the functions below share during one run. `start` does not follow later changes of the
// journal, except that coordinate_before_apply replaces it once the update is "applying"; code
// that needs the current flags reads the journal again. `step` is a view, so it must be given
// string literals or other text that outlives the run.
struct WorkerRun {
  std::string id;
  Config config;
  Transaction start;                       // the journal as the worker found it
  std::optional<platform::ChatLocks> chat;  // once taken
  std::string_view step = "starting";       // under way, as the journal's lines name it
};

// The step under way, and the file and the system's error where a file
// failed: what a failure's line in the journal says besides its code.
std::string failure_text(const WorkerRun& run, const std::string& failure) {
  const std::string cause = take_failure_cause();
  // With no file error known, a failed stop reads "while stopping the services
  // (UPDATE_SERVICE_FAILED)"; a cause goes between the step and the code.
  return "while " + std::string(run.step) + (cause.empty() ? "" : ": " + cause) + " (" + failure + ")";
}

// A line of the worker while the update is "ready", said only while it
// still is, under the journal's lock: a cancel, whose line follows its
// change of the journal, stays the update's last line.
void say_while_ready(const std::string& id, std::string_view line) {
  const auto lock = lock_storage_file("journal.lock");
  const auto journal = read_journal();
  // The line is held back when the journal is known to have moved on. If the lock or the journal
  // cannot be had, it is said all the same.
  if (lock && journal && *journal && ((*journal)->id != id || (*journal)->phase != "ready")) return;
  log_line(line);
}

// How an update that ends before anything was installed says so: the chat
// program's user who chose Stay cancels it; anything else refuses it.
std::string ended_before_installing(const std::string& failure) {
  // The text starts and ends with a space, because the callers join it between the version and the
  // failure's text.
  return failure == "UPDATE_CHAT_REFUSED" ? " is cancelled before anything was installed, "
                                          : " was refused before anything was installed, ";
}

// The "after-" point is passed on success alone, so a worker killed there has surely finished the
// step. The name is part of both kill points, which the tests list by their full text.
CodeResult<void> step(std::string_view name, const std::function<CodeResult<void>()>& body) {
  kill_point("before-" + std::string(name));
  auto result = body();
  if (result) kill_point("after-" + std::string(name));
  return result;
}

// The kill point comes after the write, so a worker killed there leaves the new phase for the next
// one to find.
CodeResult<void> phase(std::string_view id, std::string_view phase_text) {
  auto written = set_transaction_phase(id, phase_text);
  if (!written) return std::unexpected(written.error());
  kill_point(phase_text);
  return {};
}

// The end of a resumed rollback, with the old programs and data already back. "recovered" is
// written last: a worker killed before that leaves the flags as they are, and the next one starts
// and checks the server again.
CodeResult<void> restart_and_verify_previous(WorkerRun& run) {
  run.step = "starting the services";
  if (auto started = step("start", start_server_services); !started) return started;
  run.step = "checking the server's health";
  if (auto healthy = verify_and_log(run.config, run.start.previous_version, run.start.health_timeout_seconds);
      !healthy)
    return healthy;
  log_line("The update to " + run.start.version + " was rolled back: " + run.start.previous_version +
           " runs again (recovered); it failed (" + run.start.error.value_or("no error") + ").");
  return phase(run.id, "recovered");
}

// Asked before the chat program is asked to close and while the services
// run, so that a refused release disturbs nothing: dpkg would leave it
// half-installed. The package is verified first, as it is read.
CodeResult<void> check_release_dependencies(WorkerRun& run) {
  run.step = "checking the release's dependencies";
  const std::string& key = updater_settings().catalog.release_key;
  if (auto cached = verify_cached_release(run.start.version, key); !cached) return std::unexpected(cached.error());
  return check_package_dependencies(cached_package_path(run.start.version), run.start.version);
}

// Up to mark_install_started a failure needs no rollback, and handle_update_failure just starts
// the old server again; after it, the snapshot and the previous package are needed. That is why
// both packages are verified and both copies are made before the mark.
CodeResult<void> fresh_installation(WorkerRun& run) {
  const std::string& key = updater_settings().catalog.release_key;
  run.step = "checking the cached packages";
  if (auto cached = verify_cached_release(run.start.version, key); !cached) return std::unexpected(cached.error());
  // The previous version is what a rollback installs, so a gap in its cache has to stop the update
  // while the old server still runs.
  if (auto cached = verify_cached_release(run.start.previous_version, key); !cached)
    return std::unexpected(cached.error());
  const fs::path snapshot = snapshot_folder_of(run.id);
  const fs::path installation = fs::path(run.config.server_executable).parent_path();
  run.step = "stopping the services";
  // The services stop before the snapshot, so that the server does not change its data while it is
  // copied.
  if (auto stopped = step("stop", stop_server_services); !stopped) return stopped;
  run.step = "taking the snapshot of the server's data";
  if (auto saved = step("snapshot", [&] { return snapshot_server_data(run.config.data_directory, snapshot); }); !saved)
    return saved;
  run.step = "backing up the chat program's files";
  if (auto saved = step("backup", [&] { return backup_chat_files(installation, snapshot); }); !saved) return saved;
  run.step = "recording that the installation begins";
  // From here on a worker that takes the update up again rolls it back, even if the new package
  // was installed completely.
  auto started = mark_install_started(run.id);
  if (!started) return std::unexpected(started.error());
  kill_point("install-started");
  kill_point("before-install");
  run.step = "installing the package";
  auto reboot = install_cached_package(run.config, run.id, run.start.version);
  if (!reboot) return std::unexpected(reboot.error());
  kill_point("after-install");
  // The new server is neither started nor checked before the restart, so this is not yet
  // "completed".
  if (*reboot) {
    log_line("tavrin-ai-server " + run.start.version +
             " asks for a restart of the machine: the update goes on after it (reboot_required).");
    return phase(run.id, "reboot_required");
  }
  if (auto restarting = phase(run.id, "restarting"); !restarting) return restarting;
  run.step = "starting the services";
  if (auto up = step("start", start_server_services); !up) return up;
  run.step = "checking the new server's health";
  if (auto healthy = verify_and_log(run.config, run.start.version, run.start.health_timeout_seconds); !healthy)
    return healthy;
  log_line("The update from " + run.start.previous_version + " to " + run.start.version + " is completed.");
  return phase(run.id, "completed");
}

// Past the longest drain the server's settings allow: a server that never
// comes back to apply the update leaves the chat program free again.
constexpr std::chrono::seconds apply_confirmation_limit{86'400 + 600};

// A "ready" transaction: the release's dependencies, then the chat
// coordination, while the server serves and a cancel still ends the update;
// then the server drains and applies it. True once it is "applying", with
// the coordination held; false when the update ended before (cancelled, or
// failed here with its code in the journal).
CodeResult<bool> coordinate_before_apply(WorkerRun& run) {
  // The line is said before the journal changes, because say_while_ready is silent once the phase
  // is no longer "ready". The failure is then settled, so the result is false and not an error,
  // unless the journal cannot be written.
  const auto fail = [&](const std::string& failure) -> CodeResult<bool> {
    say_while_ready(run.id, "The update to " + run.start.version + ended_before_installing(failure) +
                                failure_text(run, failure) + ": " + run.start.previous_version + " runs on.");
    if (auto failed = fail_transaction(run.id, failure); !failed) return std::unexpected(failed.error());
    return false;
  };
  const fs::path installation = fs::path(run.config.server_executable).parent_path();
  // A path without a folder, such as plain "tavrin-ai-server", has an empty parent and gives no
  // installation to work on.
  if (installation.empty()) return fail("UPDATE_INSTALLATION_UNSAFE");
  if (auto met = check_release_dependencies(run); !met) return fail(met.error());
  // A journal that cannot be read counts as no longer ready, which ends the wait for the chat
  // program.
  const auto still_ready = [&] {
    auto journal = read_journal();
    return journal && *journal && (*journal)->id == run.id && (*journal)->phase == "ready";
  };
  CoordinationWait wait = configured_chat_wait();
  wait.given_up = [&] { return !still_ready(); };
  wait.say = [&](std::string_view line) { say_while_ready(run.id, line); };
  run.step = "taking the chat coordination";
  auto chat = take_chat_coordination(installation, wait);
  // On a cancel the journal already says how the update ended, so nothing is added; other failures
  // are recorded by `fail`.
  if (!chat) return chat.error() == "UPDATE_CANCELLED" ? CodeResult<bool>(false) : fail(chat.error());
  run.chat.emplace(std::move(*chat));
  // The update may have ended between taking the coordination and this mark. The locks are already
  // in `run` and are released with it when run_worker returns.
  if (!mark_chat_held(run.id)) return false;
  say_while_ready(run.id, "The update to " + run.start.version +
                              " has the chat program's coordination: the server drains its work.");
  const auto deadline = std::chrono::steady_clock::now() + apply_confirmation_limit;
  for (;;) {
    auto journal = read_journal();
    if (!journal) return std::unexpected(journal.error());
    if (!*journal || (*journal)->id != run.id) return false;
    if ((*journal)->phase == "applying") {
      // The apply changed the journal after the worker first read it, so apply_update has to
      // decide on this newer copy.
      run.start = **journal;
      return true;
    }
    if ((*journal)->phase != "ready") return false;
    // The deadline is looked at after the phase, so an apply that arrives at the last moment still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return fail("UPDATE_APPLY_UNCONFIRMED");
    std::this_thread::sleep_for(wait.poll);
  }
}

// The flags in `t` choose the path. With none set the update is installed; with install_started
// alone it is rolled back. With rollback_attempted, a missing rollback_installed ends in an error,
// a missing rollback_restored leads to the restore and the start, and with both set just the start
// and the health check are left.
CodeResult<void> apply_update(WorkerRun& run) {
  const fs::path installation = fs::path(run.config.server_executable).parent_path();
  if (installation.empty()) return code("UPDATE_INSTALLATION_UNSAFE");
  const Transaction& t = run.start;
  // A worker that took the coordination in "ready" holds it, and checked
  // the release before.
  if (!run.chat) {
    // The dependencies matter while the package is still to be installed; later a failed check
    // would only stand in the way of the rollback.
    if (!t.rollback_attempted && !t.install_started) {
      if (auto met = check_release_dependencies(run); !met) return met;
    }
    run.step = "taking the chat coordination";
    auto chat = take_chat_coordination(installation);
    if (!chat) return std::unexpected(chat.error());
    run.chat.emplace(std::move(*chat));
  }
  if (!t.rollback_attempted) {
    if (!t.install_started) return fresh_installation(run);
    return roll_back_update(run.config, run.id);
  }
  // The old package may be half installed at this point, so the worker does not go on by itself.
  if (!t.rollback_installed) return code("UPDATE_RECOVERY_INTERRUPTED");
  if (!t.rollback_restored) {
    run.step = "stopping the services";
    // A worker killed later in the rollback may have started the services, and they must not use
    // the files while the snapshot is put back.
    if (auto stopped = step("stop", stop_server_services); !stopped) return stopped;
    run.step = "restoring the snapshot";
    if (auto restored = restore_snapshot(run.config, run.id); !restored) return restored;
  }
  return restart_and_verify_previous(run);
}

CodeResult<void> handle_update_failure(WorkerRun& run, const std::string& failure) {
  // The text is built first, before the calls below can meet file errors of their own.
  const std::string what = failure_text(run, failure);
  if (auto recorded = record_transaction_error(run.id, failure); !recorded) return std::unexpected(recorded.error());
  kill_point("error-recorded");
  // fresh_installation may have set install_started since `run.start` was read, so the decision
  // needs the journal as it is now.
  auto journal = read_journal();
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) return code("UPDATE_TRANSACTION_UNKNOWN");
  const Transaction now = **journal;
  const std::string update = "The update to " + run.start.version;
  if (!now.install_started) {
    // The failure may have come after the services were stopped, so the old server is started
    // again and has to prove its health before the update counts as merely "failed".
    const bool healthy =
        start_server_services() &&
        verify_and_log(run.config, run.start.previous_version, run.start.health_timeout_seconds).has_value();
    log_line(update + ended_before_installing(failure) + what + ": " + run.start.previous_version +
             (healthy ? " runs on (failed)." : " did not come back: the update is left for recovery (recovery_required)."));
    return phase(run.id, healthy ? "failed" : "recovery_required");
  }
  // A rollback is not tried twice. Without the chat coordination it is not tried at all, because
  // the chat program could be running while its files are replaced; this happens when a resumed
  // worker cannot get the coordination.
  if (now.rollback_attempted || !run.chat) {
    log_line(update + " failed " + what + " and is left for recovery (recovery_required).");
    return phase(run.id, "recovery_required");
  }
  log_line(update + " failed " + what + ": " + run.start.previous_version + " is installed again.");
  if (auto rolled = roll_back_update(run.config, run.id, what); !rolled) {
    // The rollback's own failure is the one handed on here; the update's failure was recorded
    // above and is in the log line.
    auto required = require_recovery(run.id, rolled.error());
    if (!required) return std::unexpected(required.error());
    // require_recovery writes the phase without going through phase(), so the kill point of that
    // name is passed here by hand.
    kill_point("recovery_required");
  }
  return {};
}

// In these two phases the update has stopped short of a server known to be healthy, so one more
// start is tried and its failure ignored. An unreadable journal is still reported.
CodeResult<void> restart_services_best_effort() {
  auto journal = read_journal();
  if (!journal) return std::unexpected(journal.error());
  if (*journal && ((*journal)->phase == "reboot_required" || (*journal)->phase == "recovery_required")) {
    (void)start_server_services();
  }
  return {};
}

}  // namespace

// The checks run from the cheapest to those that need the storage, and the journal is read under
// worker.lock, so that no second worker can be acting on it. Up to the first log line a refusal
// changes nothing in the journal.
CodeResult<void> run_worker(std::string_view id) {
  if (auto elevated = platform::require_elevation(); !elevated) return elevated;
  if (!is_uuid_text(id)) return code("UPDATE_TRANSACTION_INVALID");
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  auto root = open_safe_folder(platform::storage_root());
  if (!root) return code("UPDATE_STORAGE_UNSAFE");
  auto lock = lock_storage_file("worker.lock");
  if (!lock) return std::unexpected(lock.error());
  auto journal = read_journal();
  if (!journal) return std::unexpected(journal.error());
  if (!*journal || (*journal)->id != id) return code("UPDATE_TRANSACTION_UNKNOWN");
  // Starting a worker again for an update that has ended is no error, so repeated starts do no
  // harm.
  if (is_terminal_phase(**journal)) return {};
  // `run` is declared after the lock and the root, so an early return also releases the chat
  // coordination before them.
  WorkerRun run{std::string(id), std::move(*config), **journal, std::nullopt};
  log_line("The update from " + run.start.previous_version + " to " + run.start.version + " (" + run.id + ") " +
           (run.start.install_started || run.start.rollback_attempted ? "is taken up again." : "begins."));
  if (run.start.phase == "ready") {
    auto coordinated = coordinate_before_apply(run);
    if (!coordinated) return std::unexpected(coordinated.error());
    // The update ended while it was "ready", and this worker has not stopped the services, so
    // there is nothing to start again.
    if (!*coordinated) return {};
  }
  if (auto applied = apply_update(run); !applied) {
    // A handled failure goes on to the restart below; an error here means that the journal could
    // not be read or written, and it becomes the worker's result.
    if (auto handled = handle_update_failure(run, applied.error()); !handled) return handled;
  }
  auto restarted = restart_services_best_effort();
  // Released in this order: chat coordination, worker.lock, storage root.
  run.chat.reset();
  return restarted;
}

}  // namespace tavrin::updater
