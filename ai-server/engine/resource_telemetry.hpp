#pragma once
// The server's resource history: sampled from the hardware snapshot every 5
// seconds and from the engine's rates, aggregated per minute, and kept in
// `resource-history.json` across restarts.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/engine/resource_history.hpp"
#include "ai-core/json/json.hpp"
#include "ai-platform/task_handle.hpp"
#include "ai-server/startup/locked.hpp"

namespace tavrin::server {

struct AppState;

inline constexpr std::string_view resource_history_file = "resource-history.json";

struct ResourceTelemetry {
  ResourceTelemetry();

  Locked<resource_history::ResourceHistoryState> history;
  // What tests shorten and replace.
  std::chrono::milliseconds sampling_period{resource_history::collection_seconds * 1000};
  std::function<json::Value()> collect_snapshot;  // blocking: the hardware inventory's snapshot
};

// The history as the file leaves it; never fails: a file that cannot be
// taken leaves the history empty with its error set, and the file untouched.
resource_history::ResourceHistoryState load_resource_history(const std::filesystem::path& data_dir,
                                                             std::uint64_t now);

// Blocking. RESOURCE_HISTORY_LIMIT (503) when the text would pass 8 MiB, the
// old file kept; else the file replaced whole.
Result<void> save_resource_history(const std::filesystem::path& data_dir, const resource_history::Stored& stored);

// Until the task is aborted: a snapshot each period, and the completed
// minutes saved in the first tick of a new minute.
boost::asio::awaitable<void> resource_sampling_task(AppState state);

// The sampling task on `executor`, aborted when the shutdown token is cancelled.
platform::TaskHandle start_resource_sampling(const boost::asio::any_io_executor& executor, const AppState& state);

}  // namespace tavrin::server
