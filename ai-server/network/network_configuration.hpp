#pragma once
// What every change of the access mode or HTTPS configuration passes on the
// server's side: the combined check, the test bind of an HTTPS port, the
// configuration lock file shared with the elevated commands and the updater,
// the effective HTTPS configuration and the configuration digest.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ai-core/api_error.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-core/tls/tls_config.hpp"
#include "ai-platform/process_launcher.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

inline constexpr std::string_view plan_folder_name = "firewall-plans";
inline constexpr std::string_view configuration_lock_name = "configuration.lock";

// Settings, then the HTTPS configuration against the settings' port, then
// the access mode against the HTTPS mode.
Result<void> validate_network_configuration(const Settings& settings, const std::optional<TlsConfig>& tls);

// Whether the configuration's HTTPS port can be bound for that access mode;
// the running HTTPS listener's own port counts as usable.
Result<void> probe_https_port(const AppState& state, const TlsConfig& tls, AccessMode access);

// The exclusive lock on firewall-plans/configuration.lock without waiting;
// no handle while the file does not exist. FIREWALL_PLAN_UNSAFE for a file
// that is not plain, NETWORK_CONFIGURATION_BUSY while another holds it.
Result<std::optional<platform::UniqueFd>> lock_network_configuration(const std::filesystem::path& data_dir);

// lock_network_configuration, tried again every `pause` while it is busy,
// for `limit` from the first try (monotonic clock); the last error then.
boost::asio::awaitable<Result<std::optional<platform::UniqueFd>>> acquire_network_configuration_lock(
    std::filesystem::path data_dir, std::chrono::milliseconds limit = std::chrono::seconds(10),
    std::chrono::milliseconds pause = std::chrono::milliseconds(50));

// The requested configuration, else the saved one where it is in force.
Result<std::optional<TlsConfig>> effective_tls_configuration(const AppState& state,
                                                             const std::optional<TlsConfig>& requested);

Settings requested_or_current_settings(const std::optional<Settings>& requested, const AppState& state);

// HMAC of the configuration text of the current settings and saved TLS state.
Result<std::string> network_configuration_digest(const AppState& state);

// The running executable; STORAGE_UNAVAILABLE when it cannot be read.
Result<std::filesystem::path> current_program_path();

// Whether "--service" is among this process's arguments.
bool is_service_process();

// One of the network check permits, held while it lives.
class NetworkCheckPermit {
 public:
  // NETWORK_CHECK_BUSY (429) when both are taken.
  static Result<NetworkCheckPermit> take(const AppState& state);
  NetworkCheckPermit(NetworkCheckPermit&& other) noexcept : permits_(std::move(other.permits_)) {}
  NetworkCheckPermit(const NetworkCheckPermit&) = delete;
  NetworkCheckPermit& operator=(const NetworkCheckPermit&) = delete;
  NetworkCheckPermit& operator=(NetworkCheckPermit&&) = delete;
  ~NetworkCheckPermit() {
    if (permits_) permits_->fetch_add(1);
  }

 private:
  explicit NetworkCheckPermit(std::shared_ptr<std::atomic<int>> permits) : permits_(std::move(permits)) {}
  std::shared_ptr<std::atomic<int>> permits_;
};

}  // namespace tavrin::server
