/*
 * Drives one update from its saved record to an end by polling the updater and acting on the phase
 * it reports. resume_pending_update settles leftovers once, then loops: while a record exists it
 * runs update_task, which takes the update lock, then the component lock, and hands the record to
 * follow_update. That copies each polled transaction onto the operation and, in phase "ready",
 * goes through chat hold, maintenance, drain, engine stop and apply. A run that ends on an error
 * or shutdown can leave the record on disk, and the next run goes on from it.
 */
#include "ai-server/updates/update_task.hpp"

#include <mutex>

#include "ai-core/startup/interrupted_operations.hpp"
#include "ai-platform/wake_signal.hpp"
#include "ai-server/engine/engine_stop.hpp"
#include "ai-server/jobs/jobs.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/updates/update_api.hpp"
#include "ai-server/updates/updates.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

ApiError failure(std::string code) { return updater::update_error(code); }

// True when the shutdown token ended the wait.
asio::awaitable<bool> wait_or_shutdown(const AppState& state, std::chrono::milliseconds period) {
  platform::ShutdownToken token = state.shutdown;
  if (token.cancelled()) co_return true;
  auto wake = std::make_shared<platform::WakeSignal>();
  // The callback holds its own reference to the signal, so the signal outlives this wait if a
  // cancel comes just as it ends.
  const std::size_t id = token.on_cancel([wake] { wake->raise(); });
  auto waiting = wake->wait_for(period);
  co_await std::move(waiting);
  token.remove(id);
  // Asked of the token, not of the wait, so a shutdown that arrives as the period runs out still
  // counts.
  co_return token.cancelled();
}

// Operations of kind "update" are skipped, as this update's own unfinished operation would
// otherwise block it.
bool is_busy(const SharedData& data) {
  if (data.updating) return true;
  for (const auto& [id, operation] : data.operations)
    if (operation.kind != "update" && !is_finished_operation_status(operation.status)) return true;
  return false;
}

// Queued jobs do not hold up the drain; drain_and_apply deals with them before it stops the
// engine.
bool is_drained(const SharedData& data) {
  for (const auto& job : data.jobs)
    if (job.metadata.status == JobStatus::loading || job.metadata.status == JobStatus::running) return false;
  return true;
}

// Gives 0 when the clock stands before the start, for example after it was set back: now 100 and
// start 130 give 0, where the unsigned difference would wrap to a huge value and end the drain at
// once.
std::uint64_t elapsed_since(std::uint64_t now, std::uint64_t start) { return now > start ? now - start : 0; }

// Steps 5.1 to 5.4: maintenance, unless another operation is under way;
// then the update is cancelled. Ends the run (a value) or goes on (none).
asio::awaitable<std::optional<Result<void>>> enter_maintenance(AppState& state, Pending& record) {
  // The write side is held until this function returns, so nothing that needs the gate gets in
  // between the busy check and the updating flag.
  auto gating = state.maintenance_gate->write();
  auto gate = co_await std::move(gating);
  bool busy = false;
  {
    // The mutex is let go before the next co_await: a std::mutex must be unlocked by the thread
    // that locked it, and a coroutine may resume on another.
    std::lock_guard lock(state.shared->mutex);
    busy = is_busy(state.shared->value);
  }
  if (busy) {
    auto cancelling = call_updater(
        state, updater::Cancel{record.transaction, "the server, busy with another operation (UPDATE_SERVER_BUSY)"});
    auto cancelled = co_await std::move(cancelling);
    if (!cancelled) co_return Result<void>(std::unexpected(failure(cancelled.error())));
    co_return finish_confirmed_cancel(state, record, *cancelled, "UPDATE_SERVER_BUSY");
  }
  // A copy is changed and saved first, so a failed save leaves the caller's record and the
  // updating flag as they were.
  Pending draining = record;
  draining.maintenance = true;
  draining.drain_started = state.clock();
  if (auto saved = save_pending_update(state.data_dir(), draining); !saved) co_return saved;
  record = draining;
  std::lock_guard lock(state.shared->mutex);
  state.shared->value.updating = true;
  co_return std::nullopt;
}

