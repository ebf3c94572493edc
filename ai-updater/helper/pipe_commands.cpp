/*
 * Carries out the commands that arrive on the socket. Each one is checked against the journal,
 * which decides what is allowed, and most answer with the transaction as it then stands. A stage
 * command writes a new transaction and starts a task in this process; an apply command hands the
 * work to a separate worker process. One slot keeps the abort flag of the latest stage task, so
 * that a cancel or a later stage can stop it. The slot and the launcher each have a mutex of their
 * own.
 */
#include "ai-updater/helper/pipe_commands.hpp"

#include <mutex>
#include <thread>

#include "ai-core/text.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-updater/contract/version.hpp"
#include "ai-updater/helper/stage_task.hpp"
#include "ai-updater/network/network_reconciliation.hpp"
#include "ai-updater/platform/child_processes.hpp"
#include "ai-updater/platform/journal.hpp"
#include "ai-updater/platform/journal_transitions.hpp"
#include "ai-updater/platform/service_log.hpp"

namespace tavrin::updater {

namespace {

std::mutex slot_mutex;
// Shared with the running task: the flag lives on for the thread even after the slot has let go of
// it.
AbortFlag stage_task_slot;

std::mutex launcher_mutex;
// Callers must hold launcher_mutex while they use the returned reference.
StageLauncher& launcher_slot() {
  static StageLauncher launcher = [](std::string id, AbortFlag abort) {
    // The thread is detached, so nobody waits for it; the abort flag is the means to stop it from
    // here.
    std::thread([id = std::move(id), abort = std::move(abort)] { stage_transaction(id, abort); }).detach();
  };
  return launcher;
}

// Swaps the slot's handle for `next`; returns the one that was there.
AbortFlag exchange_slot(AbortFlag next) {
  std::lock_guard guard(slot_mutex);
  return std::exchange(stage_task_slot, std::move(next));
}

// The server must name the data directory the updater is configured for, before it is shown the
// journal.
CommandOutcome probe(const Probe& command, const Config& config) {
  if (!platform::same_file_path(command.data_directory, config.data_directory))
    return code("UPDATE_DATA_DIRECTORY_UNSUPPORTED");
  return read_journal();
}

CommandOutcome stage(const Stage& command, const Config& config) {
  auto requested = parse_version(command.version);
  if (!requested) return std::unexpected(requested.error());
  if (auto channel = validate_channel(command.channel); !channel) return std::unexpected(channel.error());
  // Both ends are allowed: 30 and 600 pass, 29 and 601 do not.
  if (command.health_timeout_seconds < 30 || command.health_timeout_seconds > 600) return code("UPDATE_TIMEOUT_INVALID");
  auto installed_text = installed_server_version(config.server_executable);
  if (!installed_text) return std::unexpected(installed_text.error());
  auto installed = parse_version(*installed_text);
  if (!installed) return std::unexpected(installed.error());
  // An equal version is refused too. With 1.0.4 installed, 1.0.4 and 1.0.3 are refused, while
  // 1.0.4+1 passes because build metadata ranks.
  if (version_not_newer(*requested, *installed)) return code("UPDATE_DOWNGRADE_REFUSED");

  // Held from the read to the end of the function, so that two stage commands cannot both find the
  // journal free and each write a transaction.
  auto lock = lock_storage_file("journal.lock");
  if (!lock) return std::unexpected(lock.error());
  auto journal = read_journal();
  if (!journal) return std::unexpected(journal.error());
  if (blocks_new_transaction(*journal)) return code("UPDATE_IN_PROGRESS");
  Transaction transaction;
  transaction.id = new_uuid_v4();
  transaction.previous_version = *installed_text;
  transaction.version = command.version;
  transaction.channel = command.channel;
  transaction.phase = "downloading";
  transaction.created_at = transition_now();
  transaction.updated_at = transition_now();
  transaction.health_timeout_seconds = command.health_timeout_seconds;
  // Written before the task starts, since the task reports its progress under this transaction id.
  if (auto written = write_journal(transaction); !written) return std::unexpected(written.error());

  // A task of an earlier, finished transaction may still be running; it is told to stop before the
  // new one starts.
  if (AbortFlag previous = exchange_slot(nullptr)) previous->store(true);
  // Each task gets a flag of its own, so stopping the old task cannot stop the new one.
  auto abort = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard guard(launcher_mutex);
    launcher_slot()(transaction.id, abort);
  }
  (void)exchange_slot(abort);
  return std::optional<Transaction>(std::move(transaction));
}

// Who cancels as the server names them, made fit for a line: no control
// byte, at most 300 bytes.
std::string canceller(const Cancel& command) {
  // The text is cut to 300 bytes before it is cleaned; without a name the line says "the server".
  const std::string by = command.by.value_or("the server");
  return one_line(std::string_view(by).substr(0, 300));
}

// The update's last line: a worker that waits in "ready" says nothing once
// the journal holds the cancel, which is written before this line.
CommandOutcome cancel(const Cancel& command) {
  // The journal goes first: when it refuses the cancel, the download is left running. Only an
  // accepted cancel stops the task.
  auto cancelled = cancel_transaction(command.id);
  if (!cancelled) return std::unexpected(cancelled.error());
  abort_stage_task();
  log_line("The update from " + cancelled->previous_version + " to " + cancelled->version + " is cancelled by " +
           canceller(command) + ": nothing was installed, " + cancelled->previous_version + " runs on.");
  return std::optional<Transaction>(std::move(*cancelled));
}

// Two steps. On a "ready" transaction whose worker does not yet hold the
// chat coordination, the worker is started (once) to take it, the phase
// staying "ready", where a cancel still ends the update and the server still
// serves. Once it holds it (`chat_held`), the server has drained and the
// update is applied: "applying", which the worker goes on from.
CommandOutcome apply(const Apply& command) {
  auto journal = read_journal();
  if (!journal) return std::unexpected(journal.error());
  if (!*journal || (*journal)->id != command.id) return code("UPDATE_TRANSACTION_UNKNOWN");
  const Transaction& found = **journal;
  // Needs both a recorded pid and a live process that belongs to this transaction; a dead worker
  // counts as none and is replaced below.
  const bool working = found.worker_pid && worker_process_alive(found.id, found.worker_pid, platform::storage_root());
  if (found.phase == "ready" && !(working && found.chat_held.value_or(false))) {
    // The worker is still on its way to the coordination, so a repeated apply changes nothing and
    // starts no second worker.
    if (working) return std::optional<Transaction>(found);
    auto worker = spawn_worker(command.id, platform::storage_root());
    if (worker) {
      auto recorded = record_worker_pid(command.id, *worker);
      if (!recorded) return std::unexpected(recorded.error());
      return std::optional<Transaction>(std::move(*recorded));
    }
    // The transaction is ended in the journal before the line is logged, and the caller still gets
    // the worker's error rather than the failed transaction.
    if (auto failed = fail_transaction_now(command.id, worker.error()); !failed) return std::unexpected(failed.error());
    log_line("The update to " + found.version + " failed: its worker could not start (" + worker.error() + "); " +
             found.previous_version + " runs on.");
    return std::unexpected(worker.error());
  }
  // Reached with a worker that holds the coordination, or in any phase other than "ready"; for the
  // latter it is left to begin_apply to accept or refuse.
  auto applying = begin_apply(command.id);
  if (!applying) return std::unexpected(applying.error());
  return std::optional<Transaction>(std::move(*applying));
}

}  // namespace

