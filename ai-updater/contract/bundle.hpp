#pragma once
// bundle.json of an installation folder: the release version and each
// program's file and digest. Keys the records do not declare are ignored, so
// that a newer release's bundle stays readable.
#include <boost/describe.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ai-core/json/record.hpp"
#include "ai-platform/process_launcher.hpp"

namespace tavrin::updater {

struct Component {
  std::string name;
  std::string version;
  std::string filename;
  std::string sha256;

  static constexpr bool skip_unknown_members = true;
  static constexpr std::string_view record_name = "Component";
  bool operator==(const Component&) const = default;
};
BOOST_DESCRIBE_STRUCT(Component, (), (name, version, filename, sha256))

struct Bundle {
  std::uint32_t schema_version = 0;
  std::string version;
  std::uint32_t history_schema = 0;
  std::vector<Component> components;

  static constexpr bool skip_unknown_members = true;
  static constexpr std::string_view record_name = "Bundle";
  bool operator==(const Bundle&) const = default;
};
BOOST_DESCRIBE_STRUCT(Bundle, (), (schema_version, version, history_schema, components))

inline constexpr std::size_t bundle_limit = 16384;

// From the first 16,384 bytes of the open file, which is closed.
std::expected<Bundle, json::DecodeFault> parse_bundle_json(platform::UniqueFd file);

}  // namespace tavrin::updater
