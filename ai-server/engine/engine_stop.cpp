#include "ai-server/engine/engine_stop.hpp"

#include "ai-core/tokens.hpp"
#include "ai-server/engine/engine_start.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace tavrin::server {

namespace {

// A reader whose pipe a leftover descendant still holds is not waited for
// longer than this: it ends by itself once the job's last process is gone.
constexpr std::chrono::milliseconds reader_wait{1000};

}  // namespace

json::Value engine_status(const RunningEngine& engine) {
  std::lock_guard lock(engine.status->mutex);
  return engine.status->value;
}

boost::asio::awaitable<Result<void>> stop_engine(RunningEngine& engine) {
  Result<void> result;
  std::optional<platform::JobChild> process = std::move(engine.process);
  engine.process.reset();
  if (process) {
    // Whatever status the engine ends with, the server asked it to stop: only
    // a wait that fails is an error.
    auto ended = co_await platform::terminate_job_process(*process);
    if (!ended) result = std::unexpected(storage_io_error(ended.error()));
    process.reset();
  }
  engine.identity_key.clear();

  const auto deadline = std::chrono::steady_clock::now() + reader_wait;
  for (const platform::TaskHandle& reader : engine.output_readers) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    co_await reader.wait_for(std::max(left, std::chrono::milliseconds(0)));
  }
  engine.output_readers.clear();

  engine.model_alias.reset();
  engine.last_used_at.reset();
  engine.observed_backend.reset();
  {
    std::lock_guard lock(engine.status->mutex);
    engine.status->value = nullptr;
  }
  // The key's file stays for the next engine to take its key in place;
  // what it holds meanwhile was never any engine's key.
  if (engine.api_key_file) {
    (void)replace_engine_key(*engine.api_key_file, random_token());
    engine.api_key_file.reset();
  }
  co_return result;
}

}  // namespace tavrin::server
