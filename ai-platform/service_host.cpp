#include "ai-platform/service_host.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "ai-core/json/json.hpp"
#include "ai-platform/coordination_locks.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/file_text.hpp"
#include "ai-platform/firewall/firewall_runner.hpp"
#include "ai-platform/nvidia_smi.hpp"
#include "ai-platform/shared_library.hpp"
#include "ai-platform/stop_signals.hpp"

extern char** environ;

namespace tavrin::platform {

namespace fs = std::filesystem;

namespace {

std::unexpected<ApiError> service_failure(std::string_view code) { return fail(500, code); }

struct CommandOutcome {
  int status = -1;  // the exit status; -1 when the program died of a signal
  std::string output;
};

// Runs a tool with this process's environment, reading its standard output;
// its standard input and error are /dev/null.
std::expected<CommandOutcome, std::error_code> run_command(const fs::path& program,
                                                           const std::vector<std::string>& args) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  std::string program_text = program.native();
  argv.push_back(program_text.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program_text.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    return std::unexpected(std::error_code(spawned, std::generic_category()));
  }
  CommandOutcome outcome;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(ends[0], buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    outcome.output.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  return outcome;
}

// Unit names: letters, digits and ":_.-"; no template ("@") and no escapes.
bool is_unit_name(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                       c == '_' || c == '.' || c == '-';
    if (!plain) return false;
  }
  return true;
}

bool is_account_name(std::string_view name) {
  if (name.empty() || name.size() > 31) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool plain = (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && ((c >= '0' && c <= '9') || c == '-'));
    if (!plain) return false;
  }
  return true;
}

// One ExecStart word, double-quoted: backslash and quote escaped for the
// word splitter, "%" doubled against specifier expansion and "$" doubled
// against variable expansion. Control characters and bytes that are not
// UTF-8 cannot be carried safely and are refused.
std::optional<std::string> exec_word(std::string_view text) {
  if (!json::is_valid_utf8(text)) return std::nullopt;
  std::string word = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    switch (c) {
      case '\\': word += "\\\\"; break;
      case '"': word += "\\\""; break;
      case '%': word += "%%"; break;
      case '$': word += "$$"; break;
      default: word.push_back(c);
    }
  }
  word.push_back('"');
  return word;
}

// Confinement that leaves the server's work intact: engines it starts in
// cgroups of their own (so no ProtectControlGroups, and no RestrictNamespaces,
// whose filter turns away the clone3 that starts a child in its cgroup), GPU
// device nodes (so no
// PrivateDevices and no ProtectClock, whose device rule closes the others),
// component storage in any folder outside /usr, /boot and /etc (so no
// ProtectHome), engines that may map code at run time (so no
// MemoryDenyWriteExecute). It runs unprivileged and needs no capability.
constexpr std::string_view server_confinement =
    "NoNewPrivileges=yes\n"
    "CapabilityBoundingSet=\n"
    "PrivateTmp=yes\n"
    "ProtectSystem=full\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectHostname=yes\n"
    "RestrictSUIDSGID=yes\n"
    "RestrictRealtime=yes\n"
    "LockPersonality=yes\n"
    "SystemCallArchitectures=native\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";

// The updater runs dpkg, whose package scripts write /usr, /etc and /var
// (so no ProtectSystem and no PrivateTmp, which its surviving worker would
// lose at the service's stop), and nft, which needs its capabilities.
constexpr std::string_view root_confinement =
    "NoNewPrivileges=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "RestrictSUIDSGID=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictNamespaces=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "SystemCallArchitectures=native\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";

// The service account cannot create folders under /var/lib: a missing data
// directory is made here, while installing, and given to it. An existing one
// is left as it is.
std::expected<void, ApiError> prepare_data_directory(const fs::path& folder, const Account& account) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0) return {};
  if (errno != ENOENT) return std::unexpected(storage_io_error(std::error_code(errno, std::generic_category())));
  if (auto created = create_data_directory(folder); !created) return std::unexpected(storage_io_error(created.error()));
  if (::chown(folder.c_str(), account.uid, account.gid) != 0)
    return std::unexpected(storage_io_error(std::error_code(errno, std::generic_category())));
  return {};
}

enum class ServiceState { stopped, other };

// What stands where a unit would be written: nothing (or a file of ours to
// replace), the package's unit, or the administrator's mask.
enum class UnitSlot { ours, package, masked };