// Steps 6 to 8 on a pass through "ready". Ends the run (a value) or waits
// and polls again (none).
asio::awaitable<std::optional<Result<void>>> drain_and_apply(AppState& state, const Pending& record) {
  bool drained = false;
  std::uint64_t drain_limit = 0;
  {
    std::lock_guard lock(state.shared->mutex);
    auto& operations = state.shared->value.operations;
    // Set in memory only. The next poll puts the transaction's own phase back until this line runs
    // again.
    if (const auto found = operations.find(record.operation); found != operations.end())
      found->second.phase = "draining";
    drained = is_drained(state.shared->value);
    drain_limit = state.shared->value.settings->update_drain_timeout_seconds;
  }
  if (drained) {
    auto failing = fail_queued_jobs_for_update(state);
    if (auto failed = co_await std::move(failing); !failed) co_return failed;
    {
      // The engine mutex is held for the stop alone, not during the call to the updater.
      auto locking = state.engine->mutex->lock();
      auto slot = co_await std::move(locking);
      auto stopping = stop_engine(state.engine->engine);
      auto stopped = co_await std::move(stopping);
      slot.release();
      if (!stopped) co_return stopped;
    }
    // An accepted apply does not end the run: none is returned, and the outcome comes from later
    // polls.
    auto applying = call_updater(state, updater::Apply{record.transaction});
    auto applied = co_await std::move(applying);
    if (!applied) co_return Result<void>(std::unexpected(failure(applied.error())));
    co_return std::nullopt;
  }
  // Counted from the saved drain_started, so a restart does not give the drain more time. With a
  // limit of 60 and a start at 1000, a pass at 1059 waits on and one at 1060 cancels.
  if (elapsed_since(state.clock(), record.drain_started) < drain_limit) co_return std::nullopt;
  auto cancelling = call_updater(state, updater::Cancel{record.transaction,
                                                        "the server, whose running requests did not end within " +
                                                            std::to_string(drain_limit) + " s (UPDATE_DRAIN_TIMEOUT)"});
  auto cancelled = co_await std::move(cancelling);
  if (!cancelled) co_return Result<void>(std::unexpected(failure(cancelled.error())));
  co_return finish_confirmed_cancel(state, record, *cancelled, "UPDATE_DRAIN_TIMEOUT");
}

asio::awaitable<Result<void>> follow_update(AppState& state, Pending record) {
  const auto times = state.updates->times;
  while (true) {
    auto polling = call_updater(state, updater::Status{});
    auto polled = co_await std::move(polling);
    // No answer says nothing about the transaction, so the update is not failed: the loop asks
    // again after the retry time until the updater answers or the server shuts down.
    if (!polled) {
      auto waiting = wait_or_shutdown(state, times.retry);
      if (co_await std::move(waiting)) co_return Result<void>{};
      continue;
    }
    // The updater no longer holds this update's transaction: nothing will
    // ever end it there, so it ends here rather than keep maintenance on.
    if (!*polled || (**polled).id != record.transaction)
      co_return finish_update(state, record, std::unexpected(failure("UPDATE_TRANSACTION_UNKNOWN")));
    const updater::Transaction transaction = std::move(**polled);
    // A missing operation is not mirrored; the update still settles.
    if (auto recorded = record_update_transaction(state, record, transaction);
        !recorded && recorded.error().code != "UNKNOWN_OPERATION")
      co_return recorded;

    const std::string& phase = transaction.phase;
    if (phase == "completed") co_return finish_update(state, record, update_result_value(transaction));
    if (phase == "failed")
      co_return finish_update(state, record,
                              std::unexpected(failure(transaction.error.value_or("UPDATE_FAILED"))));
    if (phase == "recovered") co_return finish_update(state, record, std::unexpected(failure("UPDATE_ROLLED_BACK")));
    if (phase == "cancelled")
      co_return finish_update(state, record, std::unexpected(ApiError{"OPERATION_CANCELLED", 409}));
    // The run ends but the update does not: the record stays, so the supervising loop starts
    // another run later and reads the phase again.
    if (phase == "reboot_required" || phase == "recovery_required") co_return Result<void>{};
    if (phase == "ready") {
      // The chat coordination first, taken by the updater's worker while
      // the server serves and the update may still be cancelled; maintenance
      // and the drain once it is held.
      if (!transaction.chat_held.value_or(false)) {
        // drain_and_apply sends the same command later. Here chat_held is false or not given, and
        // until a poll shows it true neither maintenance nor the drain begins.
        auto coordinating = call_updater(state, updater::Apply{record.transaction});
        auto coordinated = co_await std::move(coordinating);
        if (!coordinated) co_return Result<void>(std::unexpected(failure(coordinated.error())));
        auto waiting = wait_or_shutdown(state, times.poll);
        if (co_await std::move(waiting)) co_return Result<void>{};
        continue;
      }
      // A record already marked by an earlier run skips this, which keeps its first drain_started.
      if (!record.maintenance) {
        auto entering = enter_maintenance(state, record);
        auto entered = co_await std::move(entering);
        if (entered) co_return std::move(*entered);
      }
      auto draining = drain_and_apply(state, record);
      auto drained = co_await std::move(draining);
      if (drained) co_return std::move(*drained);
    }
    auto waiting = wait_or_shutdown(state, times.poll);
    if (co_await std::move(waiting)) co_return Result<void>{};
  }
}

