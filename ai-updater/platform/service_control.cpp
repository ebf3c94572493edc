/*
 * Drives systemd units by running systemctl as a child process: a query gives the starting state,
 * a request is queued, and further queries follow until the wanted state, a failed start or a
 * deadline ends the wait. Installing and removing units goes through a ServiceManager built from
 * the current settings. The set-up path runs in a fixed order, since later steps use what earlier
 * ones made: the server's unit, its account, the checks and modes of the program folder, the
 * storage root with its config, and last the updater's unit. A step that fails there returns its
 * code at once, and what was done before it stays in place.
 */
#include "ai-updater/platform/service_control.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <thread>

#include "ai-core/text.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/service_host.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-updater/contract/updater_config.hpp"
#include "ai-updater/platform/child_processes.hpp"
#include "ai-updater/platform/failure_cause.hpp"
#include "ai-updater/platform/safe_files.hpp"
#include "ai-updater/platform/service_log.hpp"
#include "ai-updater/platform/updater_settings.hpp"

namespace tavrin::updater {

namespace fs = std::filesystem;

namespace {

// `between` gathers the states systemd is still moving through. It satisfies neither a start nor a
// stop, so the wait goes on.
enum class UnitState { absent, running, stopped, failed, between };

// What systemd says of a unit: its state, the result of its last run
// ("start-limit-hit", "exit-code", ...) and when the state last changed.
struct UnitStatus {
  // The default matters: query_unit returns the status with this value untouched for a unit that
  // systemd cannot find.
  UnitState state = UnitState::absent;
  std::string result;
  std::string changed;
};

constexpr std::string_view service_failed = "UPDATE_SERVICE_FAILED";

// Finds a `key=value` line and returns a view into `text`, which must outlive the result. The '='
// has to follow the key directly, so "Result" matches "Result=exit-code" but not a longer key that
// begins with "Result". A line "Result=" gives an empty value, while a key that is nowhere in the
// text gives nullopt.
std::optional<std::string_view> property(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return line.substr(key.size() + 1);
  }
  return std::nullopt;
}

// The unit is passed as the argument after the `-c` script, which the shell sets as "$0"; the
// quoted expansion keeps the name one word that the shell never parses.
CodeResult<UnitStatus> query_unit(const std::string& unit) {
  ProgramRun run;
  run.program = "/bin/sh";
  // systemctl from PATH, as an administrator's shell would find it.
  run.arguments = {"-c", "exec systemctl show -p LoadState,ActiveState,Result,StateChangeTimestampMonotonic \"$0\"",
                   unit};
  run.capture = true;
  const auto outcome = run_program(run);
  if (!outcome || outcome->status != 0) return code(std::string(service_failed));
  const auto load = property(outcome->output, "LoadState");
  const auto active = property(outcome->output, "ActiveState");
  // Without these two no state can be told, so their absence is a failure. Result and the
  // timestamp only refine a failure, and fall back to empty text.
  if (!load || !active) return code(std::string(service_failed));
  UnitStatus status;
  status.result = std::string(property(outcome->output, "Result").value_or(""));
  status.changed = std::string(property(outcome->output, "StateChangeTimestampMonotonic").value_or(""));
  // Asked before ActiveState, because systemd reports a unit it cannot find as "inactive" too, and
  // it would then pass for a stopped one that can be started.
  if (*load == "not-found") return status;
  if (*active == "active") {
    status.state = UnitState::running;
  } else if (*active == "inactive") {
    status.state = UnitState::stopped;
  } else if (*active == "failed") {
    status.state = UnitState::failed;
  } else if (*active == "activating" || *active == "deactivating" || *active == "reloading" ||
             *active == "refreshing" || *active == "maintenance") {
    status.state = UnitState::between;
  } else {
    // A state word not listed above is an error instead of a guess, so a caller does not wait on a
    // state it cannot interpret.
    return code(std::string(service_failed));
  }
  return status;
}

// systemctl from PATH with these arguments; whether it exited with 0.
bool systemctl(std::vector<std::string> arguments) {
  ProgramRun run;
  run.program = "/bin/sh";
  // The last "systemctl" here fills "$0"; the arguments appended next become "$@", each kept as
  // one word whatever it contains.
  run.arguments = {"-c", "exec systemctl \"$@\"", "systemctl"};
  run.arguments.insert(run.arguments.end(), arguments.begin(), arguments.end());
  const auto outcome = run_program(run);
  return outcome && outcome->status == 0;
}

// With --no-block systemctl returns once the job is queued. Its success says only that the request
// was accepted; control_service does the waiting under its own deadline.
bool request(std::string_view verb, const std::string& unit) {
  return systemctl({std::string(verb), "--no-block", unit});
}

// Compares whole components, so "/opt" is a prefix of "/opt/x" but not of "/optional". Equal paths
// count as a prefix too.
bool component_prefix(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

bool protect_installation_item(const fs::path& path) {
  return ::chown(path.c_str(), 0, 0) == 0 && ::chmod(path.c_str(), 0755) == 0;
}

platform::ServiceManager service_manager() {
  platform::ServiceManagerOptions options;
  options.account = updater_settings().service_account;
  options.sysusers = updater_settings().sysusers;
  options.package_unit_folder = updater_settings().package_unit_folder;
  return platform::ServiceManager("systemctl", updater_settings().unit_folder, std::move(options));
}

}  // namespace

fs::path program_folder() { return updater_settings().program_folder; }

CodeResult<void> control_service(std::string_view name, bool running) {
  const std::string unit = std::string(name) + ".service";
  auto before = query_unit(unit);
  if (!before) return std::unexpected(before.error());
  // There is nothing to start in a unit that does not exist, but a stop already has what it wants.
  if (before->state == UnitState::absent) {
    if (running) return code(std::string(service_failed));
    return {};
  }
  // A stop is content with stopped, failed or absent; a start accepts running alone. A unit in
  // transition satisfies neither.
  const auto reached = [&](UnitState state) {
    return running ? state == UnitState::running : state != UnitState::running && state != UnitState::between;
  };
  if (reached(before->state)) return {};
  // Taken before the request, so that the journal is searched from this second on and words of
  // much earlier runs are not quoted as the reason.
  const std::int64_t requested = std::time(nullptr);
  // What the unit said before it failed: a server that refuses its command
  // line names the word.
  const auto failed = [&](std::string line, std::string_view failure) {
    const std::string said = running ? unit_last_words(name, requested) : std::string();
    note_failure_cause(said.empty() ? line : line + "; its last words: " + said);
    log_line(line + (said.empty() ? "" : "; its last words: " + said) + " (" + std::string(failure) + ").");
    return code(std::string(failure));
  };
  if (!request(running ? "start" : "stop", unit))
    return failed("systemctl refused to " + std::string(running ? "start " : "stop ") + unit, service_failed);
  // The steady clock keeps the limit true when the system's clock is set during the wait. Time
  // spent in the queries counts towards it as well as the sleeps.
  const auto limit = updater_settings().service_limit;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline)
      return failed(unit + " did not " + (running ? "start" : "stop") + " within " + duration_text(limit),
                    "UPDATE_SERVICE_TIMEOUT");
    // A query that fails ends the wait with its own code, without the log line and the noted cause
    // that `failed` adds.
    auto now = query_unit(unit);
    if (!now) return std::unexpected(now.error());
    if (reached(now->state)) return {};
    // systemd gave up on the start (the unit's start limit, a failure with
    // no restart left): nothing comes of waiting. A failed state that was
    // there before the request and has not changed since is not its answer.
    const bool answered = before->state != UnitState::failed || now->changed != before->changed;
    // For example, a unit that had failed at change "100" and still shows "100" has not taken up
    // the request yet, so polling goes on; failed at "250" is the answer to this start. A stop
    // does not get here with a failed unit, since `reached` has accepted it.
    if (running && now->state == UnitState::failed && answered)
      return failed("systemd failed " + unit + " (" + (now->result.empty() ? "no result" : now->result) +
                        ") instead of starting it",
                    service_failed);
    std::this_thread::sleep_for(updater_settings().service_poll);
  }
}

