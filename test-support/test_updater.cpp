// The updater as tests run it: the shipped command line with its socket,
// release catalog and unit folder replaced from TAVRIN_TEST_* variables.
// The shipped program never reads them.
//   TAVRIN_TEST_UPDATER_SOCKET   the socket path in place of /run/...
//   TAVRIN_TEST_UPDATE_ORIGIN    the release catalog's origin (https://host)
//   TAVRIN_TEST_UPDATE_RELEASE_KEY base64 of its minisign public key file
//   TAVRIN_TEST_CA_FILE          PEM roots the catalog client trusts
//   TAVRIN_TEST_CONNECT_TO       "host:port:address:port" pairs, comma-separated
//   TAVRIN_TEST_UNIT_FOLDER      where the updater's unit file is written
//   TAVRIN_TEST_PACKAGE_UNIT_FOLDER where the package's units are, in place of /lib/systemd/system
//   TAVRIN_TEST_PROGRAM_FOLDER   the folder installations lie below, in place of /opt
//   TAVRIN_TEST_REBOOT_FLAG      the reboot flag, in place of /run/reboot-required
//   TAVRIN_TEST_SERVICE_ACCOUNT  the server's account, in place of tavrin-ai-server
//   TAVRIN_TEST_SYSUSERS         the program that creates it, in place of systemd-sysusers
//   TAVRIN_TEST_SERVICE_LIMIT_MS how long a service may take to start or stop
//   TAVRIN_TEST_DPKG_LOCK_LIMIT_MS how long an install waits for dpkg's lock
//   TAVRIN_TEST_CHAT_WAIT_MS     how long the chat program is waited for
//   TAVRIN_TEST_DPKG_ADMIN_FOLDER  dpkg's lock folder, in place of /var/lib/dpkg
//   TAVRIN_TEST_VAR_LIB          the folder of the storage root and the data root, in place of /var/lib
//   TAVRIN_TEST_KILL_AT          a kill point of the worker or rollback: the
//                                process raises SIGKILL there once, the first
//                                time TAVRIN_TEST_KILL_MARKER can be created
//   TAVRIN_TEST_CHILD_PATH       PATH of the updater's children (a fake systemctl first)
// Every TAVRIN_TEST_* variable is handed on to the updater's children (its
// workers read them too).
// A build with TAVRIN_TEST_BUILD_VERSION defined is that version of the updater.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "ai-platform/data_paths.hpp"
#include "ai-updater/helper/kill_points.hpp"
#include "ai-updater/main/updater_main.hpp"
#include "ai-updater/platform/updater_settings.hpp"

extern char** environ;

namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

void adjust_socket(tavrin::updater::UpdaterSettings& settings) {
  if (auto path = variable("TAVRIN_TEST_UPDATER_SOCKET")) settings.socket_path = *path;
}

void adjust_catalog(tavrin::updater::UpdaterSettings& settings) {
  if (auto origin = variable("TAVRIN_TEST_UPDATE_ORIGIN")) settings.catalog.origin = *origin;
  if (auto key = variable("TAVRIN_TEST_UPDATE_RELEASE_KEY")) settings.catalog.release_key = *key;
  if (auto ca = variable("TAVRIN_TEST_CA_FILE")) settings.catalog_trust.ca_file = *ca;
  if (auto pairs = variable("TAVRIN_TEST_CONNECT_TO")) {
    std::stringstream stream(*pairs);
    std::string pair;
    while (std::getline(stream, pair, ',')) settings.catalog_trust.connect_to.push_back(pair);
  }
}

void adjust_services(tavrin::updater::UpdaterSettings& settings) {
  if (auto folder = variable("TAVRIN_TEST_UNIT_FOLDER")) settings.unit_folder = *folder;
  if (auto folder = variable("TAVRIN_TEST_PACKAGE_UNIT_FOLDER")) settings.package_unit_folder = *folder;
  if (auto folder = variable("TAVRIN_TEST_PROGRAM_FOLDER")) settings.program_folder = *folder;
  if (auto flag = variable("TAVRIN_TEST_REBOOT_FLAG")) settings.reboot_flag = *flag;
  if (auto account = variable("TAVRIN_TEST_SERVICE_ACCOUNT")) settings.service_account = *account;
  if (auto tool = variable("TAVRIN_TEST_SYSUSERS")) settings.sysusers = *tool;
  if (auto limit = variable("TAVRIN_TEST_SERVICE_LIMIT_MS"))
    settings.service_limit = std::chrono::milliseconds(std::strtoll(limit->c_str(), nullptr, 10));
  if (auto folder = variable("TAVRIN_TEST_DPKG_ADMIN_FOLDER")) settings.dpkg_admin_folder = *folder;
  if (auto limit = variable("TAVRIN_TEST_DPKG_LOCK_LIMIT_MS"))
    settings.dpkg_lock_limit = std::chrono::milliseconds(std::strtoll(limit->c_str(), nullptr, 10));
  if (auto limit = variable("TAVRIN_TEST_CHAT_WAIT_MS"))
    settings.chat_wait_limit = std::chrono::milliseconds(std::strtoll(limit->c_str(), nullptr, 10));
}

void hand_on_test_variables(tavrin::updater::UpdaterSettings& settings) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with("TAVRIN_TEST_")) settings.child_environment.emplace_back(*entry);
  }
  if (auto path = variable("TAVRIN_TEST_CHILD_PATH")) settings.child_environment.push_back("PATH=" + *path);
}

void kill_at_point(std::string_view name) {
  static const auto wanted = variable("TAVRIN_TEST_KILL_AT");
  static const auto marker = variable("TAVRIN_TEST_KILL_MARKER");
  if (!wanted || !marker || name != *wanted) return;
  const int fd = ::open(marker->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::close(fd);
  ::raise(SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto folder = variable("TAVRIN_TEST_VAR_LIB")) tavrin::platform::set_system_data_folder(*folder);
  auto settings = tavrin::updater::built_updater_settings();
  adjust_socket(settings);
  adjust_catalog(settings);
  adjust_services(settings);
  hand_on_test_variables(settings);
#ifdef TAVRIN_TEST_BUILD_VERSION
  settings.version = TAVRIN_TEST_BUILD_VERSION;
#endif
  tavrin::updater::set_updater_settings(std::move(settings));
  tavrin::updater::set_kill_point_handler(kill_at_point);
  return tavrin::updater::updater_main(argc, argv);
}
