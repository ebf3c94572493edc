/*
 * Finds how many layers of a model a GPU can hold by running real trials. A request first reserves
 * the engine slot, the maintenance flag and an operation, is answered with the operation's id, and
 * leaves the run to a detached coroutine. The run stops the engine, notes free GPU memory, fixes
 * one device and lets a search propose layer counts, each tried with a fresh engine and one test
 * request. Cancellation, shutdown and a time limit can break in at the awaits. Whatever the
 * outcome, the engine is stopped and the reservation is given back in a fixed order.
 */
#include "ai-server/engine/calibration.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-platform/blocking_pool.hpp"
#include "ai-platform/interval_timer.hpp"
#include "ai-platform/nvidia_smi.hpp"
#include "ai-platform/wake_signal.hpp"
#include "ai-server/catalog/distribution.hpp"
#include "ai-server/engine/backend_selection.hpp"
#include "ai-server/engine/device_discovery.hpp"
#include "ai-server/engine/engine_request.hpp"
#include "ai-server/engine/engine_stop.hpp"
#include "ai-server/startup/diagnostics.hpp"
#include "ai-server/startup/operations.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/updates/updates.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto check_interval = 100ms;
// 50 looks with pauses of 10 ms give the log about half a second to catch up.
constexpr int evidence_looks = 50;
constexpr auto evidence_pause = 10ms;

ApiError engine_busy() { return {"ENGINE_BUSY", 409}; }
ApiError operation_cancelled() { return {"OPERATION_CANCELLED", 409}; }
ApiError server_stopping() { return {"SERVER_STOPPING", 503}; }

// ---------------------------------------------------------------- request

bool is_gpu_backend(std::string_view backend) { return backend == "cuda" || backend == "vulkan"; }

bool is_listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Engine work that a calibration must not run beside.
bool engine_work_pending(const SharedData& shared, bool queued_too) {
  // Loading and running jobs always count. Queued ones count only in the second look of the
  // reservation, made once the slot is held.
  return std::any_of(shared.jobs.begin(), shared.jobs.end(), [&](const Job& job) {
    const JobStatus status = job.metadata.status;
    return status == JobStatus::loading || status == JobStatus::running || (queued_too && status == JobStatus::queued);
  });
}

// Under the shared-data lock: the model and its engine as the draft profile
// names them, with the requested backend and a context the GPU can be
// measured with.
Result<InferenceTarget> calibration_target(const SharedData& shared, const EngineServices& services,
                                           std::string_view model_id, const calibration::Request& request) {
  auto resolved = resolve_model_and_engine(shared.installed, shared.profiles, model_id, [&](const InferenceTarget& target) {
    return services.build_effective_capabilities(shared, target);
  });
  if (!resolved) return std::unexpected(resolved.error());
  const Profile& draft = request.profile;
  // A draft based on an older revision is refused, so a calibration can't rest on settings that
  // were changed in the meantime.
  if (draft.revision != resolved->profile.revision) return fail(409, "REVISION_CONFLICT");

  const Offer& model = resolved->model;
  if (shared.installed.empty() || model.compatible_engines.empty()) return fail(400, "MODEL_ENGINE_INCOMPATIBLE");
  // The engine is looked up from the draft, which may name another one than the saved profile that
  // was just resolved.
  const auto engine = std::find_if(shared.installed.begin(), shared.installed.end(), [&](const Offer& offer) {
    return offer.kind == "engine" && offer.id == draft.engine && is_listed(model.compatible_engines, offer.id) &&
           offer_fits_machine(offer);
  });
  if (engine == shared.installed.end()) return fail(400, "MODEL_ENGINE_INCOMPATIBLE");
  if (!engine_supports_backend(*engine, request.backend)) return fail(400, "BACKEND_UNAVAILABLE");
  const std::uint32_t maximum = model_maximum_context(model);
  // The draft's context is checked although the trials don't use it, so a draft the model could
  // not run is refused up front.
  if (draft.context > maximum) return fail(400, "MODEL_ENGINE_INCOMPATIBLE");

  InferenceTarget target = std::move(*resolved);
  target.engine = *engine;
  target.profile = draft;
  target.profile.backend = request.backend;
  // Set after the draft has been copied in, or the copy would overwrite it. A model whose maximum
  // lies below the limit is measured at its own maximum.
  target.profile.context = std::min(maximum, calibration_context_limit);
  return target;
}

struct Reservation {
  InferenceTarget target;
  // The error returns after the slot is taken rely on this guard's destructor to give it back.
  platform::AsyncMutex::Guard slot;
  std::string operation;
};

