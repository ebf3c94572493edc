#include "ai-server/admin/engine_unload_api.hpp"

#include <algorithm>

#include "ai-server/engine/engine_stop.hpp"

namespace tavrin::server {

namespace {

bool job_on_engine(const JobTable& jobs) {
  return std::any_of(jobs.begin(), jobs.end(), [](const Job& job) {
    return job.metadata.status == JobStatus::loading || job.metadata.status == JobStatus::running;
  });
}

}  // namespace

boost::asio::awaitable<HttpResponse> post_engine_unload(RouteInput input) {
  const AppState& state = input.state;
  {
    std::lock_guard lock(state.shared->mutex);
    if (job_on_engine(state.shared->value.jobs)) co_return api_error_response(ApiError{"ENGINE_BUSY", 409});
  }
  // A job that starts meanwhile holds the slot: the unload then waits for it
  // and stops the engine that job used.
  const std::shared_ptr<platform::AsyncMutex> slot_mutex = state.engine->mutex;
  auto slot = co_await slot_mutex->lock();
  auto stopped = co_await unload_engine(state.engine->engine);
  slot.release();
  if (!stopped) co_return api_error_response(stopped.error());
  co_return json_response(200, R"({"unloaded":true})");
}

}  // namespace tavrin::server
