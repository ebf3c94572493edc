#pragma once
// What the updater takes from its build: the socket it serves, the release
// catalog and its authorities, where unit files go, how long a service may
// take. The program sets it once before dispatch; a test build replaces parts.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ai-platform/service_host.hpp"
#include "ai-updater/contract/catalog_client.hpp"

namespace tavrin::updater {

inline constexpr std::string_view updater_version = "1.0.4";
inline constexpr std::string_view updater_service = platform::updater_unit_name;
inline constexpr std::string_view server_service = platform::server_unit_name;

struct UpdaterSettings {
  std::string version{updater_version};  // what --version prints and the own bundle is checked against
  std::filesystem::path socket_path;
  CatalogSettings catalog;
  CatalogTrust catalog_trust;
  std::filesystem::path unit_folder = "/etc/systemd/system";
  // Units found here are the package's: --initialize writes none over them.
  std::filesystem::path package_unit_folder = "/lib/systemd/system";
  // The folder an installation must lie below, and the flag file a package
  // leaves when the machine must restart.
  std::filesystem::path program_folder = "/opt";
  std::filesystem::path reboot_flag = "/run/reboot-required";
  // The server's account, and the tool that creates it when it is missing.
  std::string service_account{platform::service_account};
  std::filesystem::path sysusers = "systemd-sysusers";
  std::chrono::milliseconds service_limit{60'000};
  std::chrono::milliseconds service_poll{200};
  // How long the chat program is waited for when asked to close.
  std::chrono::milliseconds chat_wait_limit{120'000};
  // dpkg's database folder, and how long an install waits for its lock.
  std::filesystem::path dpkg_admin_folder = "/var/lib/dpkg";
  std::chrono::milliseconds dpkg_lock_limit{300'000};
  // "NAME=value" entries put into every child's environment, replacing its own.
  std::vector<std::string> child_environment;
};

// The build's own settings.
UpdaterSettings built_updater_settings();
const UpdaterSettings& updater_settings();
void set_updater_settings(UpdaterSettings settings);

// A client of the catalog that trusts as the settings say: "UPDATE_HTTP_UNAVAILABLE".
CodeResult<platform::HttpClient> build_updater_catalog_client();

}  // namespace tavrin::updater
