#pragma once
// The shared server state: one value of shared handles, copied into the
// router and every task; the configuration records, installed components,
// job table and operations live in one mutex-guarded record.
#include <sys/stat.h>

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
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
#include "ai-core/capabilities/knowledge_entry.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/jobs/job_records.hpp"
#include "ai-core/jobs/job_room.hpp"
#include "ai-core/jobs/scheduler.hpp"
#include "ai-core/config/profile.hpp"
#include "ai-core/front_door/login_windows.hpp"
#include "ai-core/front_door/request_identity.hpp"
#include "ai-core/config/security_record.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-core/component_storage/storage_records.hpp"
#include "ai-core/startup/interrupted_operations.hpp"
#include "ai-core/tls/tls_state.hpp"
#include "ai-platform/async_mutex.hpp"
#include "ai-platform/async_rw_lock.hpp"
#include "ai-platform/firewall/nft_firewall.hpp"
#include "ai-platform/http_client.hpp"
#include "ai-platform/nvidia_smi.hpp"
#include "ai-platform/shutdown.hpp"
#include "ai-platform/wake_signal.hpp"
#include "ai-platform/volumes.hpp"
#include "ai-server/catalog/download_limits.hpp"
#include "ai-server/catalog/keldo_settings.hpp"
#include "ai-server/engine/backend_check_cache.hpp"
#include "ai-server/engine/engine_services.hpp"
#include "ai-server/engine/engine_slot.hpp"
#include "ai-server/engine/generation_metrics.hpp"
#include "ai-server/engine/resource_telemetry.hpp"
#include "ai-server/front_door/admin_password.hpp"
#include "ai-server/inference/reasoning_state.hpp"
#include "ai-server/inference/response_transports.hpp"
#include "ai-server/jobs/job_news.hpp"
#include "ai-server/startup/clock.hpp"
#include "ai-server/jobs/job_event_streams.hpp"
#include "ai-server/jobs/damaged_job_files.hpp"
#include "ai-server/jobs/job_file.hpp"
#include "ai-server/startup/locked.hpp"
#include "ai-server/startup/operations.hpp"
#include "ai-server/tls/http_challenge/http01_challenges.hpp"
#include "ai-server/tls/tls_environment.hpp"
#include "ai-server/updates/update_services.hpp"

namespace tavrin::server {

class FileStore;

// The data directory and the component-storage layout behind its own lock.
struct DataPaths {
  std::filesystem::path data_dir;
  mutable std::shared_mutex storage_lock;
  Layout storage;
  // What the start-up recovery of component storage did, for the operations
  // it finished; nothing when it failed.
  StorageRecovery storage_recovery;

  Layout storage_copy() const {
    std::shared_lock lock(storage_lock);
    return storage;
  }
};

// The lane of the calling thread among the lanes of a SnapshotCell.
std::size_t snapshot_lane();

// An immutable value that many threads read at once and that changes
// rarely. One shared pointer read by every thread makes every read write
// the same cache lines (its lock bit and its reference count); here each
// lane holds the value through a reference count of its own, and a thread
// reads only its own lane.
template <class T>
class SnapshotCell {
 public:
  static constexpr std::size_t lanes = 16;

  SnapshotCell() = default;
  explicit SnapshotCell(const std::shared_ptr<const T>& value) { store(value); }
  SnapshotCell(const SnapshotCell&) = delete;
  SnapshotCell& operator=(const SnapshotCell&) = delete;

  std::shared_ptr<const T> load() const { return lanes_[snapshot_lane()].value.load(std::memory_order_acquire); }

  void store(const std::shared_ptr<const T>& value) {
    for (auto& lane : lanes_) {
      if (!value) {
        lane.value.store(nullptr, std::memory_order_release);
        continue;
      }
      auto holder = std::make_shared<const std::shared_ptr<const T>>(value);
      lane.value.store(std::shared_ptr<const T>(holder, holder->get()), std::memory_order_release);
    }
  }

