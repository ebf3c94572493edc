#pragma once
// How the updater reads and writes its JSON documents: records decode at most
// 127 levels deep (what they skip, at any depth), a file reader looks at no
// more than a fixed number of leading bytes, and records are written compact
// with every text valid UTF-8.
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/json/record.hpp"
#include "ai-platform/unique_fd.hpp"

namespace tavrin::updater {

inline constexpr json::ReadOptions record_reading{
    .max_container_depth = 126,
    .max_scalar_depth = std::numeric_limits<std::size_t>::max(),
    .refuse_duplicate_keys = false,
    .unbounded_skips = true,
};

// One whole document: the value, then only whitespace.
template <class T>
std::expected<T, json::DecodeFault> decode_record(std::string_view bytes) {
  return json::read_json<T>(bytes, record_reading);
}

// What an open file holds in its first `limit` bytes (never a byte more).
std::expected<std::string, json::DecodeFault> read_leading_bytes(const platform::UniqueFd& file, std::size_t limit);

// One document that must end within the first `limit` bytes of the file; the
// file is closed whatever the outcome.
template <class T>
std::expected<T, json::DecodeFault> read_bounded_json(platform::UniqueFd file, std::size_t limit) {
  auto bytes = read_leading_bytes(file, limit);
  file = platform::UniqueFd();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return decode_record<T>(*bytes);
}

// Compact text of a value; none when a text or key in it is not UTF-8.
std::optional<std::string> write_compact_checked(const json::Value& value);

template <class T>
std::optional<std::string> serialize_record(const T& record) {
  return write_compact_checked(json::to_value(record));
}

}  // namespace tavrin::updater