// Waits while a stage command is calling the current launcher. An empty function must not be set,
// as calling it throws.
void set_stage_launcher(StageLauncher launcher) {
  std::lock_guard guard(launcher_mutex);
  launcher_slot() = std::move(launcher);
}

void abort_stage_task() {
  // Sets the flag without waiting: the task may run on for a moment until it next looks at it.
  if (AbortFlag previous = exchange_slot(nullptr)) previous->store(true);
}

CommandOutcome dispatch_command(const Command& command, const Config& config) {
  return std::visit(
      [&](const auto& variant) -> CommandOutcome {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, Probe>) return probe(variant, config);
        if constexpr (std::is_same_v<T, Stage>) return stage(variant, config);
        if constexpr (std::is_same_v<T, Status>) return read_journal();
        if constexpr (std::is_same_v<T, ReconcileNetwork>) {
          if (auto reconciled = reconcile_network(config, system_reconcile_options()); !reconciled)
            return std::unexpected(reconciled.error());
          // Success here has no transaction to show, so the answer is an empty optional rather
          // than the journal.
          return std::optional<Transaction>{};
        }
        if constexpr (std::is_same_v<T, Cancel>) return cancel(variant);
        if constexpr (std::is_same_v<T, Apply>) return apply(variant);
      },
      command);
}

}  // namespace tavrin::updater
