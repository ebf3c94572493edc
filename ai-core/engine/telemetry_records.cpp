#include "ai-core/engine/telemetry_records.hpp"

#include <cmath>
#include <limits>

namespace tavrin::resource_history {

namespace {

bool aggregate_is_valid(std::uint64_t at, const Aggregate& a) {
  if (a.samples < 1 || a.samples > max_values_per_metric) return false;
  // `!(x >= 0)` also refuses NaN; negative zero passes.
  if (!std::isfinite(a.sum) || !(a.sum >= 0) || a.sum > static_cast<double>(a.samples) * max_metric_value) return false;
  if (!std::isfinite(a.max) || !(a.max >= 0) || a.max > max_metric_value) return false;
  return a.first_at >= at && a.last_at >= a.first_at && a.last_at < at + 60;
}

}  // namespace

std::expected<Stored, json::DecodeFault> read_stored(std::string_view text) { return json::read_json<Stored>(text); }

std::string stored_file_text(const Stored& stored) {
  // Minute by minute: a value tree of a day's history is several megabytes,
  // and the allocator of the thread that saves it kept them.
  std::string out = "{\"schema_version\":";
  json::append_compact(out, json::to_value(stored.schema_version));
  out += ",\"points\":[";
  bool first = true;
  for (const Minute& minute : stored.points) {
    if (!first) out += ',';
    first = false;
    json::append_compact(out, json::to_value(minute));
  }
  out += "]}";
  return out;
}

bool minute_is_valid(const Minute& minute) {
  // Below 2^64 - 60, so that the minute's end fits.
  constexpr std::uint64_t end_of_range = std::numeric_limits<std::uint64_t>::max() - 59;
  if (minute.at % 60 != 0 || minute.at >= end_of_range) return false;
  if (minute.metrics.size() > max_metrics_per_minute) return false;
  for (const auto& [name, aggregate] : minute.metrics)
    if (name.size() > max_metric_name_bytes || !aggregate_is_valid(minute.at, aggregate)) return false;
  return true;
}

}  // namespace tavrin::resource_history
