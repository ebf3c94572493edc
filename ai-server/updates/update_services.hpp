#pragma once
// What the update routes and tasks share beside the rest of the state: the
// update lock, the kept release check, where the updater and the release
// catalog are and whom its client trusts, and the times of the update task's
// waits.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ai-core/json/json.hpp"
#include "ai-platform/async_mutex.hpp"
#include "ai-updater/contract/catalog_client.hpp"
#include "ai-updater/ipc/updater_client.hpp"

namespace tavrin::server {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The last successful release check, memory only.
struct ReleaseCheckCache {
  std::shared_ptr<platform::AsyncMutex> lock = std::make_shared<platform::AsyncMutex>();
  std::optional<std::chrono::steady_clock::time_point> checked_at;
  json::Value result;  // null: none kept
};

struct UpdateTimes {
  std::chrono::milliseconds poll{1000};
  std::chrono::milliseconds retry{2000};
  std::chrono::milliseconds supervise{2000};
};

struct UpdateServices {
  // Held by every run of the update task and the start-up settlement for
  // their whole run; an update request only tries it.
  std::shared_ptr<platform::AsyncMutex> lock = std::make_shared<platform::AsyncMutex>();
  std::shared_ptr<ReleaseCheckCache> release_check = std::make_shared<ReleaseCheckCache>();
  updater::UpdaterEndpoint updater;
  updater::CatalogSettings catalog;
  // The release catalog's authorities, the updater's own (the build's).
  updater::CatalogTrust catalog_trust = updater::built_catalog_trust();
  // The one target this server checks.
  std::string target{"linux-x86_64-deb"};
  MonotonicClock monotonic = [] { return std::chrono::steady_clock::now(); };
  UpdateTimes times;
};

// The shipped services: the updater's socket, its identity from systemd,
// the built catalog settings.
std::shared_ptr<UpdateServices> make_update_services();

}  // namespace tavrin::server
