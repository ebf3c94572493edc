#pragma once
// Resource-history records: the per-minute aggregates of the resource
// figures, kept in `resource-history.json`.
#include <boost/describe.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/json/record.hpp"

namespace tavrin::resource_history {

// Bounds of one minute of figures.
inline constexpr std::size_t max_metrics_per_minute = 64;
inline constexpr std::size_t max_metric_name_bytes = 256;
inline constexpr std::uint32_t max_values_per_metric = 4096;
inline constexpr double max_metric_value = 1e15;

// One figure within one minute.
struct Aggregate {
  double sum = 0;
  double max = 0;
  std::uint32_t samples = 0;
  std::uint64_t first_at = 0;
  std::uint64_t last_at = 0;

  friend bool operator==(const Aggregate&, const Aggregate&) = default;
};
BOOST_DESCRIBE_STRUCT(Aggregate, (), (sum, max, samples, first_at, last_at))

struct Minute {
  std::uint64_t at = 0;  // start of the minute, Unix seconds
  std::map<std::string, Aggregate> metrics;

  friend bool operator==(const Minute&, const Minute&) = default;
};
BOOST_DESCRIBE_STRUCT(Minute, (), (at, metrics))

// The whole of `resource-history.json`.
struct Stored {
  std::uint8_t schema_version = 1;
  std::vector<Minute> points;  // oldest first

  friend bool operator==(const Stored&, const Stored&) = default;
};
BOOST_DESCRIBE_STRUCT(Stored, (), (schema_version, points))

std::expected<Stored, json::DecodeFault> read_stored(std::string_view text);
// Compact; metrics by name.
std::string stored_file_text(const Stored& stored);

// Whether a stored minute keeps the bounds the history aggregates by.
bool minute_is_valid(const Minute& minute);

}  // namespace tavrin::resource_history
