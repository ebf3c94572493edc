#include "ai-server/engine/engine_stop.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "ai-server/engine/engine_client.hpp"

namespace tavrin::server {

namespace {

// A reader whose pipe a leftover descendant still holds is not waited for
// longer than this: it ends by itself once the job's last process is gone.
constexpr std::chrono::milliseconds reader_wait{1000};
// A slot list larger than this is not an answer the engine gives.
constexpr std::uint64_t slots_limit = 262'144;
// How often a busy slot is looked at again while the engine winds down.
constexpr std::chrono::milliseconds slot_look{25};

using Clock = std::chrono::steady_clock;

bool slot_busy(const json::Value& slot) {
  const json::Object* object = slot.if_object();
  const json::Value* processing = object ? object->if_contains("is_processing") : nullptr;
  return processing && processing->is_bool() && processing->get_bool();
}

boost::asio::awaitable<std::expected<EngineReply, std::error_code>> ask(const RunningEngine& engine,
                                                                        std::string path, Clock::time_point deadline) {
  EngineHttpRequest request;
  request.path = std::move(path);
  request.api_key = engine.api_key;
  request.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  co_return co_await send_engine_request(engine.base_url, std::move(request));
}

}  // namespace

json::Value engine_status(const RunningEngine& engine) {
  std::lock_guard lock(engine.status->mutex);
  return engine.status->value;
}

boost::asio::awaitable<bool> engine_settled(RunningEngine& engine, std::chrono::milliseconds limit) {
  // A process half started (no identity yet) or gone is not kept.
  if (!engine.process || engine.identity_key.empty() || engine.process->exit_status()) co_return false;
  auto exited = engine.process->try_wait();
  if (!exited || *exited) co_return false;
  const auto deadline = Clock::now() + limit;
  auto health = co_await ask(engine, "/health", deadline);
  if (!health || health->status() < 200 || health->status() > 299) co_return false;
  // The engine notices the closed connection at its next token; until then
  // its slot may still show busy.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (Clock::now() < deadline) {
    auto slots = co_await ask(engine, "/slots", deadline);
    if (!slots) co_return false;
    if (slots->status() < 200 || slots->status() > 299) co_return true;  // it keeps no slot list
    auto list = co_await read_capped_json_response(*slots, slots_limit);
    if (!list || !list->is_array()) co_return false;
    const json::Array& entries = list->get_array();
    if (std::none_of(entries.begin(), entries.end(), slot_busy)) co_return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    timer.expires_after(std::min(slot_look, left));
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  co_return false;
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
  if (engine.api_key_file) {
    std::error_code ignored;
    std::filesystem::remove(*engine.api_key_file, ignored);
    engine.api_key_file.reset();
  }
  co_return result;
}

}  // namespace tavrin::server