 private:
  struct alignas(64) Lane {
    std::atomic<std::shared_ptr<const T>> value;
  };
  Lane lanes_[lanes];
};

// A record that every request reads. The value itself is read and changed
// under the shared-data lock; each change also publishes it as an immutable
// snapshot that requests read without taking any lock. `replace` is the one
// way to change it, so no writer can leave the snapshot behind.
template <class T>
class Published {
 public:
  Published() : Published(T{}) {}
  explicit Published(T value) : current_(std::make_shared<const T>(std::move(value))), snapshot_(current_) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // Under the shared-data lock.
  const T& operator*() const noexcept { return *current_; }
  const T* operator->() const noexcept { return current_.get(); }

  // Under the shared-data lock: the new value, published at once.
  void replace(T value) {
    current_ = std::make_shared<const T>(std::move(value));
    snapshot_.store(current_);
  }

  // Without any lock: the value as last published. The snapshot stays
  // valid, and unchanged, for as long as it is held.
  std::shared_ptr<const T> snapshot() const { return snapshot_.load(); }

 private:
  std::shared_ptr<const T> current_;
  SnapshotCell<T> snapshot_;
};

struct SharedData {
  // Capability knowledge by installed model offer id.
  capabilities::KnowledgeMap capabilities;
  Published<Settings> settings;
  Published<Security> security;
  Profiles profiles;
  std::vector<Offer> installed;
  std::optional<Catalog> catalog;
  JobTable jobs;
  SchedulerState scheduler;
  // The turns (reservations) of refused jobs that wait as told; not
  // persisted.
  JobTurns job_turns;
  OperationRegistry operations;
  // The maintenance flag: an update drains the queue; no job is admitted or started.
  bool updating = false;
  // Component storage is changing; no job is admitted or started.
  bool storage_busy = false;
};

// What a file's metadata says about which file it is: an atomic rename
// puts a file of another inode in place, and any write moves the size or
// the modification time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_seconds = 0;
  long modified_nanoseconds = 0;

  static FileIdentity of(const struct stat& info);
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Where the HTTPS state lives in the data directory.
inline constexpr std::string_view tls_state_path = "tls/state.json";

// `tls/state.json` in memory: one reading, shared by every thread. The
// server's own writes put what they wrote in place at once (`saved`), so the
// next request obeys them. A change made to the file from outside is found by
// a look at its identity (one stat): `read` looks at every call, `current`,
// which requests use, at most once per `check_period`. The file is read again
// only when its identity has moved, or while its modification time is too
// recent to tell two writes apart. A missing file is the default state; a
// read failure or a corrupt file is that failure, and is read again at every
// look.
class TlsStateCache {
 public:
  static constexpr std::chrono::milliseconds default_check_period = std::chrono::seconds(1);

  explicit TlsStateCache(std::chrono::milliseconds check_period = default_check_period) : period_(check_period) {}

  // The file looked at now.
  Result<std::shared_ptr<const TlsState>> read(const std::filesystem::path& data_dir) const;
  // The reading in memory, the file looked at if the period has passed.
  Result<std::shared_ptr<const TlsState>> current(const std::filesystem::path& data_dir) const;
  // The file now holds `state`, written by the server.
  void saved(const std::filesystem::path& data_dir, const TlsState& state) const;

 private:
  struct Reading {
    std::string data_dir;
    std::string file;
    std::optional<FileIdentity> identity;  // none: the file was missing
    bool settled = false;                  // its identity can be trusted to show a change
    Result<std::shared_ptr<const TlsState>> state;
  };
  // Under `update_`: compares the file with the last reading and replaces it when it moved.
  std::shared_ptr<const Reading> look(const std::filesystem::path& data_dir) const;

