#pragma once
// The server's resource history in memory: figures aggregated per wall-clock
// minute, kept for a day, and the history document the API answers.
#include <boost/describe.hpp>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/engine/telemetry_records.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::resource_history {

inline constexpr std::uint64_t collection_seconds = 5;
inline constexpr std::uint64_t aggregation_seconds = 60;
inline constexpr std::uint64_t retention_seconds = 86400;
inline constexpr std::uint64_t storage_limit_bytes = 8388608;
// 1440 minutes a day, one of them the minute in progress.
inline constexpr std::size_t completed_minutes_kept = 1439;
inline constexpr std::size_t stored_minutes_accepted = 1440;
inline constexpr std::size_t accelerators_per_snapshot = 16;
inline constexpr std::string_view unavailable_code = "RESOURCE_HISTORY_UNAVAILABLE";

struct ResourceHistoryState {
  std::optional<Minute> current;  // the minute being aggregated
  std::optional<std::uint64_t> last_sampled_at;
  std::deque<Minute> minutes;  // completed, oldest first, strictly increasing
  std::optional<std::string> error;
};

// Moves the history to the minute of `now` (Unix seconds) and drops what is
// too old. False, changing nothing, when `now` lies before the current minute.
bool roll_minute(ResourceHistoryState& history, std::uint64_t now);

// One value of `name` at `time`; a value that cannot be taken is dropped.
void record_metric(ResourceHistoryState& history, std::uint64_t time, std::string_view name,
                   std::optional<double> value);

// The processor, memory and accelerator figures of one hardware snapshot,
// each snapshot (by its `sampled_at`) once.
void record_sample(ResourceHistoryState& history, const json::Value& snapshot);

// The completed minutes as the file keeps them.
Stored stored_copy(const ResourceHistoryState& history);

// What a read file gives: nothing when it breaks a rule of the file (version,
// count, a minute's bounds, order), else the minutes still within the day
// before `now` and already ended.
std::optional<ResourceHistoryState> history_from_stored(Stored stored, std::uint64_t now);

// The answer of the history API.
struct MetricView {
  std::optional<double> average;
  std::optional<double> maximum;
  std::uint32_t samples = 0;
  std::uint64_t first_at = 0;
  std::uint64_t last_at = 0;
};
BOOST_DESCRIBE_STRUCT(MetricView, (), (average, maximum, samples, first_at, last_at))

struct HistoryPoint {
  std::uint64_t at = 0;
  bool partial = false;
  std::map<std::string, MetricView> metrics;  // by name, bytewise
};
BOOST_DESCRIBE_STRUCT(HistoryPoint, (), (at, partial, metrics))

struct HistoryDocument {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t collection_seconds = resource_history::collection_seconds;
  std::uint64_t aggregation_seconds = resource_history::aggregation_seconds;
  std::uint64_t retention_seconds = resource_history::retention_seconds;
  std::uint64_t storage_limit_bytes = resource_history::storage_limit_bytes;
  std::string engine_collection = "native_active_samples";
  std::optional<std::string> error;
  std::vector<HistoryPoint> points;
};
BOOST_DESCRIBE_STRUCT(HistoryDocument, (),
                      (from, to, collection_seconds, aggregation_seconds, retention_seconds, storage_limit_bytes,
                       engine_collection, error, points))

MetricView aggregate_view_value(const Aggregate& aggregate);
HistoryPoint history_point_value(const Minute& minute, bool partial);
HistoryDocument resource_history_document(const ResourceHistoryState& history, std::uint64_t now);

}  // namespace tavrin::resource_history
