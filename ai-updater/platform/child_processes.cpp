#include "ai-updater/platform/child_processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "ai-core/json/json.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/nvidia_smi.hpp"
#include "ai-platform/unique_fd.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-updater/contract/version.hpp"
#include "ai-updater/platform/service_log.hpp"
#include "ai-updater/platform/updater_settings.hpp"

extern char** environ;

namespace tavrin::updater {

namespace fs = std::filesystem;

namespace {

struct SpawnArguments {
  std::vector<std::string> texts;
  std::vector<char*> pointers;
  explicit SpawnArguments(std::vector<std::string> values) : texts(std::move(values)) {
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
  }
};

// `keep_error`: the child writes its errors where this process does (the
// journal, under systemd) instead of /dev/null.
std::optional<pid_t> spawn(const fs::path& program, const std::vector<std::string>& arguments,
                           const std::optional<std::vector<std::string>>& environment, int output, bool new_session,
                           bool keep_error = false, int error_output = -1) {
  std::vector<std::string> argv{program.native()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  SpawnArguments args(std::move(argv));
  std::optional<SpawnArguments> env;
  if (environment) env.emplace(*environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (error_output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, error_output, 2);
  } else if (!keep_error) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else goes along: a worker that kept the broker's listening socket
  // or a client's connection would make the next broker refuse to start.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigfillset(&defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = 0;
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.pointers.data(),
                                   env ? env->pointers.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return std::nullopt;
  return pid;
}

std::optional<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Copies this program to a temporary name beside the target, then renames it
// into place: a copy cut short never takes the worker's name.
bool install_worker_copy(const fs::path& target) {
  auto self = platform::current_executable();
  if (!self) return false;
  const fs::path temporary = target.parent_path() / (".tmp-" + random_token().substr(0, 12));
  std::error_code error;
  fs::copy_file(*self, temporary, fs::copy_options::none, error);
  if (error || ::chmod(temporary.c_str(), 0700) != 0 || ::rename(temporary.c_str(), target.c_str()) != 0) {
    fs::remove(temporary, error);
    return false;
  }
  return true;
}

// The installer's child side: a group of its own, its output into `output`.
// No parent-death signal: a worker that dies leaves dpkg to finish its unpack.
[[noreturn]] void exec_installer(int output, char* const* argv, char* const* envp) {
  ::setpgid(0, 0);
  const int null_in = ::open("/dev/null", O_RDONLY);
  if (null_in < 0) ::_exit(127);
  ::dup2(null_in, 0);
  ::dup2(output, 1);
  ::dup2(output, 2);
  ::close_range(3, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

// The journal's own cut of a stream's lines (LineMax=).
constexpr std::size_t longest_log_line = 48 * 1024;

// What the record gained since `follow` last read it, into the log, whole
// lines only: the start of a line waits in `partial` for its end, and a
// line longer than the journal keeps goes in pieces of that length.
void follow_into_log(int follow, std::string& partial) {
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(follow, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    partial.append(buffer, static_cast<std::size_t>(count));
    for (;;) {
      const auto end = partial.find('\n');
      if (end != std::string::npos && end <= longest_log_line) {
        log_line(std::string_view(partial).substr(0, end));
        partial.erase(0, end + 1);
      } else if (partial.size() >= longest_log_line) {
        log_line(std::string_view(partial).substr(0, longest_log_line));
        partial.erase(0, longest_log_line);
      } else {
        break;
      }
    }
  }
}

// Ends the run's text in the record (`record` appends, `follow` reads) with
// `ending`. A run over the limit keeps its heading and its end: the record is
// then written anew, the earlier runs first. A record that cannot be kept
// changes nothing for the installation.
void close_record(const fs::path& path, int record, int follow, off_t start, std::size_t heading,
                  std::string_view ending) {
  struct stat info {};
  if (::fstat(follow, &info) != 0) return;
  if (static_cast<std::size_t>(info.st_size - start) <= installer_output_limit) {
    (void)platform::write_all(record, ending);
    return;
  }
  const std::size_t head = static_cast<std::size_t>(start) + heading;
  const std::size_t tail = installer_output_limit - heading;
  std::string kept(head + tail, '\0');
  if (::pread(follow, kept.data(), head, 0) != static_cast<ssize_t>(head) ||
      ::pread(follow, kept.data() + head, tail, info.st_size - static_cast<off_t>(tail)) != static_cast<ssize_t>(tail))
    return;
  (void)platform::write_file_atomically(path, kept.append(ending));
}

// A write lock on one of dpkg's lock files, as dpkg itself takes it (fcntl,
// whole file); an open file description lock, so that it stays with this
// process alone and is not released by another descriptor's close.
bool try_write_lock(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Takes dpkg's front-end lock, which apt and dpkg hold while they run, and
// waits until the database lock is free too; polled within `limit`. The
// front-end lock is held, open, in the result until dpkg has run, which is
// told so through DPKG_FRONTEND_LOCKED.
std::optional<platform::UniqueFd> wait_for_dpkg_locks(const fs::path& admin, std::chrono::milliseconds limit) {
  platform::UniqueFd frontend(::open((admin / "lock-frontend").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
  platform::UniqueFd database(::open((admin / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
  if (!frontend || !database) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool told = false;
  for (;;) {
    if (try_write_lock(frontend.get())) {
      if (try_write_lock(database.get())) return frontend;  // released with `database` below
      struct flock unlock {};
      unlock.l_type = F_UNLCK;
      unlock.l_whence = SEEK_SET;
      ::fcntl(frontend.get(), F_OFD_SETLK, &unlock);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (!told) {
      log_line("dpkg is locked by another process: waiting for it");
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// What the reboot flag looks like now: absent, or its change time.
std::optional<struct timespec> flag_time(const fs::path& flag) {
  struct stat info {};
  if (::stat(flag.c_str(), &info) != 0) return std::nullopt;
  return info.st_mtim;
}

}  // namespace

std::vector<std::string> reduced_environment() {
  std::vector<std::string> environment;
  if (const char* value = std::getenv("XDG_DATA_DIRS")) environment.push_back(std::string("XDG_DATA_DIRS=") + value);
  environment.emplace_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  const std::string temp = (platform::storage_root() / "tmp").string();
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) environment.push_back(std::string(name) + "=" + temp);
  for (const std::string& added : updater_settings().child_environment) {
    const std::string name = added.substr(0, added.find('=') + 1);
    const auto same = std::find_if(environment.begin(), environment.end(),
                                   [&](const std::string& entry) { return entry.starts_with(name); });
    if (same != environment.end()) {
      *same = added;
    } else {
      environment.push_back(added);
    }
  }
  return environment;
}

std::optional<fs::path> child_program(std::string_view name) {
  const std::vector<std::string> environment = reduced_environment();
  const auto path = std::find_if(environment.begin(), environment.end(),
                                 [](const std::string& entry) { return entry.starts_with("PATH="); });
  return platform::find_on_search_path(name, path == environment.end() ? "" : path->substr(5));
}

std::optional<ProgramOutcome> run_program(const ProgramRun& run) {
  int ends[2] = {-1, -1};
  if (run.capture && ::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  const auto pid = spawn(run.program, run.arguments, run.environment, run.capture ? ends[1] : -1, false);
  if (run.capture) ::close(ends[1]);
  if (!pid) {
    if (run.capture) ::close(ends[0]);
    return std::nullopt;
  }
  ProgramOutcome outcome;
  if (run.capture) {
    const auto deadline = run.limit ? std::optional(std::chrono::steady_clock::now() + *run.limit) : std::nullopt;
    char buffer[4096];
    for (;;) {
      int wait_ms = -1;
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          outcome.timed_out = true;
          break;
        }
        wait_ms = static_cast<int>(left.count());
      }
      pollfd entry{ends[0], POLLIN, 0};
      const int ready = ::poll(&entry, 1, wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      if (ready < 0) break;
      const ssize_t count = ::read(ends[0], buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      if (outcome.output.size() + static_cast<std::size_t>(count) > run.output_limit) {
        outcome.overflowed = true;
        break;
      }
      outcome.output.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(ends[0]);
    if (outcome.timed_out || outcome.overflowed) ::kill(*pid, SIGKILL);
  }
  const auto status = reap(*pid);
  if (!status) return std::nullopt;
  outcome.status = *status;
  return outcome;
}

std::optional<StartedProgram> start_program_with_output(const fs::path& program,
                                                        const std::vector<std::string>& arguments,
                                                        const std::vector<std::string>& environment) {
  int ends[2] = {-1, -1};
  int error_ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  platform::UniqueFd read_end(ends[0]);
  platform::UniqueFd write_end(ends[1]);
  if (::pipe2(error_ends, O_CLOEXEC) != 0) return std::nullopt;
  platform::UniqueFd errors(error_ends[0]);
  platform::UniqueFd error_write_end(error_ends[1]);
  const auto pid = spawn(program, arguments, environment, write_end.get(), true, false, error_write_end.get());
  if (!pid) return std::nullopt;
  return StartedProgram{static_cast<std::uint32_t>(*pid), std::move(read_end), std::move(errors)};
}

std::optional<int> wait_for_program(std::uint32_t pid) { return reap(static_cast<pid_t>(pid)); }

CodeResult<std::uint32_t> spawn_worker(std::string_view id, const fs::path& storage_root) {
  if (!is_uuid_text(id)) return code("UPDATE_TRANSACTION_INVALID");
  const fs::path folder = storage_root / "workers" / std::string(id);
  if (auto created = platform::create_storage_directory(folder); !created) return std::unexpected(created.error());
  const fs::path executable = folder / "tavrin-ai-updater";
  struct stat info {};
  if (::stat(executable.c_str(), &info) != 0 && !install_worker_copy(executable))
    return code("UPDATE_WORKER_UNAVAILABLE");
  // A session of its own: the worker stops the service whose process group
  // it would otherwise share. No parent-death signal. Its errors, and the
  // output of the dpkg it runs, go to the service's log: it keeps the
  // service's standard error, and the variable that names it as the
  // journal's stream. Under systemd, a scope of its own too: the unit it
  // stops then keeps no process of it, and systemd has nothing left over to
  // warn of.
  std::vector<std::string> environment = reduced_environment();
  if (const char* stream = std::getenv("JOURNAL_STREAM")) environment.push_back(std::string("JOURNAL_STREAM=") + stream);
  std::vector<std::string> command{"--worker", std::string(id)};
  fs::path program = executable;
  const auto scope = child_program("systemd-run");
  if (scope && ::access("/run/systemd/system", F_OK) == 0) {
    command.insert(command.begin(), {"--scope", "--quiet", "--collect",
                                     "--unit=TavrinAIServerUpdater-worker-" + sha256_hex(random_token()).substr(0, 12),
                                     "--description=Tavrin AI Server Updater worker " + std::string(id), "--",
                                     executable.native()});
    program = *scope;
  }
  const auto pid = spawn(program, command, environment, -1, true, true);
  if (!pid) return code("UPDATE_WORKER_UNAVAILABLE");
  std::thread([child = *pid] { (void)reap(child); }).detach();
  return static_cast<std::uint32_t>(*pid);
}

bool worker_process_alive(std::string_view id, std::optional<std::uint32_t> worker_pid, const fs::path& storage_root) {
  if (!worker_pid) return false;
  return platform::process_image_matches(static_cast<pid_t>(*worker_pid),
                                         storage_root / "workers" / std::string(id) / "tavrin-ai-updater");
}

CodeResult<std::string> installed_server_version(const fs::path& server_executable) {
  constexpr std::string_view unavailable = "UPDATE_INSTALLED_VERSION_UNAVAILABLE";
  ProgramRun run;
  run.program = server_executable;
  run.arguments = {"--version"};
  run.environment = reduced_environment();
  run.capture = true;
  run.output_limit = 128;
  run.limit = installed_version_limit;
  const auto outcome = run_program(run);
  if (!outcome || outcome->timed_out || outcome->overflowed || outcome->status != 0 ||
      !json::is_valid_utf8(outcome->output))
    return code(std::string(unavailable));
  std::string_view text = outcome->output;
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return code("UPDATE_VERSION_INVALID");
  text = text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
  if (auto version = parse_version(text); !version) return std::unexpected(version.error());
  return std::string(text);
}

CodeResult<bool> run_installer(const fs::path& package, const Config& config, const fs::path& output_record) {
  const fs::path folder = fs::path(config.server_executable).parent_path();
  if (folder.empty()) return code("UPDATE_INSTALLATION_UNSAFE");
  std::vector<std::string> environment = reduced_environment();
  environment.emplace_back("DEBIAN_FRONTEND=noninteractive");
  // Tells the package's scripts that the updater installs: it holds the chat
  // program, keeps its own snapshot and checks and starts the new version.
  environment.emplace_back("TAVRIN_AI_UPDATER_INSTALL=1");
  // And that it holds the chat program out as this release's chat program
  // sees it, which an earlier release's updater does not.
  environment.emplace_back("TAVRIN_AI_UPDATER_HOLDS_CHAT=1");
  environment.emplace_back("DPKG_FRONTEND_LOCKED=1");
  const auto dpkg = child_program("dpkg");
  if (!dpkg) return code("UPDATE_INSTALL_FAILED");
  // dpkg writes into the update's record itself: a worker that dies leaves
  // it a file to write to, not a pipe without a reader. This process follows
  // the record into its log as it grows.
  platform::UniqueFd record(
      ::open(output_record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  platform::UniqueFd follow(::open(output_record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  const std::string heading = "dpkg -i " + package.native() + "\n";
  log_text(heading);
  if (!record || !follow) {
    log_line("its output cannot be recorded in " + output_record.native());
    return code("UPDATE_INSTALL_FAILED");
  }
  const off_t start = ::lseek(follow.get(), 0, SEEK_END);
  (void)platform::write_all(record.get(), heading);
  ::lseek(follow.get(), 0, SEEK_END);  // the heading is in the log already
  const auto frontend = wait_for_dpkg_locks(updater_settings().dpkg_admin_folder, updater_settings().dpkg_lock_limit);
  if (!frontend) {
    const std::string_view refusal = "dpkg stayed locked by another process\n";
    log_text(refusal);
    (void)platform::write_all(record.get(), refusal);
    return code("UPDATE_INSTALL_FAILED");
  }
  SpawnArguments args({dpkg->native(), "-i", package.native()});
  SpawnArguments env(std::move(environment));
  const fs::path& flag = updater_settings().reboot_flag;
  const auto flag_before = flag_time(flag);
  const pid_t pid = ::fork();
  if (pid < 0) return code("UPDATE_INSTALL_FAILED");
  if (pid == 0) exec_installer(record.get(), args.pointers.data(), env.pointers.data());
  // Either side may form the group first; a kill before exec finds it too.
  ::setpgid(pid, pid);
  std::optional<int> status;
  std::string partial;
  for (;;) {
    int raw = 0;
    const pid_t ended = ::waitpid(pid, &raw, WNOHANG);
    // After dpkg's end, what it wrote last.
    follow_into_log(follow.get(), partial);
    if (ended == pid) {
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
      break;
    }
    if (ended < 0 && errno != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!partial.empty()) log_line(partial);
  // What the package left running goes with it.
  ::kill(-pid, SIGKILL);
  close_record(output_record, record.get(), follow.get(), start, heading.size(),
               status ? "dpkg exit status " + std::to_string(*status) + "\n" : "dpkg could not be waited for\n");
  if (!status || *status != 0) return code("UPDATE_INSTALL_FAILED");
  const auto flag_after = flag_time(flag);
  if (!flag_after) return false;
  return !flag_before || flag_before->tv_sec != flag_after->tv_sec || flag_before->tv_nsec != flag_after->tv_nsec;
}

}  // namespace tavrin::updater