  const std::chrono::milliseconds period_;
  // Every replacement of the reading is made under it, so that a look at the
  // file never puts an older reading over a newer one.
  mutable std::mutex update_;
  mutable std::atomic<std::chrono::steady_clock::rep> next_look_{0};
  mutable SnapshotCell<Reading> last_;
};

struct HttpsListeners;

// The running HTTPS listener set behind its lock: `listeners` is touched
// only while `mutex` is held. Every write of `tls/state.json` holds it too.
struct HttpsListenerSlot {
  std::shared_ptr<platform::AsyncMutex> mutex = std::make_shared<platform::AsyncMutex>();
  std::shared_ptr<HttpsListeners> listeners;  // none while HTTPS is not served
  // Where accepted HTTPS connections are served, as the plain port's are:
  // set once by the main body before any listener starts. Empty: strands of
  // the listener's executor.
  std::vector<boost::asio::any_io_executor> connection_executors;
};

// The code of a failure that stops the whole server; the first one stays.
struct FatalStop {
  std::mutex mutex;
  std::optional<std::string> code;
};

class CatalogSource;
// The public catalog source as this process's environment sets it.
std::shared_ptr<CatalogSource> make_public_catalog();

struct AppState {
  std::shared_ptr<Locked<SharedData>> shared;
  // The open Responses requests per job; locked before `shared`, never after.
  std::shared_ptr<ResponseTransports> response_transports = std::make_shared<ResponseTransports>();
  // The job event streams each caller holds open.
  std::shared_ptr<JobEventStreams> job_event_streams = std::make_shared<JobEventStreams>();
  std::shared_ptr<DataPaths> paths;
  platform::ShutdownToken shutdown;
  std::shared_ptr<const std::set<std::string>> local_hosts;
  std::shared_ptr<const platform::HttpClient> http_client;
  // The catalog service's host, credential and keys, as built.
  std::shared_ptr<const KeldoSettings> keldo = std::make_shared<const KeldoSettings>(built_keldo_settings());
  // How installations wait for their sources and try again.
  std::shared_ptr<const DownloadLimits> download_limits = std::make_shared<const DownloadLimits>();
  // The catalog of a build without that service: the model hub and the engine's releases.
  std::shared_ptr<CatalogSource> public_catalog = make_public_catalog();
  // Which volume holds a folder and its free space; tests put fake disks here.
  std::shared_ptr<const platform::VolumeProbe> volumes =
      std::make_shared<const platform::VolumeProbe>(platform::system_volume_probe());
  std::shared_ptr<std::atomic<bool>> https_active = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<HttpsListenerSlot> https_listeners = std::make_shared<HttpsListenerSlot>();
  std::shared_ptr<Http01Challenges> http01_challenges = std::make_shared<Http01Challenges>();
  // The roots the server's own certificate must chain to, and the maintenance pause.
  std::shared_ptr<const TlsEnvironment> tls_environment = built_tls_environment();
  std::shared_ptr<std::atomic<bool>> update_pending = std::make_shared<std::atomic<bool>>(false);
  // Administrator sessions; locked after `shared`, never before.
  std::shared_ptr<Locked<LoginState>> login = std::make_shared<Locked<LoginState>>();
  // The login's attempt windows, apart from the sessions so that no request
  // that shows a session waits for a login's bookkeeping; locked alone, or
  // before the password permits' own lock.
  std::shared_ptr<Locked<LoginWindows>> login_windows = std::make_shared<Locked<LoginWindows>>();
  PasswordPermits password_permits;
  // Held for reading by mutating management requests until their answer
  // exists; component-storage changes and updates take it for writing.
  std::shared_ptr<platform::AsyncRwLock> maintenance_gate = std::make_shared<platform::AsyncRwLock>();
  // Held by an installation for its whole run, and by storage changes,
  // recoveries and updates: taken before the gate.
  std::shared_ptr<platform::AsyncMutex> component_lock = std::make_shared<platform::AsyncMutex>();
  UnixClock clock = system_unix_seconds;
  std::shared_ptr<const TlsStateCache> tls_state = std::make_shared<const TlsStateCache>();
  // The one engine slot.
  std::shared_ptr<EngineSlot> engine = std::make_shared<EngineSlot>();
  std::shared_ptr<const EngineServices> engine_services = default_engine_services();
  // The job worker's wake-up.
  std::shared_ptr<platform::WakeSignal> job_wake = std::make_shared<platform::WakeSignal>();
  // Each job's news (change notifications) for the requests that answer from
  // it; locked after `shared`, never before.
  std::shared_ptr<JobNews> job_news = std::make_shared<JobNews>();
  // The job records' journal and its writer.
  std::shared_ptr<JobFile> job_file = make_job_file();
  // The job files the start found damaged or missing, as the status tells them.
  std::shared_ptr<const std::vector<DamagedJobFile>> damaged_job_files =
      std::make_shared<const std::vector<DamagedJobFile>>();
  // Held by the job worker while it picks and stores, and by the capability
  // refresh: taken before the engine slot and the shared data.
  std::shared_ptr<platform::AsyncMutex> work_lock = std::make_shared<platform::AsyncMutex>();
  // Raised when a component is installed: the capability refresh runs a pass.
  std::shared_ptr<platform::WakeSignal> capability_wake = std::make_shared<platform::WakeSignal>();
  std::shared_ptr<FatalStop> fatal_stop = std::make_shared<FatalStop>();
  // The backend view's last engine check.
  std::shared_ptr<BackendCheckCache> backend_check = std::make_shared<BackendCheckCache>();
  // Where nvidia-smi is; tests put a fake one in its place.
  platform::NvidiaSmiLocator locate_nvidia_smi = platform::find_nvidia_smi;
  // The engine's rates while a completion runs; locked before the resource history.
  std::shared_ptr<Locked<GenerationTracker>> generation = std::make_shared<Locked<GenerationTracker>>();
  std::shared_ptr<ResourceTelemetry> telemetry = std::make_shared<ResourceTelemetry>();
  // The uploaded-file store, loaded once at start-up; never held with `shared`.
  std::shared_ptr<FileStore> files;
  // Network diagnostics and firewall plans together: at most two at once.
  std::shared_ptr<std::atomic<int>> network_check_permits = std::make_shared<std::atomic<int>>(2);
  // How the firewall is read; tests put one inside a network namespace of their own.
  platform::NftRun nft = platform::system_nft();
  // Raised by a settings save: the network watcher asks the updater at once.
  std::shared_ptr<platform::WakeSignal> network_change = std::make_shared<platform::WakeSignal>();
  // The ACME authority's directory that the diagnostic's outbound check fetches.
  std::string acme_directory = "https://acme-v02.api.letsencrypt.org/directory";
  // Seals the reasoning carried between Responses turns; a new one at every
  // start, never written anywhere.
  std::shared_ptr<const ReasoningStateKey> reasoning_key = reasoning_state_key();
  // The update lock, the kept release check, the updater's socket and the release catalog.
  std::shared_ptr<UpdateServices> updates = make_update_services();

