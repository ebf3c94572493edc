/*
 * Aggregates resource figures into one open minute and a queue of completed ones, and turns them
 * into a stored copy or an API document. A snapshot is split into named values, and each accepted
 * value first passes through roll_minute, which opens, closes and discards minutes, before it
 * joins its aggregate. Minutes must enter the queue in strictly increasing order, because a stored
 * copy out of order is refused when read back. Reading back fills only the queue, so the open
 * minute starts afresh.
 */
#include "ai-core/engine/resource_history.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrin::resource_history {

namespace {

// Rounds down to the start of the minute: 125 gives 120.
std::uint64_t minute_of(std::uint64_t seconds) { return seconds - seconds % aggregation_seconds; }

// Stops at the largest value instead of wrapping round; roll_minute reads that value as a minute
// without a known end.
std::uint64_t end_of_minute(std::uint64_t at) {
  return at > std::numeric_limits<std::uint64_t>::max() - aggregation_seconds ? std::numeric_limits<std::uint64_t>::max()
                                                                              : at + aggregation_seconds;
}

// In the first day after the epoch the unsigned subtraction would wrap, so the result is 0.
std::uint64_t day_before(std::uint64_t now) { return now < retention_seconds ? 0 : now - retention_seconds; }

// Keeps the completed minutes that began after the day before `now` and
// have already ended, at most `completed_minutes_kept` of them.
void drop_outside_day(std::deque<Minute>& minutes, std::uint64_t now) {
  // With `now` 90030 the day before is 3630 and the cutoff 3600. Minute 3600 goes and 3660 stays;
  // 89940 has ended and stays, while 90000 ends at 90060 and goes. That leaves at most 1439
  // minutes.
  const std::uint64_t cutoff = minute_of(day_before(now));
  std::erase_if(minutes, [&](const Minute& m) { return m.at <= cutoff || end_of_minute(m.at) > now; });
  while (minutes.size() > completed_minutes_kept) minutes.pop_front();
}

// Takes either integer kind, as a parsed number may be signed or unsigned; negative numbers and
// doubles give nothing.
std::optional<std::uint64_t> whole_seconds(const json::Value* value) {
  if (!value) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

// A missing figure stays absent, so record_metric drops it instead of counting a zero.
std::optional<double> figure(const json::Object& object, std::string_view key) {
  const json::Value* value = object.if_contains(key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->to_number<double>();
}

// A minute that ends exactly at `from` is out, one that overlaps it is in. The document cannot
// discard minutes itself, so this hides those that aged since the last roll or lie after `now`.
bool visible(const Minute& minute, std::uint64_t from, std::uint64_t now) {
  return from < end_of_minute(minute.at) && minute.at <= now;
}

}  // namespace

bool roll_minute(ResourceHistoryState& history, std::uint64_t now) {
  const std::uint64_t minute = minute_of(now);
  // A minute whose end cannot be told is no minute a file could keep.
  if (end_of_minute(minute) == std::numeric_limits<std::uint64_t>::max()) return false;
  if (history.current && minute < history.current->at) return false;
  // Before the first minute of a run the last completed minute is the floor:
  // a clock set back past it would otherwise put a minute out of order, and
  // a file out of order is refused whole at the next start.
  if (!history.current && !history.minutes.empty() && minute <= history.minutes.back().at) return false;
  if (!history.current || history.current->at != minute) {
    // A minute without metrics is not kept, so the queue can have gaps.
    if (history.current && !history.current->metrics.empty()) history.minutes.push_back(std::move(*history.current));
    history.current = Minute{minute, {}};
  }
  // Runs on each accepted call, so a jump of more than a day also drops the minute just closed.
  drop_outside_day(history.minutes, now);
  return true;
}

void record_metric(ResourceHistoryState& history, std::uint64_t time, std::string_view name,
                   std::optional<double> value) {
  // `!(v >= 0)` also refuses NaN; negative zero passes.
  if (name.size() > max_metric_name_bytes || !value || !std::isfinite(*value) || !(*value >= 0) ||
      *value > max_metric_value)
    return;
  // Comes after the checks on name and value, so a refused value neither opens nor closes a
  // minute.
  if (!roll_minute(history, time)) return;
  auto& metrics = history.current->metrics;
  const std::string key(name);
  if (auto found = metrics.find(key); found != metrics.end()) {
    Aggregate& a = found->second;
    // A full aggregate ignores further values, its maximum and times included.
    if (a.samples >= max_values_per_metric) return;
    a.sum += *value;
    a.max = std::max(a.max, *value);
    ++a.samples;
    // Times may run backwards within one minute, which roll_minute accepts, hence the minimum and
    // maximum.
    a.first_at = std::min(a.first_at, time);
    a.last_at = std::max(a.last_at, time);
    return;
  }
  // The limit stops new names only; metrics already in the minute keep taking values.
  if (metrics.size() >= max_metrics_per_minute) return;
  metrics.emplace(key, Aggregate{*value, *value, 1, time, time});
}

void record_sample(ResourceHistoryState& history, const json::Value& snapshot) {
  const json::Object* object = snapshot.if_object();
  if (!object) return;
  const auto sampled_at = whole_seconds(object->if_contains("sampled_at"));
  // Only the latest time is remembered, so this catches a snapshot repeated directly after itself.
  if (!sampled_at || history.last_sampled_at == sampled_at) return;
  // Set before recording, so a snapshot whose values are all refused is not tried again.
  history.last_sampled_at = sampled_at;
  const std::uint64_t time = *sampled_at;

  record_metric(history, time, "cpu_percent", figure(*object, "cpu_usage_percent"));
  record_metric(history, time, "system_memory_bytes", figure(*object, "used_memory_bytes"));
  const json::Value* accelerators = object->if_contains("accelerators");
  if (!accelerators || !accelerators->is_array()) return;
  const json::Array& entries = accelerators->get_array();
  // The limit counts positions, so an entry without a usable id still takes up one of the 16.
  const std::size_t count = std::min(entries.size(), accelerators_per_snapshot);
  for (std::size_t i = 0; i < count; ++i) {
    const json::Object* entry = entries[i].if_object();
    const json::Value* id = entry ? entry->if_contains("id") : nullptr;
    if (!id || !id->is_string()) continue;
    // An id of "gpu0" gives names such as "device.gpu0.percent".
    const std::string prefix = "device." + std::string(id->get_string()) + ".";
    record_metric(history, time, prefix + "percent", figure(*entry, "utilization_percent"));
    record_metric(history, time, prefix + "memory_bytes", figure(*entry, "used_memory_bytes"));
    record_metric(history, time, prefix + "shared_memory_bytes", figure(*entry, "used_shared_memory_bytes"));
  }
}

Stored stored_copy(const ResourceHistoryState& history) {
  // The open minute is left out, as are the last sample time and the error.
  return Stored{1, std::vector<Minute>(history.minutes.begin(), history.minutes.end())};
}

std::optional<ResourceHistoryState> history_from_stored(Stored stored, std::uint64_t now) {
  // One minute more than the queue keeps is accepted; drop_outside_day trims the surplus from the
  // old end.
  if (stored.schema_version != 1 || stored.points.size() > stored_minutes_accepted) return std::nullopt;
  for (std::size_t i = 0; i < stored.points.size(); ++i) {
    if (!minute_is_valid(stored.points[i])) return std::nullopt;
    if (i > 0 && stored.points[i].at <= stored.points[i - 1].at) return std::nullopt;
  }
  ResourceHistoryState history;
  history.minutes.assign(std::make_move_iterator(stored.points.begin()), std::make_move_iterator(stored.points.end()));
  drop_outside_day(history.minutes, now);
  return history;
}

// Values 30 and 50 give a sum of 80 over 2 samples, so an average of 40 and a maximum of 50. A
// result that is not finite is left absent.
MetricView aggregate_view_value(const Aggregate& aggregate) {
  const double average = aggregate.sum / static_cast<double>(aggregate.samples);
  MetricView view;
  if (std::isfinite(average)) view.average = average;
  if (std::isfinite(aggregate.max)) view.maximum = aggregate.max;
  view.samples = aggregate.samples;
  view.first_at = aggregate.first_at;
  view.last_at = aggregate.last_at;
  return view;
}

HistoryPoint history_point_value(const Minute& minute, bool partial) {
  HistoryPoint point{minute.at, partial, {}};
  for (const auto& [name, aggregate] : minute.metrics) point.metrics.emplace(name, aggregate_view_value(aggregate));
  return point;
}

HistoryDocument resource_history_document(const ResourceHistoryState& history, std::uint64_t now) {
  HistoryDocument document;
  document.from = day_before(now);
  document.to = now;
  document.error = history.error;
  // Completed minutes come first and the open one last, which keeps the points in time order,
  // since roll_minute never opens a minute at or before the last completed one.
  for (const Minute& minute : history.minutes)
    if (visible(minute, document.from, now)) document.points.push_back(history_point_value(minute, false));
  if (history.current && !history.current->metrics.empty() && visible(*history.current, document.from, now))
    document.points.push_back(history_point_value(*history.current, true));
  return document;
}

}  // namespace tavrin::resource_history
