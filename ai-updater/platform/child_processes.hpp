#pragma once
// The programs the updater starts, all with one reduced environment and the
// null device for the standard streams: workers (copies of itself, in a
// session of their own so that they outlive the service), the installed
// server asked for its version, and the tools it drives. Also who a process
// is: its image, and the files two paths name.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-platform/process_launcher.hpp"
#include "ai-updater/contract/update_code.hpp"
#include "ai-updater/contract/updater_config.hpp"

namespace tavrin::updater {

// XDG_DATA_DIRS when set; a fixed
// PATH; TEMP, TMP and TMPDIR in the storage root's "tmp"; then what the
// settings add (a test build's own variables, none in the shipped one).
std::vector<std::string> reduced_environment();

// A tool on the PATH of reduced_environment, as an administrator's shell
// would find it; none when it is not there.
std::optional<std::filesystem::path> child_program(std::string_view name);

struct ProgramRun {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::optional<std::vector<std::string>> environment;  // absent: this process's own
  bool capture = false;                                 // standard output into `output`
  std::size_t output_limit = 1 << 20;                   // bytes kept; more ends the run
  std::optional<std::chrono::milliseconds> limit;       // killed past it
};

struct ProgramOutcome {
  int status = -1;        // the exit code; -1 when a signal ended it
  bool timed_out = false;
  bool overflowed = false;
  std::string output;
};

// Runs a program to its end; none when it cannot be started or waited for.
std::optional<ProgramOutcome> run_program(const ProgramRun& run);

// Starts a program in a session of its own with its standard output and
// error on pipes, and lets it run; none when it cannot be started.
struct StartedProgram {
  std::uint32_t pid = 0;
  platform::UniqueFd output;
  platform::UniqueFd errors;
};
std::optional<StartedProgram> start_program_with_output(const std::filesystem::path& program,
                                                        const std::vector<std::string>& arguments,
                                                        const std::vector<std::string>& environment);
// Waits for a child this process started; its exit code, -1 for a signal.
std::optional<int> wait_for_program(std::uint32_t pid);

// The worker of a transaction from its copy <root>/workers/<id>/tavrin-ai-updater
// (made once from this program, renamed into place), with "--worker <id>",
// in a new session and, where systemd runs, in a scope unit of its own
// (systemd-run --scope, which becomes the worker: the id is the worker's): "UPDATE_TRANSACTION_INVALID", the storage folder's code,
// or "UPDATE_WORKER_UNAVAILABLE".
CodeResult<std::uint32_t> spawn_worker(std::string_view id, const std::filesystem::path& storage_root);
bool worker_process_alive(std::string_view id, std::optional<std::uint32_t> worker_pid,
                          const std::filesystem::path& storage_root);

// Installs a Debian package: `dpkg -i <package>` (dpkg from the children's
// PATH) with DEBIAN_FRONTEND=noninteractive and TAVRIN_AI_UPDATER_INSTALL=1
// (the package's scripts leave the chat program, the snapshot, the bundle
// check and the services' start to the updater), and
// TAVRIN_AI_UPDATER_HOLDS_CHAT=1 (the chat program is held out by this
// release's locks). It first takes dpkg's
// front-end lock, waiting up to the settings' limit while apt or another
// dpkg runs, and holds it for dpkg (DPKG_FRONTEND_LOCKED=1). dpkg runs
// without a time limit, in a process group of its own, killed whole once
// dpkg has exited; a worker that dies meanwhile leaves it running. Its
// output is appended to `output_record` by dpkg itself, after a heading,
// and goes from there to this process's standard error as it comes (the
// service's log); its exit status follows in the record, where a run keeps
// its heading and its last 64 KiB. True when the package asked for a
// restart by creating or touching the settings' reboot flag
// (/run/reboot-required); "UPDATE_INSTALLATION_UNSAFE" (no installation
// folder) or "UPDATE_INSTALL_FAILED" (the record cannot be opened, dpkg
// stays locked, cannot run or exits with another status than 0).
CodeResult<bool> run_installer(const std::filesystem::path& package, const Config& config,
                               const std::filesystem::path& output_record);

// The file of an update's folder that keeps its installer runs' output.
inline constexpr std::string_view installer_output_name = "installer-output.log";
inline constexpr std::size_t installer_output_limit = 64 * 1024;

inline constexpr std::chrono::milliseconds installed_version_limit{10'000};

// What `<server> --version` prints, trimmed: "UPDATE_INSTALLED_VERSION_UNAVAILABLE"
// when it cannot run, fails, takes more than 10 s, prints more than 128 bytes
// or no UTF-8; "UPDATE_VERSION_INVALID" when the text is no version.
CodeResult<std::string> installed_server_version(const std::filesystem::path& server_executable);

}  // namespace tavrin::updater
