#include "ai-server/engine/engine_stop.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include "ai-core/tokens.hpp"
#include "ai-platform/interval_timer.hpp"
#include "ai-server/engine/engine_start.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

// A reader whose pipe a leftover descendant still holds is not waited for
// longer than this: it ends by itself once the job's last process is gone.
constexpr std::chrono::milliseconds reader_wait{1000};
// How soon an exit that could not be watched for is looked for again.
constexpr std::chrono::milliseconds exit_look_again{1000};

// Waits for the killed process to end, however long that takes, then lets it
// go (it is reaped) and takes it off the list.
asio::awaitable<void> reap_when_ended(platform::JobChild process,
                                      std::shared_ptr<Locked<std::vector<UnendingEngine>>> unending) {
  for (;;) {
    auto exit = co_await platform::async_wait_exit(process);
    if (exit) break;
    co_await platform::pause(exit_look_again);
  }
  const pid_t pid = process.pid();
  std::lock_guard lock(unending->mutex);
  std::erase_if(unending->value, [pid](const UnendingEngine& entry) { return entry.pid == pid; });
}

std::uint64_t unix_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace

json::Value engine_status(const RunningEngine& engine) {
  std::lock_guard lock(engine.status->mutex);
  return engine.status->value;
}

std::vector<UnendingEngine> unending_engines(const RunningEngine& engine) {
  std::lock_guard lock(engine.unending->mutex);
  return engine.unending->value;
}

boost::asio::awaitable<Result<void>> stop_engine(RunningEngine& engine) {
  Result<void> result;
  std::optional<platform::JobChild> process = std::move(engine.process);
  engine.process.reset();
  if (process) {
    // Whatever status the engine ends with, the server asked it to stop: only
    // a wait that fails is an error.
    auto ended = co_await platform::terminate_job_process(*process, engine.end_limit);
    if (!ended) {
      result = std::unexpected(storage_io_error(ended.error()));
    } else if (!*ended) {
      // It holds the slot no longer: the next start goes on beside it.
      {
        std::lock_guard lock(engine.unending->mutex);
        engine.unending->value.push_back(UnendingEngine{process->pid(), engine.model_alias.value_or(""), unix_now()});
      }
      platform::TaskHandle::spawn(co_await asio::this_coro::executor,
                                  reap_when_ended(std::move(*process), engine.unending));
    }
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
