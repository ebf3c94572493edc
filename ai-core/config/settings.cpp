#include "ai-core/config/settings.hpp"

namespace tavrin {

namespace {

bool within(std::uint64_t value, std::uint64_t low, std::uint64_t high) { return value >= low && value <= high; }

// Host names only: a port, a user part, a path or a space has no place here.
// The four refused characters are ASCII, so they never occur inside a
// multi-byte UTF-8 sequence and a byte scan decides it.
bool is_allowed_host_entry(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  return host.find_first_of(" /:@") == std::string_view::npos;
}

bool settings_rules_hold(const Settings& s) {
  if (s.port == 0) return false;
  if (!within(s.update_drain_timeout_seconds, 30, 86400)) return false;
  if (!within(s.update_health_timeout_seconds, 30, 600)) return false;
  if (!within(s.name.size(), 1, 128)) return false;
  if (!within(s.max_queue, 1, 4096)) return false;
  if (!within(s.max_per_client, 1, s.max_queue)) return false;
  if (!within(s.max_memory_bytes, 1'048'576, 2'147'483'648)) return false;
  if (!within(s.result_retention_seconds, 1, 86400)) return false;
  if (s.metadata_retention_seconds != 86400) return false;
  if (!within(s.request_timeout_seconds, 1, 86400)) return false;
  if (!within(s.queue_timeout_seconds, 1, 86400)) return false;
  if (s.idle_timeout_seconds != 0 && !within(s.idle_timeout_seconds, 10, 86400)) return false;
  if (s.allowed_hosts.size() > 32) return false;
  for (const auto& host : s.allowed_hosts)
    if (!is_allowed_host_entry(host)) return false;
  return true;
}

}  // namespace

Settings default_settings() { return Settings{}; }

std::expected<void, ValidationError> validate_settings(const Settings& settings) {
  if (!settings_rules_hold(settings)) return std::unexpected(validation_error("INVALID_SETTINGS"));
  return {};
}

std::expected<std::size_t, std::string> settings_field_index(std::string_view key) {
  return json::field_index<Settings>(key);
}

}  // namespace tavrin
