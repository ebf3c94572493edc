/*
 * Builds the JSON view of the HTTPS state from values handed in, so tls_status_of needs neither a
 * file nor a clock. tls_status_view supplies them: the reading, the listener flag and the present
 * time.
 */
#include "ai-server/tls/tls_status.hpp"

#include <fmt/format.h>

#include "ai-core/json/record.hpp"
#include "ai-server/tls/https_rules.hpp"

namespace tavrin::server {

namespace {

json::Value number_or_null(const std::optional<std::uint64_t>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

}  // namespace

std::string canonical_url(const TlsConfig& config) {
  // With https_port 8443 and public_https_port 443 the address carries no port; without a public
  // port it ends in ":8443".
  const std::uint16_t port = config.public_https_port.value_or(config.https_port);
  if (port == 443) return "https://" + config.domain;
  return fmt::format("https://{}:{}", config.domain, port);
}

json::Value tls_status_of(const TlsState& state, bool https_active, std::uint64_t now) {
  json::Object view;
  view.reserve(11);
  view.emplace("enabled", state.enabled);
  // Running listeners are not enough: an expiry time must be known and still ahead. At `now` equal
  // to expires_at the view already says inactive.
  view.emplace("active", https_active && state.expires_at && *state.expires_at > now);
  view.emplace("domain", json::text_or_null(state.domain));
  view.emplace("expires_at", number_or_null(state.expires_at));
  view.emplace("last_error", json::text_or_null(state.last_error));
  view.emplace("canonical_url", state.config ? json::Value(canonical_url(*state.config)) : json::Value(nullptr));
  view.emplace("pending", state.pending_config.has_value());
  view.emplace("mode", state.config ? json::Value(state.config->mode) : json::Value(nullptr));
  view.emplace("config", state.config ? json::to_value(*state.config) : json::Value(nullptr));
  view.emplace("renew_at", number_or_null(state.renew_at));
  view.emplace("retry_at", number_or_null(state.retry_at));
  return view;
}

json::Value tls_status_view(const AppState& state) {
  auto read = read_tls_state(state);
  // An unreadable state becomes an ordinary answer with two members, so callers have no error to
  // handle.
  if (!read) {
    json::Object unavailable;
    unavailable.emplace("enabled", false);
    unavailable.emplace("last_error", "TLS_STATE_UNAVAILABLE");
    return unavailable;
  }
  return tls_status_of(**read, state.https_active->load(), state.clock());
}

}  // namespace tavrin::server