// The engine slot, the maintenance flag and the operation, all taken or none.
Result<Reservation> reserve_engine(AppState& state, std::string_view model_id, const calibration::Request& request) {
  if (auto valid = validate_profile(request.profile); !valid)
    return std::unexpected(api_error_from_validation(std::move(valid.error())));
  if (!is_gpu_backend(request.backend)) return fail(400, "INVALID_BACKEND");

  Reservation reservation;
  {
    std::lock_guard lock(state.shared->mutex);
    const SharedData& shared = state.shared->value;
    auto target = calibration_target(shared, *state.engine_services, model_id, request);
    if (!target) return std::unexpected(target.error());
    // An early look that refuses without touching the slot. Its answer can be outdated once the
    // lock is released, so the look is repeated below.
    if (shared.updating || engine_work_pending(shared, false)) return std::unexpected(engine_busy());
    reservation.target = std::move(*target);
  }
  // Only tried: a request never queues behind a running job or engine start.
  auto slot = state.engine->mutex->try_lock();
  if (!slot) return std::unexpected(engine_busy());
  reservation.slot = std::move(*slot);
  {
    // Jobs may have arrived between the two locks. Testing and raising the flag under one hold of
    // the lock lets nothing slip in between, and a queued job now counts too, as it would
    // otherwise wait out the whole calibration.
    std::lock_guard lock(state.shared->mutex);
    SharedData& shared = state.shared->value;
    if (shared.updating || engine_work_pending(shared, true)) return std::unexpected(engine_busy());
    shared.updating = true;
  }
  auto operation = start_operation(state, "calibration", model_id, calibration_trial_limit);
  // The flag is already raised here and has no guard of its own, so it must be lowered by hand.
  if (!operation) {
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.updating = false;
    return std::unexpected(operation.error());
  }
  reservation.operation = std::move(*operation);
  return reservation;
}

// ---------------------------------------------------------------- cancellation

using platform::pause;

Result<void> still_wanted(const AppState& state, const std::string& id) {
  std::lock_guard lock(state.shared->mutex);
  const auto& operations = state.shared->value.operations;
  const auto found = operations.find(id);
  // An operation that has vanished from the table is treated like a cancelled one.
  if (found == operations.end() || found->second.cancelled) return std::unexpected(operation_cancelled());
  return {};
}

// Ends with the reason a step must stop: its operation cancelled or gone,
// or the server stopping. Looks every 100 ms.
asio::awaitable<ApiError> watch_operation(const AppState& state, const std::string& id) {
  const platform::ShutdownWake wake(state.shutdown);
  for (;;) {
    // Why the wait ended is not used; the conditions are tested afresh after it.
    co_await wake.signal().wait_for(check_interval);
    // Lost the race: the step ended first.
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    // Tested first, because being cancelled here means that the step has finished. The value
    // returned is then dropped by the race.
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return server_stopping();
    if (state.shutdown.cancelled()) co_return server_stopping();
    if (auto wanted = still_wanted(state, id); !wanted) co_return wanted.error();
  }
}

// The step, unless its operation is cancelled or the server stops first; an
// abandoned step is cancelled where it stands.
template <class T>
asio::awaitable<Result<T>> run_cancellable(const AppState& state, const std::string& id,
                                           asio::awaitable<Result<T>> step) {
  // Tested before the race so that a step is not started at all for an operation that has already
  // been cancelled.
  if (auto wanted = still_wanted(state, id); !wanted) co_return std::unexpected(wanted.error());
  if (state.shutdown.cancelled()) co_return std::unexpected(server_stopping());
  auto watch = watch_operation(state, id);
  // The `||` operator cancels the loser and waits for it to end, so neither side still runs, or
  // uses the references it was given, once the race returns.
  auto race = std::move(step) || std::move(watch);
  auto first = co_await std::move(race);
  // Index 0 is the step, also when it returned an error of its own; index 1 is the watch, whose
  // value is the reason to stop.
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::unexpected(std::move(std::get<1>(first)));
}

// ---------------------------------------------------------------- trial

// The log naming the device can trail the answer a little.
asio::awaitable<void> wait_for_evidence(const RunningEngine& engine, const std::optional<std::string>& device) {
  // Holding the shared pointer keeps this trial's log state alive and the same across the pauses.
  const auto log = engine.log_state;
  for (int look = 0; look < evidence_looks; ++look) {
    if (device) {
      // The lock covers a single look and is dropped before the pause, so whoever fills the log
      // can go on writing.
      std::lock_guard lock(log->mutex);
      if (calibration_evidence(log->value, device)) co_return;
    }
    co_await pause(evidence_pause);
  }
}

// ---------------------------------------------------------------- run

