#pragma once
// The release manifest and the signed release document that carries it.
#include <boost/describe.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/json/record.hpp"
#include "ai-platform/process_launcher.hpp"

namespace tavrin::updater {

struct Release {
  std::uint32_t schema_version = 0;
  std::string product;
  std::string version;
  std::string channel;
  std::string target;
  std::string package_format;
  std::uint64_t size = 0;
  std::string sha256;
  std::string signature;
  std::uint32_t minimum_updater_protocol = 0;
  std::uint32_t configuration_schema = 0;
  bool rollback_compatible = false;

  static constexpr std::string_view record_name = "Release";
  bool operator==(const Release&) const = default;
};
BOOST_DESCRIBE_STRUCT(Release, (),
                      (schema_version, product, version, channel, target, package_format, size, sha256, signature,
                       minimum_updater_protocol, configuration_schema, rollback_compatible))

// "manifest": base64 of the manifest's bytes; "signature": base64 of the
// minisign signature file over exactly those bytes.
struct SignedRelease {
  std::string manifest;
  std::string signature;

  static constexpr std::string_view record_name = "SignedRelease";
  bool operator==(const SignedRelease&) const = default;
};
BOOST_DESCRIBE_STRUCT(SignedRelease, (), (manifest, signature))

inline constexpr std::size_t cached_release_limit = 65536;

// A catalog response already parsed (a repeated key has kept its last value).
std::expected<SignedRelease, json::DecodeFault> signed_release_from_value(const json::Value& value);
// The cache's release.json, from its first 65,536 bytes; the file is closed.
std::expected<SignedRelease, json::DecodeFault> parse_cached_signed_release(platform::UniqueFd file);
// Compact, "manifest" then "signature", the texts as received.
std::optional<std::string> serialize_signed_release(const SignedRelease& release);
// The decoded manifest bytes.
std::expected<Release, json::DecodeFault> parse_release_json(std::string_view bytes);

}  // namespace tavrin::updater
