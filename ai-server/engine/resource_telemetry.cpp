/*
 * Keeps the resource history fed and stored. A sampling task takes a hardware snapshot each period
 * on the blocking pool, records it under the history's lock and, once the minute has changed,
 * copies out what is to be stored and writes that file without holding the lock. Loading and
 * saving share one size limit, and a failure of either shows as the history's error until a later
 * save succeeds.
 */
#include "ai-server/engine/resource_telemetry.hpp"

#include <sys/stat.h>

#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <exception>
#include <optional>

#include "ai-platform/blocking_pool.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/hardware_inventory.hpp"
#include "ai-platform/interval_timer.hpp"
#include "ai-platform/plain_file.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using resource_history::ResourceHistoryState;
using resource_history::Stored;

namespace {

// Every failure gives the same empty result; the caller works out whether the file was simply
// absent.
std::optional<ResourceHistoryState> read_history_file(const std::filesystem::path& file, std::uint64_t now) {
  auto opened = platform::open_plain_file(file);
  if (!opened || opened->size > resource_history::storage_limit_bytes) return std::nullopt;
  // A day of history is over half a megabyte: mapped, not copied. The size
  // is taken again: a file that grew since it was opened is refused.
  auto text = platform::MappedBytes::map(opened->fd);
  if (!text || text->bytes().size() > resource_history::storage_limit_bytes) return std::nullopt;
  auto stored = resource_history::read_stored(text->bytes());
  if (!stored) return std::nullopt;
  return resource_history::history_from_stored(std::move(*stored), now);
}

// Under the history's lock: the snapshot recorded, the minute rolled, and a
// copy of the completed minutes once the wall-clock minute has changed.
std::optional<Stored> record_tick(Locked<ResourceHistoryState>& history, const json::Value* snapshot,
                                  std::uint64_t now, std::uint64_t last_saved_minute) {
  std::lock_guard lock(history.mutex);
  // Without a snapshot the sample is skipped, but the minute still rolls.
  if (snapshot) resource_history::record_sample(history.value, *snapshot);
  resource_history::roll_minute(history.value, now);
  // With 60 seconds to the minute and 2 as the last saved, 125 / 60 is still 2 and nothing is
  // copied; at 180 it is 3 and a copy is returned.
  if (now / resource_history::aggregation_seconds == last_saved_minute) return std::nullopt;
  return resource_history::stored_copy(history.value);
}

// A success also clears an error left by loading at the start.
void note_save(Locked<ResourceHistoryState>& history, bool saved) {
  std::lock_guard lock(history.mutex);
  if (saved)
    history.value.error.reset();
  else
    history.value.error = std::string(resource_history::unavailable_code);
}

}  // namespace

ResourceTelemetry::ResourceTelemetry() : collect_snapshot([] { return platform::collect_hardware_snapshot(); }) {}

ResourceHistoryState load_resource_history(const std::filesystem::path& data_dir, std::uint64_t now) {
  const std::filesystem::path file = data_dir / resource_history_file;
  if (auto loaded = read_history_file(file, now)) return std::move(*loaded);
  // Whatever went wrong, only a file that is not there is a first start.
  ResourceHistoryState empty;
  struct stat info {};
  // lstat looks at the name itself, so a symbolic link whose target is gone counts as present and
  // sets the error.
  if (::lstat(file.c_str(), &info) != 0 && errno == ENOENT) return empty;
  empty.error = std::string(resource_history::unavailable_code);
  return empty;
}

Result<void> save_resource_history(const std::filesystem::path& data_dir, const Stored& stored) {
  std::string text;
  // An exception while the text is built becomes an ordinary storage error here, before the file
  // is touched.
  try {
    text = resource_history::stored_file_text(stored);
  } catch (const std::exception&) {
    return std::unexpected(storage_unavailable_error());
  }
  // Checked before writing, since a larger file would be refused at the next load.
  if (text.size() > resource_history::storage_limit_bytes)
    return std::unexpected(ApiError{"RESOURCE_HISTORY_LIMIT", 503});
  if (auto written = platform::write_file_atomically(data_dir / resource_history_file, text); !written)
    return std::unexpected(storage_io_error(written.error()));
  return {};
}

// The state is taken by value because the task outlives the call that starts it.
asio::awaitable<void> resource_sampling_task(AppState state) {
  const std::shared_ptr<ResourceTelemetry> telemetry = state.telemetry;
  platform::IntervalTimer interval(co_await asio::this_coro::executor, telemetry->sampling_period);
  // Starting from the current minute puts the first save off until the next one begins.
  std::uint64_t last_saved_minute = state.clock() / resource_history::aggregation_seconds;
  while (true) {
    co_await interval.tick();
    if (state.shutdown.cancelled()) co_return;
    const std::uint64_t now = state.clock();
    // A copy, because the call below moves from it and the next tick needs the original.
    std::function<json::Value()> collect = telemetry->collect_snapshot;
    const auto snapshot = co_await platform::run_blocking(std::move(collect));
    std::optional<Stored> copy = record_tick(telemetry->history, snapshot ? &*snapshot : nullptr, now, last_saved_minute);
    if (!copy) continue;
    // Set before the outcome is known, so a failed save is tried again in the next minute, not at
    // the next tick.
    last_saved_minute = now / resource_history::aggregation_seconds;
    auto save = [data_dir = state.data_dir(), stored = std::move(*copy)] { return save_resource_history(data_dir, stored); };
    const auto saved = co_await platform::run_blocking(std::move(save));
    // Both must hold: that the blocking call gave a result, and that the save in it succeeded.
    note_save(telemetry->history, saved && *saved);
  }
}

platform::TaskHandle start_resource_sampling(const asio::any_io_executor& executor, const AppState& state) {
  platform::TaskHandle task = platform::TaskHandle::spawn(executor, resource_sampling_task(state));
  platform::ShutdownToken token = state.shutdown;
  // The callback keeps its own copy of the handle, apart from the one returned to the caller.
  token.on_cancel([task] { task.abort(); });
  return task;
}

}  // namespace tavrin::server
