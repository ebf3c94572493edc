/*
 * Keeps the one set of updater settings the process shares: made from the build's values at first
 * use, then replaced as a whole by set_updater_settings.
 */
#include "ai-updater/platform/updater_settings.hpp"

#include <mutex>

#include "ai-updater/ipc/updater_client.hpp"

namespace tavrin::updater {

namespace {

// substr(5) skips "/run/". The slash after the folder's name is checked too, or a longer name that
// merely begins with it would pass.
static_assert(updater_socket_path.starts_with("/run/") &&
                  updater_socket_path.substr(5).starts_with(platform::updater_runtime_directory) &&
                  updater_socket_path[5 + platform::updater_runtime_directory.size()] == '/',
              "the socket lies in the unit's runtime folder");

UpdaterSettings& current() {
  static UpdaterSettings settings = built_updater_settings();
  return settings;
}

}  // namespace

UpdaterSettings built_updater_settings() {
  UpdaterSettings settings;
  settings.socket_path = std::string(updater_socket_path);
  settings.catalog = built_catalog_settings();
  settings.catalog_trust = built_catalog_trust();
  return settings;
}

const UpdaterSettings& updater_settings() { return current(); }

// Assigns into the shared object, so references handed out by updater_settings() show the new
// values.
void set_updater_settings(UpdaterSettings settings) { current() = std::move(settings); }

CodeResult<platform::HttpClient> build_updater_catalog_client() {
  return build_catalog_client(updater_settings().catalog_trust);
}

}  // namespace tavrin::updater
