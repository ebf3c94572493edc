#pragma once
// The operator settings: `settings.json`, the settings endpoint's body and a
// member of the network diagnostic's body.
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/json/record.hpp"

namespace tavrin {

// local binds the loopback addresses only, network binds all addresses.
enum class AccessMode { local, network };
BOOST_DESCRIBE_ENUM(AccessMode, local, network)

struct Settings {
  std::uint64_t update_drain_timeout_seconds = 900;
  std::uint64_t update_health_timeout_seconds = 120;
  bool update_prereleases = false;
  bool diagnostic_logs = false;
  std::uint64_t revision = 1;
  std::string name = "Tavrin AI Server";
  AccessMode access = AccessMode::local;
  std::uint16_t port = 32180;
  std::optional<std::string> default_model;
  std::uint64_t result_retention_seconds = 1800;
  std::uint64_t metadata_retention_seconds = 86400;
  std::uint64_t max_queue = 64;
  std::uint64_t max_per_client = 16;
  std::uint64_t max_memory_bytes = 134'217'728;
  std::uint64_t request_timeout_seconds = 1200;
  std::uint64_t queue_timeout_seconds = 1800;
  std::uint64_t idle_timeout_seconds = 300;
  bool require_client_keys = false;
  std::vector<std::string> allowed_hosts;

  static constexpr std::string_view record_name = "Settings";
  static constexpr std::array<std::string_view, 4> defaulted_members{
      "update_drain_timeout_seconds", "update_health_timeout_seconds", "update_prereleases", "diagnostic_logs"};

  friend bool operator==(const Settings&, const Settings&) = default;
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (update_drain_timeout_seconds, update_health_timeout_seconds, update_prereleases,
                       diagnostic_logs, revision, name, access, port, default_model, result_retention_seconds,
                       metadata_retention_seconds, max_queue, max_per_client, max_memory_bytes,
                       request_timeout_seconds, queue_timeout_seconds, idle_timeout_seconds, require_client_keys,
                       allowed_hosts))

Settings default_settings();

// INVALID_SETTINGS for the first rule broken; names no field.
std::expected<void, ValidationError> validate_settings(const Settings& settings);

// 0 to 18 in declared order, or the unknown-field text listing the 19 keys.
std::expected<std::size_t, std::string> settings_field_index(std::string_view key);

}  // namespace tavrin