  const std::filesystem::path& data_dir() const { return paths->data_dir; }
  // The published records, read without the shared-data lock.
  std::shared_ptr<const Settings> settings_snapshot() const { return shared->value.settings.snapshot(); }
  std::shared_ptr<const Security> security_snapshot() const { return shared->value.security.snapshot(); }
  Settings settings() const { return *settings_snapshot(); }
};

// Records `code` as the reason the server stops (unless one is recorded
// already) and cancels the shutdown token.
void stop_server_fatally(const AppState& state, std::string_view code);
// The recorded reason, if any.
std::optional<std::string> fatal_stop_code(const AppState& state);

// Builds the shared state from the prepared data directory.
Result<AppState> load_app_state(std::shared_ptr<DataPaths> paths, UnixClock clock = system_unix_seconds);

// "localhost", "127.0.0.1", "::1", the machine's names in lower case (the
// COMPUTERNAME and HOSTNAME variables, and the host name of the system) and
// the addresses of every interface.
std::set<std::string> build_local_hosts();

// When no default model is set and exactly one model is installed, that
// model becomes the default and the revision grows by one. Returns whether
// the settings changed.
bool apply_default_model_rule(Settings& settings, const std::vector<Offer>& installed);

// Called by the installation once a component is published.
Result<void> register_installed_component(AppState& state, const Offer& offer);

}  // namespace tavrin::server