void set_operation_result(AppState& state, const std::string& id, json::Value result) {
  std::lock_guard lock(state.shared->mutex);
  auto& operations = state.shared->value.operations;
  // The operation can be gone by now; the document is then dropped.
  if (const auto found = operations.find(id); found != operations.end()) found->second.result = std::move(result);
}

asio::awaitable<Result<bool>> calibrate_candidate(AppState& state, RunningEngine& engine, const std::string& id,
                                                  LayerSearch::Trial trial, const InferenceTarget& target,
                                                  const MemoryBudgets& budgets, std::uint64_t& attempts) {
  // Counted before the trial starts, so when the count refuses, the run ends without another
  // engine start. The counter is shared by the trials of one run.
  if (auto counted = count_calibration_trial(attempts); !counted) co_return std::unexpected(counted.error());
  if (auto advanced = advance_operation_progress(state, id, trial.phase, attempts); !advanced)
    co_return std::unexpected(advanced.error());
  set_operation_result(state, id, calibration_progress_document(target.profile, trial.layers));

  const InferenceTarget candidate = calibration_trial_target(target, trial.layers);
  auto tried = calibration_test_request(state, engine, id, candidate, budgets);
  Result<bool> verdict = co_await run_cancellable(state, id, std::move(tried));
  // False is a verdict, not an error: the layers did not fit and the search goes on with that
  // knowledge. An error ends the whole run.
  const std::string code = verdict ? (*verdict ? "GPU_VERIFIED" : "GPU_MEMORY_PRESSURE") : verdict.error().code;
  write_diagnostic_event(state, trial.phase, target.model.id, target.engine.id, code);
  co_return verdict;
}

asio::awaitable<Result<json::Value>> run_calibration_job(AppState& state, RunningEngine& engine, const std::string& id,
                                                         InferenceTarget target) {
  // Comes before the memory reading: a model still loaded would make the GPU look fuller than it
  // is for the trials.
  auto stopped = co_await stop_engine(engine);
  if (!stopped) co_return std::unexpected(stopped.error());

  // The locator is copied into the query because the query runs on the blocking pool, apart from
  // this coroutine.
  auto query = [locate = state.locate_nvidia_smi] { return platform::nvidia_free_memory_by_bus(locate); };
  auto taken = platform::run_blocking(std::move(query));
  auto snapshot = co_await std::move(taken);
  // A failed reading leaves the budgets empty and the run goes on, with the engine's log as the
  // remaining evidence.
  const MemoryBudgets budgets = snapshot ? std::move(*snapshot) : MemoryBudgets{};

  auto verified = co_await verify_installed_component(state, target.engine);
  if (!verified) co_return std::unexpected(verified.error());

  auto listing = discover_engine_devices(state, target.engine, state.engine->times.listing_limit);
  auto devices = co_await run_cancellable(state, id, std::move(listing));
  if (!devices) co_return std::unexpected(devices.error());
  auto device = choose_device(*devices, target.profile.backend, target.profile.device);
  if (!device) co_return std::unexpected(ApiError{"BACKEND_UNAVAILABLE", 503});
  // Fixed once for the run, so that the trials all measure the same device and the evidence is
  // looked for under its name.
  target.profile.device = std::move(*device);

  LayerSearch search;
  std::uint64_t attempts = 0;
  // Each proposal must be answered through record() before the next is asked for, since the next
  // one depends on the verdicts so far.
  while (auto trial = search.next_trial()) {
    auto fits = co_await calibrate_candidate(state, engine, id, *trial, target, budgets, attempts);
    if (!fits) co_return std::unexpected(fits.error());
    search.record(*fits);
  }
  auto layers = search.outcome();
  if (!layers) co_return std::unexpected(layers.error());
  co_return calibration_result_document(target.profile, *layers);
}

// An update that entered maintenance while the run went on keeps it: only
// the update's own end may let work in again. An update whose record cannot
// be read is taken to be in maintenance.
void end_calibration_maintenance(AppState& state) {
  std::lock_guard lock(state.shared->mutex);
  // The record on disk is read only when an update is pending. Returning here leaves the flag
  // raised.
  if (state.update_pending->load()) {
    auto pending = read_pending_update(state.data_dir());
    if (!pending || (*pending && (*pending)->maintenance)) return;
  }
  state.shared->value.updating = false;
}

