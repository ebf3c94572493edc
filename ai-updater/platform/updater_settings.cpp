#include "ai-updater/platform/updater_settings.hpp"

#include <mutex>

#include "ai-updater/ipc/updater_client.hpp"

namespace tavrin::updater {

namespace {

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
  settings.catalog_roots_pem = std::string(built_catalog_roots());
  return settings;
}

const UpdaterSettings& updater_settings() { return current(); }

void set_updater_settings(UpdaterSettings settings) { current() = std::move(settings); }

CodeResult<platform::HttpClient> build_updater_catalog_client() {
  const UpdaterSettings& settings = updater_settings();
  platform::HttpClientOptions options;
  if (!settings.catalog_ca_file.empty()) {
    options.ca_file = settings.catalog_ca_file;
  } else {
    if (settings.catalog_roots_pem.empty()) return code("UPDATE_HTTP_UNAVAILABLE");
    options.ca_pem = settings.catalog_roots_pem;
  }
  options.connect_to = settings.catalog_connect_to;
  auto client = platform::HttpClient::create(std::move(options));
  if (!client) return code("UPDATE_HTTP_UNAVAILABLE");
  return std::move(*client);
}

}  // namespace tavrin::updater
