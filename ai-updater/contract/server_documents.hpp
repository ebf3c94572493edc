#pragma once
// What the updater takes of the server's files and answers: the settings and
// TLS state read as generic values (keys looked up by name, the rest
// ignored), the /health answer, the firewall target derived from the two
// files, and previous-version.json of an installation backup.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/json/json.hpp"
#include "ai-core/network/firewall_records.hpp"
#include "ai-platform/process_launcher.hpp"
#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

inline constexpr std::size_t health_settings_limit = 4194304;
inline constexpr std::size_t network_settings_limit = 1048576;
inline constexpr std::size_t previous_version_limit = 4096;
inline constexpr std::size_t health_answer_limit = 4096;

// One generic value from the first `limit` bytes of an open file (closed on
// return): a repeated key keeps its later value in its first place; at most
// 127 levels.
std::expected<json::Value, json::DecodeFault> read_bounded_value(platform::UniqueFd file, std::size_t limit);
std::expected<json::Value, json::DecodeFault> parse_generic_value(std::string_view bytes);

// Where one health-check attempt sends its GET.
struct HealthProbe {
  std::string url;            // http://127.0.0.1:P/health or https://DOMAIN:P/health
  std::optional<std::string> domain;  // over HTTPS: the name resolved to 127.0.0.1 for this request
  std::uint16_t port = 0;
};

// None when the attempt fails: the settings' "port" missing or not 1 to
// 65535, or an enabled TLS state with an unusable "domain". A TLS state that
// could not be read is passed as null.
std::optional<HealthProbe> health_probe_target(const json::Value& settings, const json::Value& tls_state);

// "status" exactly "ok" and "version" the expected text, byte for byte.
bool health_answer_matches(const json::Value& answer, std::string_view expected_version);

// The firewall target of the network reconciliation; a missing file reads as
// an empty object. "FIREWALL_CONFIGURATION_INVALID" for every invalid value.
CodeResult<FirewallTarget> derive_firewall_target(const json::Value& settings, const json::Value& tls_state);

// previous-version.json: null (no server was installed) or a version text.
std::expected<std::optional<std::string>, json::DecodeFault> parse_previous_version_json(platform::UniqueFd file);
// "null" or the compact text; none when the text is not UTF-8.
std::optional<std::string> serialize_previous_version(const std::optional<std::string>& version);

}  // namespace tavrin::updater
