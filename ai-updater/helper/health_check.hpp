#pragma once
// Whether the installation just installed, restored or restarted is the
// expected version and serves: its bundle first (from 1.0.3 on), then health
// probes of the running server until one passes or the time is up.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai-updater/contract/update_code.hpp"
#include "ai-updater/contract/updater_config.hpp"

namespace tavrin::updater {

inline constexpr std::chrono::milliseconds health_probe_pause{500};

// The bundle's code, "UPDATE_VERSION_INVALID", "UPDATE_INSTALLATION_UNSAFE" or
// "UPDATE_HEALTH_TIMEOUT". A timeout of 0 probes nothing. A timeout notes
// what the last probe found as its cause (failure_cause.hpp), with the
// server's last words when it does not run.
CodeResult<void> verify_installation(const Config& config, std::string_view version, std::uint64_t timeout_seconds);

// One attempt: the service's process runs the configured executable, which
// prints the version, listens on the configured port and answers /health
// with status "ok" and that version. None when it passes; else what failed
// in words, what the server answered where it answered ("... --version
// printed 1.0.4, not 1.0.5").
std::optional<std::string> probe_server_health(const Config& config, std::string_view version);

// `--verify-installed-common <version>`: 120 seconds for the installer.
CodeResult<void> verify_installed_common(std::string_view version);

}  // namespace tavrin::updater
