#include "ai-server/jobs/job_worker.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "ai-core/jobs/scheduler.hpp"
#include "ai-platform/wake_signal.hpp"
#include "ai-server/engine/engine_liveness.hpp"
#include "ai-server/engine/engine_request.hpp"
#include "ai-server/engine/engine_stop.hpp"
#include "ai-server/engine/start_failures.hpp"
#include "ai-server/jobs/job_file.hpp"
#include "ai-server/startup/diagnostics.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view persist_failed = "JOB_PERSIST_FAILED";

// What a failed run says of the engine that served it. A reload costs seconds
// to minutes with a real model, so an engine that did nothing wrong stays.
enum class EngineAfterFailure { keep, check, stop };

// `refused`: the run ended on an answer of the engine outside 2xx.
EngineAfterFailure engine_after(const ApiError& error, bool refused) {
  // The run was abandoned mid-request, its connection closed: the engine
  // stays if it shows progress and lets the request go.
  if (error.code == "REQUEST_CANCELLED" || error.code == "REQUEST_TIMEOUT") return EngineAfterFailure::check;
  // A refusal: the engine's own (engine_refusal_error judged it, in the run),
  // a count over the window, a capability rule.
  if (error.status >= 400 && error.status <= 499) return EngineAfterFailure::keep;
  // An engine that answered, a 5xx say, but did not then serve: it stays if
  // it is well by now. One that could not be asked, or whose answer broke
  // off, is stopped.
  if (refused) return EngineAfterFailure::check;
  return EngineAfterFailure::stop;
}

// The refusal as the log tells it: its status alone, as nothing of the
// request may reach the log.
std::string refusal_text(const EngineRefusal& refusal) { return "HTTP_STATUS_" + std::to_string(refusal.status); }

bool streamed(const json::Value& request) {
  const json::Value* stream = json::member(request, "stream");
  return stream && stream->is_bool() && stream->get_bool();
}

struct PickedJob {
  std::string id;
  std::string kind;
  InferenceTarget target;
  json::Value request;
};

// The job file's writer tries a failed write again by itself. The server
// stops only when the same changes stay unsaved past the limit for a cause
// other than a full disk, which is outlived for as long as it lasts (new jobs
// are refused meanwhile); the stop names the limit.
void watch_job_file(const AppState& state, const JobWorkerTimes& times) {
  const JobFileState standing = job_file_state(state);
  if (!standing.failure || standing.failure->status == 507) return;
  if (std::chrono::steady_clock::now() - standing.unsaved_since < times.unsaved_limit) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(times.unsaved_limit).count();
  stop_server_fatally(state, std::string(persist_failed) + " unsaved_limit=" + std::to_string(seconds) + "s");
}

// Ends once the token is cancelled.
asio::awaitable<void> until_shutdown(platform::ShutdownToken token) {
  platform::ShutdownWake wake(token);
  while (!token.cancelled()) co_await wake.signal().wait_for(std::chrono::hours(1));
}

// Pass steps under the shared-data lock: prune, time out, expire. Old jobs
// are looked for once per second of the clock: each look walks the table.
void table_steps(const AppState& state, std::optional<std::uint64_t>& pruned_at) {
  std::lock_guard lock(state.shared->mutex);
  SharedData& shared = state.shared->value;
  const Settings& settings = *shared.settings;
  const std::uint64_t now = state.clock();
  const auto age = [now](const Job& job) {
    return now > job.metadata.created_at ? now - job.metadata.created_at : 0;
  };
  if (pruned_at != now) {
    pruned_at = now;
    std::vector<std::string> removed;
    shared.jobs.erase_if([&](const Job& job) {
      const bool old = !job_is_active(job.metadata.status) && age(job) >= finished_job_removal_age;
      if (old) removed.push_back(job.metadata.id);
      return old;
    });
    for (const std::string& id : removed) note_job_removed(state, id);
  }
  for (const std::size_t position : shared.jobs.active_positions()) {
    Job& job = shared.jobs[position];
    if (job.metadata.status == JobStatus::queued && age(job) >= settings.queue_timeout_seconds) {
      finish_job(job, std::unexpected(ApiError{"QUEUE_TIMEOUT", 503}), now);
      note_job_changed(state, job);
    }
  }
  expire_results_noting_changes(state, now);
}

