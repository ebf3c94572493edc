#pragma once
// The server as a systemd service: registering, stopping and removing its
// unit through systemctl, and the service side of a run (readiness, stop
// signals, exit code).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-platform/shutdown.hpp"

namespace tavrin::platform {

inline constexpr std::string_view service_display_name = "Tavrin AI Server";
inline constexpr std::string_view server_unit_name = "TavrinAIServer";
inline constexpr std::string_view updater_unit_name = "TavrinAIServerUpdater";
inline constexpr std::string_view updater_display_name = "Tavrin AI Server Updater";
// The updater's unit has systemd make this folder of /run at its start and
// remove it at its stop (RuntimeDirectory=): its socket lies there.
inline constexpr std::string_view updater_runtime_directory = "Tavrin-AI-Server-Updater";
// The service's own unprivileged system account; it owns the data directory.
inline constexpr std::string_view service_account = "tavrin-ai-server";

struct Account {
  uid_t uid;
  gid_t gid;
};
// The ids of a local account by name; none when it does not exist.
std::optional<Account> find_account(const std::string& name);
// The name of the account `uid`; none when it has no entry.
std::optional<std::string> account_name(uid_t uid);

struct ServiceManagerOptions {
  std::string account{service_account};
  // Creates the account when it is missing (systemd-sysusers --inline).
  std::filesystem::path sysusers = "systemd-sysusers";
  // A stop waits for the stopped state through this many checks, this far apart.
  int stop_polls = 120;
  std::chrono::milliseconds poll_interval{250};
  // Where the package keeps the units it ships. A unit found there is the
  // package's: installing leaves it, its enabling and its start to the
  // package's scripts, and writes nothing over it.
  std::filesystem::path package_unit_folder = "/lib/systemd/system";
};

// The unit texts, one source for the service commands and the package.
// None when a path cannot be carried by an ExecStart word.
std::optional<std::string> server_unit_text(const std::filesystem::path& executable,
                                            const std::filesystem::path& data_directory, std::string_view account);
std::optional<std::string> root_unit_text(std::string_view description, const std::filesystem::path& executable);

// The two units of the programs in `installation` (the server on the default
// data root under the service account), written into `unit_folder` with mode
// 0644: what the package ships.
std::expected<void, ApiError> write_package_units(const std::filesystem::path& installation,
                                                  const std::filesystem::path& unit_folder);

// Failures are ApiErrors with the codes SERVICE_ARGUMENT_UNSUPPORTED (a name
// or path the unit file cannot carry), SERVICE_MANAGER_UNAVAILABLE (a tool
// cannot be run), SERVICE_ACCOUNT_UNAVAILABLE, SERVICE_OPERATION_FAILED (a
// tool failed or answered nonsense), SERVICE_STOP_TIMEOUT, or the storage
// error of the unit file or data directory.
class ServiceManager {
 public:
  // systemctl and systemd-sysusers from PATH, units in /etc/systemd/system.
  static ServiceManager system();
  ServiceManager(std::filesystem::path systemctl, std::filesystem::path unit_folder,
                 ServiceManagerOptions options = {});

  // Writes (or rewrites) the unit `<name>.service`: the executable run with
  // --service --data-dir <absolute data directory>, Type=notify, under the
  // service account, restarted after a failure within a start limit, enabled
  // for the multi-user target. Creates the account
  // when missing, and the data directory, owned by the account, when missing.
  // With `start` the service is started unless it already runs. A unit the
  // package ships, or one the administrator masked, is left as it is: then
  // only the account and the data directory are made.
  std::expected<void, ApiError> install_service(std::string_view name, const std::filesystem::path& executable,
                                                const std::filesystem::path& data_directory, bool start);
  // Writes (or rewrites) the unit `<name>.service` of a root service: the
  // executable run with --service, Type=notify, KillMode=process (what it
  // started outlives its stop), Restart=on-failure, its socket folder
  // updater_runtime_directory made and removed by systemd, enabled for the
  // multi-user target. Not started. A unit the package ships, or one the
  // administrator masked, is left as it is.
  std::expected<void, ApiError> install_root_service(std::string_view name, std::string_view description,
                                                     const std::filesystem::path& executable);
  // Asks a running service to stop and waits for the stopped state; a service
  // that is absent or already stopped is success and gets no request.
  std::expected<void, ApiError> stop_service(std::string_view name);
  // Stops the service, then disables and removes its unit file; an absent
  // unit is success. The account and the data directory stay, and so do a
  // unit the package ships and a mask.
  std::expected<void, ApiError> uninstall_service(std::string_view name);

 private:
  std::filesystem::path systemctl_;
  std::filesystem::path unit_folder_;
  ServiceManagerOptions options_;
};

// Enters service mode. Returns false, without running the body, when the
// process was not started by systemd as a notify service (NOTIFY_SOCKET is
// unset) or `name` is not a unit name. Otherwise runs body(token) on this
// thread with a fresh token that SIGTERM and SIGINT cancel, sends STOPPING=1
// and returns true. The body reports readiness itself, with
// report_service_ready, once it answers. The body's result is then
// service_exit_code(), which the caller returns from main so that systemd
// records it as the service's exit status.
bool run_service_dispatcher(std::string_view name, std::function<int(ShutdownToken)> body);

// Sends READY=1 once per run of run_service_dispatcher's body, so that
// `systemctl start` returns when the service answers; outside a body, nothing.
void report_service_ready();

// The result of the last body run by run_service_dispatcher; 1 when the stop
// signals could not be watched and the body never ran; 0 before any run.
int service_exit_code();

// The main process of the service unit `<name>.service` while it is active,
// from `systemctl show -p MainPID,ActiveState` (systemctl from PATH);
// UPDATER_SERVICE_REQUIRED for any other state or failure.
std::expected<pid_t, std::string> running_service_pid(std::string_view name);

// running_service_pid of one unit, remembered while that process lives: a
// later call reads the cached process's /proc start time (no systemctl run)
// and asks systemctl again only when the process ended or its id now names
// another process. Failures are not remembered. One owner, one thread.
class ServiceMainProcess {
 public:
  explicit ServiceMainProcess(std::string name) : name_(std::move(name)) {}
  std::expected<pid_t, std::string> pid();

 private:
  std::string name_;
  std::optional<pid_t> cached_;
  std::uint64_t started_ = 0;  // clock ticks since boot
};

}  // namespace tavrin::platform