asio::awaitable<void> settle_at_start(AppState& state) {
  auto pending = read_pending_update(state.data_dir());
  // A record found here belongs to update_task, so its transaction and operation are left alone.
  if (pending && *pending) co_return;
  auto probing = call_updater(state, updater::Probe{state.data_dir().string()});
  auto probed = co_await std::move(probing);
  if (probed && *probed && ((**probed).phase == "downloading" || (**probed).phase == "ready")) {
    auto cancelling =
        call_updater(state, updater::Cancel{(**probed).id, "the server, which started again before it was applied"});
    // The reply is not looked at: the operations below are failed whether or not the cancel went
    // through.
    co_await std::move(cancelling);
  }
  std::vector<std::string> ids;
  {
    std::lock_guard lock(state.shared->mutex);
    // Only the ids are copied under the mutex; the operations are ended after it is let go, as in
    // finish_update.
    ids = collect_unfinished_update_ids(state.shared->value.operations);
  }
  for (const auto& id : ids)
    finish_operation(state, id, std::unexpected(failure("UPDATE_PREPARATION_INTERRUPTED")));
}

// The file is read on each call, so a record saved later is found on a following pass. One that
// cannot be read counts as none.
bool record_present(const AppState& state) {
  auto pending = read_pending_update(state.data_dir());
  return pending && *pending;
}

}  // namespace

asio::awaitable<Result<void>> update_task(AppState state) {
  const auto lock = state.updates->lock;
  auto locking = lock->lock();
  auto update_guard = co_await std::move(locking);
  // Read only once the update lock is held: a run that waited behind another then sees what that
  // one left, and returns success if the record is gone.
  auto pending = read_pending_update(state.data_dir());
  if (!pending) co_return std::unexpected(pending.error());
  if (!*pending) co_return Result<void>{};
  auto exclusive = state.component_lock->lock();
  auto exclusive_guard = co_await std::move(exclusive);
  auto following = follow_update(state, std::move(**pending));
  auto outcome = co_await std::move(following);
  exclusive_guard.release();
  update_guard.release();
  co_return outcome;
}

// The registry is read without locking, so the caller holds the shared mutex.
std::vector<std::string> collect_unfinished_update_ids(const OperationRegistry& registry) {
  std::vector<std::string> ids;
  for (const auto& [id, operation] : registry)
    if (operation.kind == "update" && !is_finished_operation_status(operation.status)) ids.push_back(id);
  return ids;
}

asio::awaitable<void> resume_pending_update(AppState state) {
  {
    const auto lock = state.updates->lock;
    auto locking = lock->lock();
    // The guard ends with this block. update_task takes the same lock, so holding it into the loop
    // would make the first run wait for ever.
    auto guard = co_await std::move(locking);
    auto settling = settle_at_start(state);
    co_await std::move(settling);
  }
  while (true) {
    if (record_present(state)) {
      auto run = update_task(state);
      // The outcome is dropped; whether to run again is decided by the record alone, after the
      // supervise wait.
      co_await std::move(run);
    }
    auto waiting = wait_or_shutdown(state, state.updates->times.supervise);
    if (co_await std::move(waiting)) co_return;
  }
}

}  // namespace tavrin::server