// Under the shared-data lock, the next job, marked loading. A job whose
// admission is not yet durable is not picked: every job that runs was
// admitted durably.
std::optional<PickedJob> pick_step(const AppState& state) {
  std::lock_guard lock(state.shared->mutex);
  SharedData& shared = state.shared->value;
  const std::uint64_t now = state.clock();
  std::optional<PickedJob> picked;
  if (!shared.updating && !shared.storage_busy) {
    if (auto index = pick_next_job(shared.scheduler, shared.jobs, now)) {
      Job& job = shared.jobs[*index];
      job.metadata.status = JobStatus::loading;
      job.metadata.started_at = now;
      picked = PickedJob{job.metadata.id, job.metadata.kind, *job.target, *job.request};
      note_job_changed(state, job);
    }
  }
  return picked;
}

// The pass: the table's steps, the job file watched, the pick.
std::optional<PickedJob> run_pass(const AppState& state, const JobWorkerTimes& times, std::optional<std::uint64_t>& pruned_at) {
  table_steps(state, pruned_at);
  watch_job_file(state, times);
  return pick_step(state);
}

bool cancel_requested(const AppState& state, std::string_view id) {
  std::lock_guard lock(state.shared->mutex);
  const Job* job = find_job(state.shared->value.jobs, id);
  return job && job->cancel_requested;
}

// The first of shutdown, the time limit and a cancel request, seen at each
// tick, and at once when the worker is woken (a request that leaves wakes
// it); the job file is watched meanwhile. A wake consumed here costs nothing:
// the worker looks at the table again as the run ends.
asio::awaitable<ApiError> watch_requests(const AppState& state, std::string id,
                                         std::chrono::steady_clock::time_point deadline, const JobWorkerTimes& times) {
  while (true) {
    // Once the run has won, the cancelled wait ends this watch at its next.
    co_await state.job_wake->wait_for(times.cancel_check);
    watch_job_file(state, times);
    if (state.shutdown.cancelled()) co_return ApiError{"SERVER_STOPPING", 503};
    if (std::chrono::steady_clock::now() >= deadline) co_return ApiError{"REQUEST_TIMEOUT", 503};
    if (cancel_requested(state, id)) co_return ApiError{"REQUEST_CANCELLED", 409};
  }
}

// A stalled engine ends the run with a code of its own: the engine is then
// stopped and the next request starts a new one.
asio::awaitable<ApiError> watch_engine(const AppState& state, const RunningEngine& engine, const JobWorkerTimes& times) {
  co_await until_engine_stalls(engine, state.engine->times, times.cancel_check);
  co_return ApiError{"ENGINE_STALLED", 503};
}

asio::awaitable<ApiError> watch_run(const AppState& state, std::string id, std::chrono::steady_clock::time_point deadline,
                                    const RunningEngine& engine, const JobWorkerTimes& times) {
  auto requests = watch_requests(state, std::move(id), deadline, times);
  auto hung = watch_engine(state, engine, times);
  auto race = std::move(requests) || std::move(hung);
  auto first = co_await std::move(race);
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::move(std::get<1>(first));
}

asio::awaitable<void> run_picked_job(const AppState& state, PickedJob job, const JobWorkerTimes& times) {
  const std::uint64_t timeout_seconds = state.settings_snapshot()->request_timeout_seconds;
  auto slot = co_await state.engine->mutex->lock();
  RunningEngine& engine = state.engine->engine;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  Result<json::Value> outcome = std::unexpected(ApiError{"ENGINE_UNAVAILABLE", 503});
  std::optional<EngineRefusal> refusal;
  try {
    auto run = run_engine_request(job.id, job.kind, engine, state, job.target, job.request);
    auto watch = watch_run(state, job.id, deadline, engine, times);
    // The loser is cancelled and waited for: an abandoned run ends with its
    // engine request before the engine is touched again.
    auto race = std::move(run) || std::move(watch);
    auto first = co_await std::move(race);
    if (first.index() == 0) {
      outcome = std::move(std::get<0>(first));
      if (!outcome) refusal = std::move(engine.refusal);
    } else {
      outcome = std::unexpected(std::move(std::get<1>(first)));
    }
  } catch (const std::exception&) {
    // A run that broke is a failed job like any other.
  }
  engine.refusal.reset();
  std::optional<std::string> code;
  if (!outcome) code = outcome.error().code;
  if (refusal)
    write_diagnostic_event(state, "engine_refused", job.target.model.id, job.target.engine.id, refusal_text(*refusal));
  write_diagnostic_event(state, "request_finished", job.target.model.id, job.target.engine.id, code);
  // A job that failed on an engine start keeps what the engine printed, or
  // which process that does not end kept it from starting.
  std::shared_ptr<const EngineStartFailure> start_failure;
  if (!outcome && (is_engine_start_failure(outcome.error()) || outcome.error().code == engine_not_ending_code)) {
    start_failure = last_start_failure(*state.engine, job.target.model.id);
    if (start_failure && start_failure->error != outcome.error()) start_failure.reset();
  }
  {
    std::lock_guard lock(state.shared->mutex);
    SharedData& shared = state.shared->value;
    MadeRoom made = store_job_result(shared.jobs, job.id, outcome, state.clock(), shared.settings->max_memory_bytes);
    if (Job* stored = start_failure || refusal ? find_job(shared.jobs, job.id) : nullptr) {
      stored->start_failure = start_failure;
      if (refusal) stored->engine_refusal = std::move(refusal->message);
    }
    for (const std::string& id : made.displaced) note_job_removed(state, id);
    made.released.push_back(job.id);
    for (const std::string& id : made.released)
      if (const Job* stored = find_job(shared.jobs, id)) note_job_changed(state, *stored);
  }
  // Its client has its answer; the engine is judged before the next job runs.
  if (!outcome) {
    bool keep = false;
    switch (engine_after(outcome.error(), refusal.has_value())) {
      case EngineAfterFailure::keep: keep = true; break;
      case EngineAfterFailure::check:
        keep = co_await engine_settled(engine, state.engine->times, !streamed(job.request));
        break;
      case EngineAfterFailure::stop: break;
    }
    if (keep && engine.process) engine.last_used_at = std::chrono::steady_clock::now();
    if (!keep) {
      auto stopped = co_await stop_engine(engine);
      if (!stopped) stop_server_fatally(state, stopped.error().code);
    }
  }
  watch_job_file(state, times);
  slot.release();
}

