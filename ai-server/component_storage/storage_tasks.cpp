/*
 * Runs an accepted storage change or recovery and records its outcome. Both tasks take the
 * component lock, then the write side of the maintenance gate; a change takes the engine lock
 * last. The migration or recovery itself runs on the blocking pool. The locks are released before
 * end_storage_work clears the busy flag, wakes waiting jobs and finishes the operation.
 */
#include "ai-server/component_storage/storage_tasks.hpp"

#include "ai-platform/blocking_pool.hpp"
#include "ai-server/component_storage/component_migration.hpp"
#include "ai-server/component_storage/storage_plan.hpp"
#include "ai-server/engine/engine_stop.hpp"

namespace tavrin::server {

namespace {

using Outcome = std::expected<json::Value, ApiError>;

// Being static, the observer outlives the requests that hold its address.
DurableStepObserver& step_watcher() {
  static DurableStepObserver watcher;
  return watcher;
}

// The checks and the migration, with every lock held.
boost::asio::awaitable<Outcome> change_with_locks(const StorageChange& change, AppState& state) {
  // storage_is_busy would not do here: storage_busy belongs to this work until end_storage_work
  // clears it.
  if (state.update_pending->load()) co_return std::unexpected(ApiError{"COMPONENT_STORAGE_BUSY", 409});
  std::vector<Offer> installed;
  {
    std::lock_guard lock(state.shared->mutex);
    installed = state.shared->value.installed;
  }
  auto root = resolve_storage_root(*state.paths, change.root);
  if (!root) co_return std::unexpected(root.error());
  // The plan is made anew under the locks. If the revision went from 1 to 2 since the preview, the
  // digest differs and the change is refused before the engine stops.
  auto plan = plan_storage_change(*state.paths, *root, installed);
  if (!plan) co_return std::unexpected(plan.error());
  const auto* token = plan->if_contains("plan_token");
  if (token == nullptr || !token->is_string() || token->get_string() != change.plan_token)
    co_return std::unexpected(ApiError{"COMPONENT_STORAGE_CHANGED", 409});
  // Without a move the components stay where they are, so the engine may keep running.
  if (change.move_existing) {
    auto stopped = co_await stop_engine(state.engine->engine);
    if (!stopped) co_return std::unexpected(stopped.error());
  }
  MigrationRequest request;
  request.root = std::move(*root);
  request.revision = change.revision;
  request.move_existing = change.move_existing;
  request.components = std::move(installed);
  // Called from the pool's thread, so it owns copies of the state and the id. An error returned
  // here makes the migration fail.
  request.progress = [state, id = change.operation](std::string_view phase, std::uint64_t bytes) mutable -> Result<void> {
    if (state.shutdown.cancelled()) return std::unexpected(ApiError{"SERVER_STOPPING", 503});
    // The commit follows: a start after a crash tells by this phase that a
    // settled journal is this move's own.
    if (phase == "switching") return record_operation_progress(state, id, phase, bytes);
    return advance_operation_progress(state, id, phase, bytes);
  };
  if (step_watcher()) request.observer = &step_watcher();
  auto migrate = [paths = state.paths, request = std::move(request)] {
    return run_component_migration(*paths, request);
  };
  auto ran = co_await platform::run_blocking(std::move(migrate));
  // Two results are nested: the outer one tells whether the pool ran the work, the inner one is
  // the migration's own.
  if (!ran) co_return std::unexpected(storage_unavailable_error());
  co_return std::move(*ran);
}

void end_storage_work(AppState& state, const std::string& operation, Outcome outcome) {
  {
    // The flag is cleared before the wake-up, or a woken job could still find the storage busy.
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.storage_busy = false;
  }
  state.job_wake->raise();  // jobs held back by the change may start now
  finish_operation(state, operation, std::move(outcome));
}

}  // namespace

void watch_migration_steps(DurableStepObserver observer) { step_watcher() = std::move(observer); }

boost::asio::awaitable<void> storage_task(StorageChange change, AppState state) {
  Outcome outcome;
  {
    auto component = co_await state.component_lock->lock();
    auto gate = co_await state.maintenance_gate->write();
    // Declared before the lock taken through it, so it is destroyed after that lock.
    auto engine_slot = state.engine->mutex;
    auto engine = co_await engine_slot->lock();
    outcome = co_await change_with_locks(change, state);
  }
  end_storage_work(state, change.operation, std::move(outcome));
}

boost::asio::awaitable<void> storage_recovery_task(std::string operation, AppState state) {
  Outcome outcome;
  {
    auto component = co_await state.component_lock->lock();
    auto gate = co_await state.maintenance_gate->write();
    auto recover = [paths = state.paths] { return recover_component_migration(*paths); };
    auto ran = co_await platform::run_blocking(std::move(recover));
    // Three layers are opened in turn: the pool's result, the recovery's result, and an optional
    // that is empty when there was no journal. That last case counts as success, without a
    // "committed" field.
    if (!ran) {
      outcome = std::unexpected(storage_unavailable_error());
    } else if (!*ran) {
      outcome = std::unexpected(ran->error());
    } else if (**ran) {
      outcome = std::move(***ran);
    } else {
      json::Object nothing_to_recover;
      nothing_to_recover["recovered"] = true;
      outcome = json::Value(std::move(nothing_to_recover));
    }
  }
  end_storage_work(state, operation, std::move(outcome));
}

}  // namespace tavrin::server