std::string unit_last_words(std::string_view name, std::int64_t since) {
  ProgramRun run;
  // journalctl from PATH, as systemctl is found; the unit's own processes,
  // not systemd's lines about the unit.
  run.program = "/bin/sh";
  run.arguments = {"-c", "exec journalctl \"$@\" 2>/dev/null", "journalctl",
                   "_SYSTEMD_UNIT=" + std::string(name) + ".service", "--since=@" + std::to_string(since),
                   "--lines=1", "--output=cat", "--no-pager", "--quiet"};
  // The output and time limits keep a failure report from hanging on a slow or very talkative
  // journal.
  run.capture = true;
  run.output_limit = 64 * 1024;
  run.limit = std::chrono::seconds(10);
  const auto outcome = run_program(run);
  if (!outcome || outcome->status != 0) return "";
  std::string text = outcome->output;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // One entry can hold several lines, and the last is wanted. With the trailing line feed trimmed,
  // "a\nb\n" is "a\nb"; the feed is found at 1, and the text from 2 on is "b".
  text = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  return one_line(std::string_view(text).substr(0, 512));
}

CodeResult<void> install_updater_service() {
  auto self = platform::current_executable();
  if (!self) return code("UPDATE_SERVICE_INSTALL_FAILED");
  auto installed = service_manager().install_root_service(updater_service, platform::updater_display_name, *self);
  if (!installed) return code("UPDATE_SERVICE_INSTALL_FAILED");
  return {};
}