asio::awaitable<void> idle_steps(const AppState& state, const JobWorkerTimes& times) {
  bool busy = false;
  std::uint64_t idle_timeout = 0;
  std::chrono::steady_clock::duration wait = times.idle_wait;
  {
    std::lock_guard lock(state.shared->mutex);
    const SharedData& shared = state.shared->value;
    idle_timeout = shared.settings->idle_timeout_seconds;
    for (const std::size_t position : shared.jobs.active_positions()) {
      const JobStatus status = shared.jobs[position].metadata.status;
      busy = busy || status == JobStatus::loading || status == JobStatus::running;
    }
  }
  {
    auto slot = co_await state.engine->mutex->lock();
    RunningEngine& engine = state.engine->engine;
    if (idle_timeout != 0 && !busy && engine.process) {
      const auto last = engine.last_used_at.value_or(std::chrono::steady_clock::time_point{});
      const auto idle = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - last);
      if (idle.count() >= 0 && static_cast<std::uint64_t>(idle.count()) >= idle_timeout) {
        write_diagnostic_event(state, "engine_idle_unload");
        auto stopped = co_await stop_engine(engine);
        (void)stopped;  // an engine that would not stop is tried again at the next idle pass
      }
    }
  }
  co_await state.job_wake->wait_for(wait);
}

asio::awaitable<void> shutdown_steps(const AppState& state) {
  {
    auto slot = co_await state.engine->mutex->lock();
    auto stopped = co_await stop_engine(state.engine->engine);
    (void)stopped;  // the server stops either way
  }
  {
    std::lock_guard lock(state.shared->mutex);
    JobTable& jobs = state.shared->value.jobs;
    const std::uint64_t now = state.clock();
    for (const std::size_t position : jobs.active_positions())
      if (Job& job = jobs[position]; job_is_active(job.metadata.status)) {
        finish_job(job, std::unexpected(ApiError{"SERVER_STOPPING", 503}), now);
        note_job_changed(state, job);
      }
  }
  // A stopped server leaves the whole table in jobs.json and no journal.
  auto closed = close_job_file(state);
  (void)closed;  // nothing is left to tell at this point
}

}  // namespace

asio::awaitable<void> run_job_worker(AppState state, JobWorkerTimes times) {
  // The idle wait ends at once when the server stops.
  const std::size_t wake_id = state.shutdown.on_cancel([wake = state.job_wake] { wake->raise(); });
  std::optional<std::uint64_t> pruned_at;
  while (!state.shutdown.cancelled()) {
    std::optional<PickedJob> picked;
    {
      auto lock = state.work_lock->lock();
      auto stop = until_shutdown(state.shutdown);
      auto race = std::move(lock) || std::move(stop);
      auto first = co_await std::move(race);
      if (first.index() == 1) break;
      picked = run_pass(state, times, pruned_at);
    }
    if (picked)
      co_await run_picked_job(state, std::move(*picked), times);
    else
      co_await idle_steps(state, times);
  }
  state.shutdown.remove(wake_id);
  co_await shutdown_steps(state);
}

}  // namespace tavrin::server