UnitSlot unit_slot(const fs::path& folder, const fs::path& package_folder, const std::string& unit) {
  struct stat info {};
  if (::lstat((package_folder / unit).c_str(), &info) == 0) return UnitSlot::package;
  std::error_code error;
  if (::lstat((folder / unit).c_str(), &info) == 0 && S_ISLNK(info.st_mode) &&
      fs::read_symlink(folder / unit, error) == "/dev/null")
    return UnitSlot::masked;
  return UnitSlot::ours;
}

// Unit files are read by anyone (systemctl cat): 0644, written whole.
std::expected<void, ApiError> write_unit_file(const fs::path& file, const std::string& text) {
  if (auto written = write_file_atomically(file, text); !written) return std::unexpected(storage_io_error(written.error()));
  if (::chmod(file.c_str(), 0644) != 0)
    return std::unexpected(storage_io_error(std::error_code(errno, std::generic_category())));
  return {};
}

std::atomic<int> last_exit_code{0};
// Set while a body of run_service_dispatcher runs and has not yet reported.
std::atomic<bool> readiness_due{false};

}  // namespace

std::optional<std::string> server_unit_text(const fs::path& executable, const fs::path& data_directory,
                                            std::string_view account) {
  std::string command;
  for (const std::string& arg : {executable.native(), std::string("--service"), std::string("--data-dir"),
                                 data_directory.native()}) {
    std::optional<std::string> word = exec_word(arg);
    if (!word) return std::nullopt;
    if (!command.empty()) command.push_back(' ');
    command += *word;
  }
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + std::string(service_display_name) + "\n";
  // A server that keeps failing at once stops being restarted and shows as
  // failed (start-limit-hit).
  text += "StartLimitIntervalSec=60s\n";
  text += "StartLimitBurst=5\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "ExecStart=" + command + "\n";
  text += "User=" + std::string(account) + "\n";
  // The stop signal goes to the server alone: it stops its engine itself.
  text += "KillMode=mixed\n";
  // Back after a crash; a stop asked for is no failure.
  text += "Restart=on-failure\n";
  text += "RestartSec=1s\n";
  // The launcher puts each engine in a cgroup of its own beneath the service's.
  text += "Delegate=yes\n";
  text += server_confinement;
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

std::optional<std::string> root_unit_text(std::string_view description, const fs::path& executable) {
  const std::optional<std::string> program = exec_word(executable.native());
  const std::optional<std::string> title = exec_word(description);
  if (!program || !title) return std::nullopt;
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + std::string(description) + "\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "ExecStart=" + *program + " \"--service\"\n";
  // A worker started by the service stops it and must live on.
  text += "KillMode=process\n";
  text += "Restart=on-failure\n";
  text += "RuntimeDirectory=" + std::string(updater_runtime_directory) + "\n";
  // The server's account passes through it to the socket, which root and
  // the server's group alone may use.
  text += "RuntimeDirectoryMode=0755\n";
  text += root_confinement;
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

std::expected<void, ApiError> write_package_units(const fs::path& installation, const fs::path& unit_folder) {
  if (!installation.is_absolute()) return service_failure("SERVICE_ARGUMENT_UNSUPPORTED");
  const std::optional<std::string> server =
      server_unit_text(installation / "tavrin-ai-server", default_data_root(), service_account);
  const std::optional<std::string> updater = root_unit_text(updater_display_name, installation / "tavrin-ai-updater");
  if (!server || !updater) return service_failure("SERVICE_ARGUMENT_UNSUPPORTED");
  if (auto written = write_unit_file(unit_folder / (std::string(server_unit_name) + ".service"), *server); !written)
    return written;
  return write_unit_file(unit_folder / (std::string(updater_unit_name) + ".service"), *updater);
}

ServiceManager ServiceManager::system() { return ServiceManager("systemctl", "/etc/systemd/system"); }

ServiceManager::ServiceManager(fs::path systemctl, fs::path unit_folder, ServiceManagerOptions options)
    : systemctl_(std::move(systemctl)), unit_folder_(std::move(unit_folder)), options_(std::move(options)) {}

namespace {

std::expected<std::string, ApiError> run_tool(const fs::path& program, const std::vector<std::string>& args) {
  auto outcome = run_command(program, args);
  if (!outcome) return service_failure("SERVICE_MANAGER_UNAVAILABLE");
  if (outcome->status != 0) return service_failure("SERVICE_OPERATION_FAILED");
  return std::move(outcome->output);
}

std::expected<ServiceState, ApiError> query_state(const fs::path& systemctl, const std::string& unit) {
  auto output = run_tool(systemctl, {"show", "--property=ActiveState", unit});
  if (!output) return std::unexpected(output.error());
  constexpr std::string_view key = "ActiveState=";
  std::string_view text = *output;
  if (!text.starts_with(key)) return service_failure("SERVICE_OPERATION_FAILED");
  text.remove_prefix(key.size());
  const std::string_view state = text.substr(0, text.find('\n'));
  if (state == "inactive" || state == "failed") return ServiceState::stopped;
  for (const std::string_view running : {"active", "reloading", "activating", "deactivating", "maintenance", "refreshing"}) {
    if (state == running) return ServiceState::other;
  }
  return service_failure("SERVICE_OPERATION_FAILED");
}

}  // namespace

std::expected<void, ApiError> ServiceManager::install_service(std::string_view name, const fs::path& executable,
                                                              const fs::path& data_directory, bool start) {
  if (!is_unit_name(name) || !executable.is_absolute() || !is_account_name(options_.account))
    return service_failure("SERVICE_ARGUMENT_UNSUPPORTED");
  // The service's working directory is "/": a relative data directory is
  // registered as the folder it names here.
  std::error_code error;
  const fs::path data = fs::absolute(data_directory, error);
  if (error || data_directory.empty()) return service_failure("SERVICE_ARGUMENT_UNSUPPORTED");
  const std::optional<std::string> text = server_unit_text(executable, data, options_.account);
  if (!text) return service_failure("SERVICE_ARGUMENT_UNSUPPORTED");

  const std::string account_line = "u " + options_.account + " - \"" + std::string(service_display_name) + "\" - -";
  if (auto created = run_tool(options_.sysusers, {"--inline", account_line}); !created)
    return std::unexpected(created.error());
  const std::optional<Account> account = find_account(options_.account);
  if (!account) return service_failure("SERVICE_ACCOUNT_UNAVAILABLE");
  if (auto prepared = prepare_data_directory(data, *account); !prepared) return prepared;

  const std::string unit = std::string(name) + ".service";
  if (unit_slot(unit_folder_, options_.package_unit_folder, unit) != UnitSlot::ours) return {};
  if (auto written = write_unit_file(unit_folder_ / unit, *text); !written) return written;
  if (auto reloaded = run_tool(systemctl_, {"daemon-reload"}); !reloaded) return std::unexpected(reloaded.error());
  if (auto enabled = run_tool(systemctl_, {"enable", unit}); !enabled) return std::unexpected(enabled.error());
  if (!start) return {};
  auto state = query_state(systemctl_, unit);
  if (!state) return std::unexpected(state.error());
  if (*state != ServiceState::stopped) return {};
  if (auto started = run_tool(systemctl_, {"start", unit}); !started) return std::unexpected(started.error());
  return {};
}

std::expected<void, ApiError> ServiceManager::install_root_service(std::string_view name,
                                                                   std::string_view description,
                                                                   const fs::path& executable) {
  if (!is_unit_name(name) || !executable.is_absolute()) return service_failure("SERVICE_ARGUMENT_UNSUPPORTED");
  const std::optional<std::string> text = root_unit_text(description, executable);
  if (!text) return service_failure("SERVICE_ARGUMENT_UNSUPPORTED");
  const std::string unit = std::string(name) + ".service";
  if (unit_slot(unit_folder_, options_.package_unit_folder, unit) != UnitSlot::ours) return {};
  if (auto written = write_unit_file(unit_folder_ / unit, *text); !written) return written;
  if (auto reloaded = run_tool(systemctl_, {"daemon-reload"}); !reloaded) return std::unexpected(reloaded.error());
  if (auto enabled = run_tool(systemctl_, {"enable", unit}); !enabled) return std::unexpected(enabled.error());
  return {};
}

std::expected<void, ApiError> ServiceManager::stop_service(std::string_view name) {
  if (!is_unit_name(name)) return service_failure("SERVICE_ARGUMENT_UNSUPPORTED");
  const std::string unit = std::string(name) + ".service";
  // An absent unit reads as inactive: nothing to stop.
  auto state = query_state(systemctl_, unit);
  if (!state) return std::unexpected(state.error());
  if (*state == ServiceState::stopped) return {};
  // Whether the request was taken is for the polling below to tell.
  (void)run_command(systemctl_, {"stop", "--no-block", unit});
  for (int poll = 1; poll <= options_.stop_polls; ++poll) {
    state = query_state(systemctl_, unit);
    if (!state) return std::unexpected(state.error());
    if (*state == ServiceState::stopped) return {};
    if (poll < options_.stop_polls) std::this_thread::sleep_for(options_.poll_interval);
  }
  return service_failure("SERVICE_STOP_TIMEOUT");
}

std::expected<void, ApiError> ServiceManager::uninstall_service(std::string_view name) {
  if (auto stopped = stop_service(name); !stopped) return stopped;
  const std::string unit = std::string(name) + ".service";
  const fs::path file = unit_folder_ / unit;
  // The package's unit goes with the package; a mask stays the administrator's.
  if (unit_slot(unit_folder_, options_.package_unit_folder, unit) != UnitSlot::ours) return {};
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(storage_io_error(std::error_code(errno, std::generic_category())));
  }
  if (auto disabled = run_tool(systemctl_, {"disable", unit}); !disabled) return std::unexpected(disabled.error());
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(storage_io_error(std::error_code(errno, std::generic_category())));
  if (auto reloaded = run_tool(systemctl_, {"daemon-reload"}); !reloaded) return std::unexpected(reloaded.error());
  return {};
}

namespace {

// libsystemd is opened for a run under the service manager only: all the
// program needs of it is the readiness datagram, and linking it loaded seven
// libraries at every start. A report that cannot be sent changes nothing for
// the run.
void notify_service_manager(const char* state) {
  static const decltype(&::sd_notify) send = [] {
    decltype(&::sd_notify) found = nullptr;
    std::string error;
    void* library = open_shared_library("libsystemd.so.0", error);
    if (library && !resolve_function(library, "sd_notify", found)) error = "libsystemd.so.0: sd_notify is missing";
    if (!found) std::fprintf(stderr, "service manager unreachable: %s\n", error.c_str());
    return found;
  }();
  if (send) send(0, state);
}

}  // namespace

bool run_service_dispatcher(std::string_view name, std::function<int(ShutdownToken)> body) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (!is_unit_name(name) || socket == nullptr || *socket == '\0') return false;
  ShutdownToken token;
  if (!cancel_on_stop_signals(token)) {
    last_exit_code.store(1);
    return true;
  }
  readiness_due.store(true);
  const int code = body(token);
  readiness_due.store(false);
  last_exit_code.store(code);
  notify_service_manager("STOPPING=1");
  return true;
}