CodeResult<void> uninstall_updater_service() {
  if (auto elevated = platform::require_elevation(); !elevated) return elevated;
  (void)control_service(updater_service, false);
  // Reached whether or not the stop above succeeded, so a service that will not stop does not
  // prevent the removal of its unit.
  if (auto removed = service_manager().uninstall_service(updater_service); !removed)
    return code(std::string(service_failed));
  return {};
}

// The bare name is a fallback that prepare_server_data_directory turns away, as it has no parent
// folder.
fs::path installed_server_path() {
  auto self = platform::current_executable();
  if (!self) return "tavrin-ai-server";
  return self->parent_path() / "tavrin-ai-server";
}

CodeResult<void> prepare_server_data_directory(const fs::path& server_executable, const fs::path& data_directory) {
  constexpr std::string_view unsafe_installation = "UPDATE_INSTALLATION_UNSAFE";
  if (!platform::same_file_path(platform::default_data_root(), data_directory))
    return code("UPDATE_DATA_DIRECTORY_UNSUPPORTED");
  if (!open_without_following(server_executable)) return code(std::string(unsafe_installation));
  const fs::path folder = server_executable.parent_path();
  // A bare name has an empty parent, and the root folder is its own parent; neither names a folder
  // that an installation could lie in.
  if (folder.empty() || folder == server_executable) return code(std::string(unsafe_installation));
  // `held` stays open until the function returns, so the folder is held through the checks and
  // mode changes below.
  auto held = open_safe_folder(folder);
  if (!held) return code(std::string(unsafe_installation));
  std::error_code error;
  // Both sides are resolved before they are compared, so a program folder that is itself reached
  // through a link still matches the folders below it.
  const fs::path real_folder = fs::canonical(folder, error);
  if (error) return code(std::string(unsafe_installation));
  const fs::path real_programs = fs::canonical(program_folder(), error);
  if (error || !component_prefix(real_folder, real_programs)) return code(std::string(unsafe_installation));
  if (real_folder.native().find_first_of("\"\r\n") != std::string::npos) return code(std::string(unsafe_installation));
  // All three must exist: a missing updater makes chown fail and ends the function with the
  // storage code. Items handled before a failure keep their new owner and mode.
  for (const fs::path& item : {real_folder, server_executable, folder / "tavrin-ai-updater"}) {
    if (!protect_installation_item(item)) return code("UPDATE_STORAGE_UNSAFE");
  }
  return {};
}

CodeResult<void> initialize_updater() {
  if (auto elevated = platform::require_elevation(); !elevated) return elevated;
  const fs::path data = platform::default_data_root();
  const fs::path server = installed_server_path();
  // The server's unit first: it creates the account and the data directory
  // that the checks below expect.
  if (!service_manager().install_service(server_service, server, data, false))
    return code("UPDATE_SERVICE_INSTALL_FAILED");
  // Looked up only now, because on a fresh machine the account does not exist until the unit's
  // installation has made it.
  const auto account = platform::find_account(updater_settings().service_account);
  if (!account) return code("UPDATE_SERVICE_INSTALL_FAILED");
  if (auto prepared = prepare_server_data_directory(server, data); !prepared) return prepared;
  const fs::path root = platform::storage_root();
  if (auto created = platform::create_storage_directory(root); !created) return created;
  if (auto tmp = platform::create_storage_directory(root / "tmp"); !tmp) return tmp;
  Config config{server.string(), data.string(), account->uid, account->gid};
  // The config is on disk before the updater's unit is installed, so the service has its paths and
  // account ids from its first start.
  if (auto written = write_config_json(root / "config.json", config); !written) return written;
  return install_updater_service();
}

CodeResult<void> reload_service_units() {
  if (!systemctl({"daemon-reload"})) return code(std::string(service_failed));
  // A unit that is not loaded has nothing to clear: the outcome is not asked.
  (void)systemctl({"reset-failed", std::string(server_service) + ".service", std::string(updater_service) + ".service"});
  return {};
}

CodeResult<void> stop_server_services() {
  // When the server cannot be stopped, the updater is left as it is.
  if (auto stopped = control_service(server_service, false); !stopped) return stopped;
  return control_service(updater_service, false);
}

CodeResult<void> start_server_services() {
  // When the updater does not come up, the server is not started at all.
  if (auto started = control_service(updater_service, true); !started) return started;
  return control_service(server_service, true);
}

}  // namespace tavrin::updater
