#pragma once
// The two services through systemctl: start or stop one and wait for the
// state (active is running; inactive or failed is stopped, and failed ends a
// start; a unit systemd does not know is absent), the updater's own unit, elevation, and the
// checks and modes `--initialize` puts on an installation.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

// Brings `<name>.service` to running or stopped within the settings' limit
// (60 s) after the request, polled every 200 ms. A missing unit counts as
// stopped, and so does a failed one. A start that systemd ends in the failed
// state (its start limit hit, a failure with no restart left) ends the wait
// at once. "UPDATE_SERVICE_FAILED" or "UPDATE_SERVICE_TIMEOUT", each with a
// line in the log that a start's failure ends with the unit's last words,
// noted as the failure's cause too.
CodeResult<void> control_service(std::string_view name, bool running);

// The last line that the unit's own processes wrote to the journal since
// `since` (Unix seconds), with journalctl from PATH; control
// bytes shown as '?', at most 512 bytes. Empty when there is none, or no
// journal to ask.
std::string unit_last_words(std::string_view name, std::int64_t since);

// After a package changed the units: systemd reloads them (it runs a unit
// as it last loaded it), and the failed state and start limit of both
// services are cleared, so that a start runs the unit on disk even after a
// replaced program failed over and over. "UPDATE_SERVICE_FAILED" when the
// reload fails.
CodeResult<void> reload_service_units();

// The server before the updater when stopping, the updater first when
// starting; each stops at its first failure.
CodeResult<void> stop_server_services();
CodeResult<void> start_server_services();

// The updater's unit: Type=notify, root, KillMode=process, Restart=on-failure,
// this executable with --service. "UPDATE_SERVICE_INSTALL_FAILED".
CodeResult<void> install_updater_service();
// Elevation, a stop whose outcome is ignored, then the unit removed.
CodeResult<void> uninstall_updater_service();

// The folder every installation lies below: the settings' program folder
// (/opt in the shipped build).
std::filesystem::path program_folder();

// "tavrin-ai-server" beside this program (the bare name when unknown).
std::filesystem::path installed_server_path();

// The data folder must be the default one (same file), the server a plain
// file in a safe folder (root's, not writable by others, no link) below the
// program folder, the folder's name free of quote, CR and LF; then folder,
// server and updater become root's with mode 0755.
CodeResult<void> prepare_server_data_directory(const std::filesystem::path& server_executable,
                                               const std::filesystem::path& data_directory);

// `--initialize`: elevation; the server's unit, which creates the service
// account and the data directory it owns; the installation checks; the
// storage root and its tmp; config.json with the account's uid and gid; the
// updater's unit.
CodeResult<void> initialize_updater();

}  // namespace tavrin::updater