void report_service_ready() {
  if (readiness_due.exchange(false)) notify_service_manager("READY=1");
}

int service_exit_code() { return last_exit_code.load(); }

std::expected<pid_t, std::string> running_service_pid(std::string_view name) {
  const std::unexpected<std::string> required(std::string("UPDATER_SERVICE_REQUIRED"));
  const char* search_path = std::getenv("PATH");
  const auto systemctl = find_on_search_path("systemctl", search_path != nullptr ? search_path : "");
  if (!systemctl) return required;
  FirewallRun run;
  run.program = *systemctl;
  run.arguments = {"show", "-p", "MainPID,ActiveState", std::string(name) + ".service"};
  const auto output = run_firewall_tool_blocking(run);
  if (!output) return required;
  std::optional<pid_t> pid;
  bool active = false;
  std::string_view rest = *output;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line == "ActiveState=active") active = true;
    if (line.starts_with("MainPID=")) {
      const std::string digits(line.substr(8));
      char* stop = nullptr;
      const long value = std::strtol(digits.c_str(), &stop, 10);
      if (!digits.empty() && *stop == '\0' && value > 0) pid = static_cast<pid_t>(value);
    }
  }
  if (!active || !pid) return required;
  return *pid;
}

namespace {

std::optional<std::uint64_t> start_ticks(pid_t pid) {
  const auto stat = read_file_text("/proc/" + std::to_string(pid) + "/stat");
  return stat ? parse_stat_start_ticks(*stat) : std::nullopt;
}

}  // namespace

std::expected<pid_t, std::string> ServiceMainProcess::pid() {
  if (cached_ && start_ticks(*cached_) == started_) return *cached_;
  cached_.reset();
  auto found = running_service_pid(name_);
  if (!found) return found;
  // A process that is gone already is not remembered.
  if (const auto ticks = start_ticks(*found)) {
    cached_ = *found;
    started_ = *ticks;
  }
  return found;
}

std::optional<Account> find_account(const std::string& name) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    const int result = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (result == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (result != 0 || found == nullptr) return std::nullopt;
    return Account{entry.pw_uid, entry.pw_gid};
  }
}

std::optional<std::string> account_name(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  for (;;) {
    const int result = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (result == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (result != 0 || found == nullptr) return std::nullopt;
    return std::string(entry.pw_name);
  }
}

}  // namespace tavrin::platform
