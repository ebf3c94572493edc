#pragma once
// The record of one uploaded file, kept as `record.json` beside its content.
// The reader checks JSON types only; the file store holds it to its rules.
#include <boost/describe.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ai-core/json/record.hpp"

namespace tavrin::uploaded_file {

struct Record {
  std::string id;
  std::string owner;
  std::string filename;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  bool deleted = false;

  static constexpr bool skip_unknown_members = true;
  static constexpr std::array<std::string_view, 1> defaulted_members{"deleted"};
  friend bool operator==(const Record&, const Record&) = default;
};
BOOST_DESCRIBE_STRUCT(Record, (), (id, owner, filename, bytes, sha256, created_at, expires_at, deleted))

// The whole of `record.json`: one value, whitespace around it.
std::expected<Record, json::DecodeFault> read_record(std::string_view bytes);
// Compact, every key, `deleted` too.
std::string record_file_text(const Record& record);

}  // namespace tavrin::uploaded_file
