#pragma once
// `tls/state.json`: the HTTPS switch, the configuration in force and its
// certificate material, a configuration waiting to be applied, the
// certificate's timing and the count of failures. The updater reads the same
// file, so names and types are fixed.
#include <boost/describe/class.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/json/record.hpp"
#include "ai-core/tls/tls_config.hpp"

namespace tavrin {

// The PEM texts themselves, never paths.
struct Material {
  std::string certificate;  // the server certificate, then the intermediates
  std::string key;

  static constexpr std::string_view record_name = "Material";
  static constexpr bool skip_unknown_members = true;
  friend bool operator==(const Material&, const Material&) = default;
};
BOOST_DESCRIBE_STRUCT(Material, (), (certificate, key))

struct TlsState {
  bool enabled = false;
  std::optional<std::string> domain;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::string> last_error;
  std::optional<TlsConfig> config;
  std::optional<TlsConfig> pending_config;
  std::optional<Material> material;
  std::optional<std::uint64_t> renew_at;
  std::optional<std::uint64_t> ari_check_at;
  std::optional<std::uint64_t> retry_at;
  std::uint32_t failures = 0;

  static constexpr std::string_view record_name = "TlsState";
  static constexpr bool skip_unknown_members = true;
  static constexpr std::array<std::string_view, 11> defaulted_members{
      "enabled",  "domain",   "expires_at",   "last_error", "config",  "pending_config",
      "material", "renew_at", "ari_check_at", "retry_at",   "failures"};
  friend bool operator==(const TlsState&, const TlsState&) = default;
};
BOOST_DESCRIBE_STRUCT(TlsState, (),
                      (enabled, domain, expires_at, last_error, config, pending_config, material, renew_at,
                       ari_check_at, retry_at, failures))

// Body of the TLS change request; only read.
struct TlsChange {
  bool enabled = false;
  std::optional<TlsConfig> config;

  static constexpr std::string_view record_name = "TlsChange";
  static constexpr std::array<std::string_view, 1> defaulted_members{"config"};
};
BOOST_DESCRIBE_STRUCT(TlsChange, (), (enabled, config))

}  // namespace tavrin