// The parameters are taken by value because the coroutine is detached and outlives its caller; the
// guard keeps the engine slot taken for the whole run.
asio::awaitable<void> run_calibration_with_timeout(AppState state, std::string id, InferenceTarget target,
                                                   platform::AsyncMutex::Guard slot) {
  RunningEngine& engine = state.engine->engine;
  // While this is set, starts for a profile neither obey a held failure nor record one, so failing
  // trials don't block later normal starts.
  engine.calibration_active = true;
  // This error stands if an exception leaves the try block before an outcome is assigned.
  Result<json::Value> outcome = std::unexpected(ApiError{"CALIBRATION_INCONCLUSIVE", 503});
  try {
    asio::steady_timer limit(co_await asio::this_coro::executor, state.engine->times.calibration_limit);
    // The target is copied because its ids are needed again for the closing diagnostic event.
    auto job = run_calibration_job(state, engine, id, target);
    auto expiry = limit.async_wait(asio::use_awaitable);
    // The limit covers the run as a whole, not a single trial. Index 1 means that the timer ended
    // first and the job was cancelled.
    auto race = std::move(job) || std::move(expiry);
    auto first = co_await std::move(race);
    if (first.index() == 0)
      outcome = std::move(std::get<0>(first));
    else
      outcome = std::unexpected(ApiError{"CALIBRATION_TIMEOUT", 503});
  } catch (const std::exception&) {
    // Whatever broke the run, the engine, the operation, the flag and the
    // slot are still given back below.
  }
  // Placed after the handler because co_await is not allowed inside a catch block. It also covers
  // a job cancelled in the middle of a trial, whose engine may still be running.
  auto stopped = co_await stop_engine(engine);
  (void)stopped;  // the outcome stands whatever the stop says
  engine.calibration_active = false;
  // Left empty on success, so the event carries a code only for a failed run.
  std::optional<std::string> code;
  if (!outcome) code = outcome.error().code;
  write_diagnostic_event(state, "calibration_finished", target.model.id, target.engine.id, code);
  finish_operation(state, id, std::move(outcome));
  end_calibration_maintenance(state);
  // Released last: whoever gets the slot next finds the engine stop attempted, the calibration
  // mark cleared and the operation finished.
  slot.release();
}

}  // namespace

asio::awaitable<Result<bool>> calibration_test_request(AppState& state, RunningEngine& engine, std::string_view id,
                                                       const InferenceTarget& target, const MemoryBudgets& budgets) {
  auto stopped = co_await stop_engine(engine);
  if (!stopped) co_return std::unexpected(stopped.error());
  // A new log state for each trial: an out-of-memory line or a device name left by the previous
  // one would otherwise decide this verdict. It is replaced only after the stop, when the old
  // process no longer writes to it.
  engine.log_state = std::make_shared<Locked<EngineLogState>>();

  const json::Value body = calibration_trial_body(target.model.id);
  Result<json::Value> reply = co_await run_engine_request(id, "test", engine, state, target, body);
  // Without a reply there is nothing to confirm, so a failed request does not wait.
  if (reply) co_await wait_for_evidence(engine, target.profile.device);
  // Stopping before the log is judged ends its readers, and it also frees the GPU memory for the
  // next trial.
  auto stopped_again = co_await stop_engine(engine);
  if (!stopped_again) co_return std::unexpected(stopped_again.error());

  // The state of the process this trial started, complete now its readers are done.
  const auto log = engine.log_state;
  bool evidence = false;
  bool misfit = false;
  {
    std::lock_guard lock(log->mutex);
    evidence = calibration_evidence(log->value, target.profile.device);
    // Running out of memory counts even without a reply. The budget is compared only after a reply
    // from an engine proven to have used the device, as the log figures mean little otherwise.
    misfit = log->value.out_of_memory ||
             (reply && evidence && device_over_budget(log->value, *target.profile.device, budgets));
  }
  co_return check_calibration_reply(reply, evidence, misfit);
}

asio::awaitable<HttpResponse> start_model_calibration(RouteInput input, calibration::Request request) {
  // The run outlives the request: it keeps a state of its own.
  AppState state = input.state;
  // Done before anything is spawned, so a refusal is answered directly and leaves nothing running.
  auto reservation = reserve_engine(state, input.param, request);
  if (!reservation) co_return api_error_response(reservation.error());
  json::Object answer;
  // Copied out while the reservation is still whole; the target and the slot are moved into the
  // run below.
  answer["id"] = reservation->operation;
  const auto executor = co_await asio::this_coro::executor;
  auto run = run_calibration_with_timeout(state, reservation->operation, std::move(reservation->target),
                                          std::move(reservation->slot));
  // On a strand of its own: the races below cancel their losers, and a
  // cancellation must not be emitted beside the operation it cancels.
  asio::co_spawn(asio::make_strand(executor), std::move(run), asio::detached);
  // Sent while the calibration is still going on; progress and result are kept in the operation
  // with this id.
  co_return json_response(202, json::write_compact(answer));
}

}  // namespace tavrin::server
