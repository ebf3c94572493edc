#pragma once
// The shared server state: one value of shared handles, copied into the
// router and every task; the configuration records, installed components,
// job table and operations live in one mutex-guarded record.
#include <atomic>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/jobs/job_records.hpp"
#include "ai-core/config/profile.hpp"
#include "ai-core/front_door/request_identity.hpp"
#include "ai-core/config/security_record.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-core/component_storage/storage_records.hpp"
#include "ai-platform/async_rw_lock.hpp"
#include "ai-platform/http_client.hpp"
#include "ai-platform/shutdown.hpp"
#include "ai-server/front_door/admin_password.hpp"
#include "ai-server/startup/clock.hpp"
#include "ai-server/startup/operations.hpp"

namespace tavrin::server {

template <class T>
struct Locked {
  std::mutex mutex;
  T value;
};

// The data directory and the component-storage layout behind its own lock.
struct DataPaths {
  std::filesystem::path data_dir;
  mutable std::shared_mutex storage_lock;
  Layout storage;

  Layout storage_copy() const {
    std::shared_lock lock(storage_lock);
    return storage;
  }
};

struct SharedData {
  std::map<std::string, json::Value> capabilities;
  Settings settings;
  Security security;
  Profiles profiles;
  std::vector<Offer> installed;
  std::optional<Catalog> catalog;
  std::vector<Metadata> jobs;
  std::deque<std::string> owner_queue;
  OperationRegistry operations;
  bool updating = false;
  bool storage_busy = false;
};

struct AppState {
  std::shared_ptr<Locked<SharedData>> shared;
  std::shared_ptr<DataPaths> paths;
  platform::ShutdownToken shutdown;
  std::shared_ptr<const std::set<std::string>> local_hosts;
  std::shared_ptr<const platform::HttpClient> http_client;
  std::shared_ptr<std::atomic<bool>> https_active = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> update_pending = std::make_shared<std::atomic<bool>>(false);
  // Administrator sessions and login attempts; locked after `shared`, never before.
  std::shared_ptr<Locked<LoginState>> login = std::make_shared<Locked<LoginState>>();
  PasswordPermits password_permits;
  // Held for reading by mutating management requests until their answer
  // exists; component-storage changes and updates take it for writing.
  std::shared_ptr<platform::AsyncRwLock> maintenance_gate = std::make_shared<platform::AsyncRwLock>();
  UnixClock clock = system_unix_seconds;

  const std::filesystem::path& data_dir() const { return paths->data_dir; }
  Settings settings() const {
    std::lock_guard lock(shared->mutex);
    return shared->value.settings;
  }
};

// Builds the shared state from the prepared data directory.
Result<AppState> load_app_state(std::shared_ptr<DataPaths> paths, UnixClock clock = system_unix_seconds);

// "localhost", "127.0.0.1", "::1", the machine's names in lower case and the
// addresses of every interface.
std::set<std::string> build_local_hosts();

// When no default model is set and exactly one model is installed, that
// model becomes the default and the revision grows by one. Returns whether
// the settings changed.
bool apply_default_model_rule(Settings& settings, const std::vector<Offer>& installed);

// Called by the installation once a component is published.
Result<void> register_installed_component(AppState& state, const Offer& offer);

}  // namespace tavrin::server
