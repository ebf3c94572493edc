// A fake `systemctl` with a small unit supervisor behind it, for tests that
// start and stop services without systemd. Install a copy of it as
// `<root>/bin/systemctl` (or set TAVRIN_FAKE_SYSTEMD_ROOT) and put that
// folder first on PATH; everything it keeps lies under the root:
//
//   <root>/units/<unit>          unit files, as ServiceManager writes them
//   <root>/loaded/<unit>         the unit's files as the manager loaded them
//   <root>/state/<unit>          ActiveState=, MainPID=, Result=, NRestarts=,
//                                StateChangeTimestampMonotonic= of a unit
//   <root>/state/<unit>.notify   the unit's NOTIFY_SOCKET while it runs
//   <root>/state/<unit>.starts   the start limit's window: its begin and its count
//   <root>/logs/<unit>.log       the main process's standard output and error
//   <root>/environment           optional NAME=value lines every unit gets
//   <root>/unit-path             optional folders to look for units in, one a line
//   <root>/runtime-path          optional folder of RuntimeDirectory= (/run in a
//                                Debian root); else <root>/run
//   <root>/calls                 one line per call: the arguments
//
// Units are looked up in <root>/units, then in the folders of unit-path (the
// administrator's first: /etc/systemd/system, /lib/systemd/system in a
// Debian root), whatever environment the caller has; links
// of enabled units (<target>.wants/<unit>) and masks (<unit> -> /dev/null)
// go into the first of those folders, else into <root>/units. Drop-ins
// (<unit>.d/*.conf) of every folder apply in the order of their names, a
// name in an earlier folder hiding the same name in a later one.
//
// As systemd does, the manager works from the units as it loaded them: a
// unit is loaded when a command first names it and stays loaded (as enabled
// units do), and what changes on disk since (the file, its drop-ins, a mask)
// counts only after `daemon-reload`, or after enable, disable, mask and
// unmask, which reload as systemctl does. Until then `start` warns, starts
// the unit as loaded, and `show` reports NeedDaemonReload=yes. enable and
// is-enabled read the files on disk, as systemctl does.
//
// Named journalctl, it answers `_SYSTEMD_UNIT=UNIT [--since=@SECONDS]
// [--lines=N]` (with --output=cat, --no-pager and --quiet, which change
// nothing here): the last N lines (all without --lines) of the unit's log
// that its main processes started at or after SECONDS wrote, as the journal
// keeps a unit's output; <root>/logs/<unit>.log.runs holds when each started
// and where its output begins.
//
// Named systemd-run, it runs `--scope [options] [--] COMMAND...` as systemd
// would, in a scope: it records the scope's name (--unit=) in
// <root>/scopes and becomes the command; other forms fail.
//
// Commands: daemon-reload; enable, preset, disable, mask, unmask,
// is-enabled <unit>; start, stop, restart [--no-block] <unit>...;
// reset-failed <unit>...; show [-p A,B | --property=A,B]... <unit>;
// is-active <unit>. Options may stand anywhere; other options (--system,
// --quiet, --root=...) change nothing.
// Units: ExecStart= (double-quoted words, "\\" "\"" "%%" "$$" as
// ServiceManager writes them, or plain words; empty resets), Type=notify|simple,
// KillMode=process|mixed|control-group, Restart=on-failure|always|no,
// RestartSec=, StartLimitIntervalSec=, StartLimitBurst=,
// RuntimeDirectory=, RuntimeDirectoryMode=, RuntimeDirectoryPreserve=,
// Environment=NAME=value, WantedBy=. User= is not applied (tests run as root).
//
// `start` writes "activating" and hands the unit to a supervisor in a
// session of its own; the supervisor makes the runtime folders, runs
// ExecStart under setsid with NOTIFY_SOCKET and PATH, marks the unit active
// at READY=1 (or at once for Type=simple), and when the main process ends
// marks it inactive (exit 0, SIGHUP, SIGINT, SIGTERM, SIGPIPE, or stopped)
// or failed, and removes the runtime folders (kept over a restart with
// RuntimeDirectoryPreserve=restart, always with yes). With Restart=on-failure
// a failed main process is started again after RestartSec (100 ms), the unit
// "activating" meanwhile. Every start, a restart's too, counts against the
// start limit (StartLimitBurst=5 starts within StartLimitIntervalSec=10s,
// counted as systemd's rate limit counts them): one more fails the unit with
// Result=start-limit-hit, and a `start` is refused until the window has
// passed or `reset-failed` cleared it. A masked unit does not start. `stop`
// sends SIGTERM to the main process alone under KillMode=process, else to its
// process group, and waits until the supervisor has seen it end (SIGKILL
// after 90 s). Without --no-block, `start` waits until the unit is active or
// has failed. `show` of a unit without a file reports LoadState=not-found and
// ActiveState=inactive.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Properties = std::map<std::string, std::string>;

fs::path root_folder() {
  if (const char* root = std::getenv("TAVRIN_FAKE_SYSTEMD_ROOT"); root != nullptr && *root != '\0') return root;
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error).parent_path().parent_path();
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Written whole under a temporary name, then renamed into place.
void write_atomically(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  const fs::path temporary = path.string() + ".tmp" + std::to_string(::getpid());
  std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
  fs::rename(temporary, path);
}

// Where units are looked up, in order.
std::vector<fs::path> unit_folders() {
  std::vector<fs::path> folders{root_folder() / "units"};
  std::ifstream list(root_folder() / "unit-path");
  for (std::string folder; std::getline(list, folder);)
    if (!folder.empty()) folders.emplace_back(folder);
  return folders;
}

// Where links and masks go: the administrator's folder.
fs::path link_folder() {
  const std::vector<fs::path> folders = unit_folders();
  return folders.size() > 1 ? folders[1] : folders[0];
}

fs::path runtime_base() {
  const std::string configured = first_line(root_folder() / "runtime-path");
  return configured.empty() ? root_folder() / "run" : fs::path(configured);
}

// The unit's file on disk: the first one found (a mask included); empty when none.
fs::path unit_file(const std::string& unit) {
  for (const fs::path& folder : unit_folders()) {
    std::error_code error;
    if (fs::is_symlink(folder / unit, error) || fs::exists(folder / unit, error)) return folder / unit;
  }
  return {};
}

bool is_mask(const fs::path& file) {
  std::error_code error;
  return !file.empty() && fs::is_symlink(file, error) && fs::read_symlink(file, error) == "/dev/null";
}

fs::path state_file(const std::string& unit) { return root_folder() / "state" / unit; }

std::string normalised(std::string unit) {
  if (unit.find('.') == std::string::npos) unit += ".service";
  return unit;
}

Properties read_state(const std::string& unit) {
  Properties state{{"ActiveState", "inactive"},
                   {"MainPID", "0"},
                   {"Result", "success"},
                   {"NRestarts", "0"},
                   {"StateChangeTimestampMonotonic", "0"}};
  std::ifstream in(state_file(unit));
  std::string line;
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) state[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return state;
}

// The unit's state with these properties changed.
void update_state(const std::string& unit, const Properties& changes) {
  Properties state = read_state(unit);
  for (const auto& [name, value] : changes) state[name] = value;
  std::string text;
  for (const auto& [name, value] : state) text += name + "=" + value + "\n";
  write_atomically(state_file(unit), text);
}

std::int64_t monotonic_ns();

// Every change of state is stamped, as systemd's StateChangeTimestampMonotonic (µs).
void set_state(const std::string& unit, const std::string& active, pid_t main_pid, const std::string& result) {
  update_state(unit, {{"ActiveState", active},
                      {"MainPID", std::to_string(main_pid)},
                      {"Result", result},
                      {"StateChangeTimestampMonotonic", std::to_string(monotonic_ns() / 1000)}});
}

// --- the unit's files, on disk and as loaded

struct Source {
  std::string path;
  std::string text;
};

// The fragment (a mask reads as /dev/null), then its drop-ins in order; none
// when there is no file.
std::vector<Source> disk_sources(const std::string& unit) {
  const fs::path file = unit_file(unit);
  if (file.empty()) return {};
  if (is_mask(file)) return {{"/dev/null", ""}};
  std::vector<Source> sources{{file.string(), slurp(file)}};
  std::map<std::string, fs::path> drop_ins;
  for (const fs::path& folder : unit_folders()) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder / (unit + ".d"), error)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".conf")) drop_ins.emplace(name, entry.path());
    }
  }
  for (const auto& [name, path] : drop_ins) sources.push_back({path.string(), slurp(path)});
  return sources;
}

std::string serialized(const std::vector<Source>& sources) {
  std::string text;
  for (const Source& source : sources) text += source.path + "\n" + std::to_string(source.text.size()) + "\n" + source.text;
  return text;
}

std::vector<Source> deserialized(const std::string& text) {
  std::vector<Source> sources;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto path_end = text.find('\n', at);
    const auto size_end = text.find('\n', path_end + 1);
    if (path_end == std::string::npos || size_end == std::string::npos) break;
    const std::size_t size = std::stoul(text.substr(path_end + 1, size_end - path_end - 1));
    sources.push_back({text.substr(at, path_end - at), text.substr(size_end + 1, size)});
    at = size_end + 1 + size;
  }
  return sources;
}

fs::path loaded_file(const std::string& unit) { return root_folder() / "loaded" / unit; }

// The unit as the manager holds it, loaded from disk when first named.
std::vector<Source> loaded_sources(const std::string& unit) {
  std::error_code error;
  if (fs::exists(loaded_file(unit), error)) return deserialized(slurp(loaded_file(unit)));
  std::vector<Source> sources = disk_sources(unit);
  if (!sources.empty()) write_atomically(loaded_file(unit), serialized(sources));
  return sources;
}

bool needs_reload(const std::string& unit) {
  std::error_code error;
  return fs::exists(loaded_file(unit), error) && slurp(loaded_file(unit)) != serialized(disk_sources(unit));
}

void reload_units() {
  std::error_code error;
  fs::remove_all(root_folder() / "loaded", error);
}

// --- unit settings

struct Unit {
  std::vector<std::string> wanted_by;
  std::vector<std::string> exec;
  std::string type = "simple";
  std::string kill_mode = "control-group";
  std::string restart = "no";
  std::chrono::milliseconds restart_delay{100};
  std::chrono::milliseconds start_limit_interval{10'000};
  unsigned start_limit_burst = 5;
  std::vector<std::string> runtime_directories;
  fs::perms runtime_mode = static_cast<fs::perms>(0755);
  std::string runtime_preserve = "no";
  std::vector<std::string> environment;
};

// Words of ExecStart: double-quoted with backslash escapes, or bare.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    std::string word;
    if (text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        word.push_back(text[i]);
      }
      ++i;
    } else {
      while (i < text.size() && text[i] != ' ' && text[i] != '\t') word.push_back(text[i++]);
    }
    std::string unescaped;
    for (std::size_t k = 0; k < word.size(); ++k) {
      unescaped.push_back(word[k]);
      if ((word[k] == '%' || word[k] == '$') && k + 1 < word.size() && word[k + 1] == word[k]) ++k;
    }
    words.push_back(unescaped);
  }
  return words;
}

// A time span as systemd writes them: "100ms", "10s", "1min 30s"; a bare number is seconds.
std::chrono::milliseconds time_span(const std::string& text) {
  std::chrono::milliseconds total{0};
  std::stringstream words(text);
  for (std::string word; words >> word;) {
    std::size_t digits = 0;
    while (digits < word.size() && word[digits] >= '0' && word[digits] <= '9') ++digits;
    if (digits == 0) continue;
    const long long value = std::stoll(word.substr(0, digits));
    const std::string unit = word.substr(digits);
    if (unit == "ms" || unit == "msec") total += std::chrono::milliseconds(value);
    else if (unit == "min" || unit == "m") total += std::chrono::minutes(value);
    else if (unit == "h" || unit == "hr") total += std::chrono::hours(value);
    else total += std::chrono::seconds(value);
  }
  return total;
}

void apply_unit_text(const std::string& text, Unit& parsed) {
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "ExecStart") parsed.exec = split_words(value);
    if (key == "Type") parsed.type = value;
    if (key == "KillMode") parsed.kill_mode = value;
    if (key == "Restart") parsed.restart = value;
    if (key == "RestartSec") parsed.restart_delay = time_span(value);
    if (key == "StartLimitIntervalSec") parsed.start_limit_interval = time_span(value);
    if (key == "StartLimitBurst") parsed.start_limit_burst = static_cast<unsigned>(std::stoul(value));
    if (key == "RuntimeDirectory") {
      for (std::string& word : split_words(value)) parsed.runtime_directories.push_back(std::move(word));
    }
    if (key == "RuntimeDirectoryMode") parsed.runtime_mode = static_cast<fs::perms>(std::stoul(value, nullptr, 8));
    if (key == "RuntimeDirectoryPreserve") parsed.runtime_preserve = value;
    if (key == "WantedBy") parsed.wanted_by = split_words(value);
    if (key == "Environment") {
      for (std::string& word : split_words(value)) parsed.environment.push_back(std::move(word));
    }
  }
}

std::optional<Unit> parsed_unit(const std::vector<Source>& sources) {
  if (sources.empty() || sources.front().path == "/dev/null") return std::nullopt;
  Unit parsed;
  for (const Source& source : sources) apply_unit_text(source.text, parsed);
  if (parsed.exec.empty()) return std::nullopt;
  return parsed;
}

// As loaded; none for a unit without a file, a masked one or one without ExecStart.
std::optional<Unit> read_unit(const std::string& unit) { return parsed_unit(loaded_sources(unit)); }

bool masked(const std::string& unit) {
  const std::vector<Source> sources = loaded_sources(unit);
  return !sources.empty() && sources.front().path == "/dev/null";
}

bool running_state(const std::string& state) {
  return state == "active" || state == "activating" || state == "deactivating";
}

// --- the start limit

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

fs::path starts_file(const std::string& unit) { return state_file(unit).string() + ".starts"; }

// One more start within the limit, counted as systemd's rate limit counts:
// a window opens at the first start after the previous one has passed, and
// holds at most `start_limit_burst` starts.
bool start_permitted(const std::string& unit, const Unit& parsed) {
  if (parsed.start_limit_interval.count() == 0) return true;
  std::int64_t begin = 0;
  unsigned count = 0;
  std::stringstream(slurp(starts_file(unit))) >> begin >> count;
  const std::int64_t now = monotonic_ns();
  const std::int64_t interval = std::chrono::nanoseconds(parsed.start_limit_interval).count();
  if (begin == 0 || now - begin > interval) {
    begin = now;
    count = 0;
  }
  const bool permitted = count < parsed.start_limit_burst;
  if (permitted) ++count;
  write_atomically(starts_file(unit), std::to_string(begin) + " " + std::to_string(count) + "\n");
  return permitted;
}

// --- the runtime folders

void make_runtime_directories(const Unit& unit) {
  for (const std::string& name : unit.runtime_directories) {
    std::error_code error;
    fs::create_directories(runtime_base() / name, error);
    fs::permissions(runtime_base() / name, unit.runtime_mode, error);
  }
}

void remove_runtime_directories(const Unit& unit, bool restarting) {
  if (unit.runtime_preserve == "yes" || (unit.runtime_preserve == "restart" && restarting)) return;
  for (const std::string& name : unit.runtime_directories) {
    std::error_code error;
    fs::remove_all(runtime_base() / name, error);
  }
}

// --- running

// The main process, from the supervisor, in a session of its own.
pid_t start_main(const Unit& unit, const fs::path& notify, const fs::path& log) {
  std::vector<std::string> environment;
  if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
  environment.push_back("NOTIFY_SOCKET=" + notify.string());
  std::ifstream extra(root_folder() / "environment");
  std::string line;
  while (std::getline(extra, line)) {
    if (line.find('=') != std::string::npos) environment.push_back(line);
  }
  environment.insert(environment.end(), unit.environment.begin(), unit.environment.end());
  std::vector<char*> argv;
  std::vector<std::string> args = unit.exec;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  {
    // Where this run's output begins, for journalctl --since.
    std::error_code unknown;
    const auto written = fs::exists(log) ? fs::file_size(log, unknown) : 0;
    std::ofstream(log.string() + ".runs", std::ios::app) << std::time(nullptr) << ' ' << (unknown ? 0 : written) << '\n';
  }
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setsid();
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// Runs the main process until it ends, following its readiness; its wait status.
int run_main(const std::string& unit_name, const Unit& unit, int socket_fd, const fs::path& notify,
             const fs::path& log) {
  const pid_t main_pid = start_main(unit, notify, log);
  if (main_pid < 0) return -1;
  std::string active = unit.type == "notify" ? "activating" : "active";
  set_state(unit_name, active, main_pid, "success");
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(main_pid, &status, WNOHANG);
    if (ended == main_pid) return status;
    pollfd entry{socket_fd, POLLIN, 0};
    if (::poll(&entry, 1, 50) > 0) {
      char message[4096];
      const ssize_t size = ::recv(socket_fd, message, sizeof message - 1, 0);
      if (size > 0) {
        const std::string text(message, static_cast<std::size_t>(size));
        std::string next = active;
        if (text.find("READY=1") != std::string::npos && active == "activating") next = "active";
        if (text.find("STOPPING=1") != std::string::npos) next = "deactivating";
        if (next != active) {
          active = next;
          set_state(unit_name, active, main_pid, "success");
        }
      }
    }
  }
}

// An exit that systemd counts as success: status 0, or one of the signals
// that ask a service to end.
bool clean_end(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0;
  if (!WIFSIGNALED(status)) return false;
  const int signal = WTERMSIG(status);
  return signal == SIGHUP || signal == SIGINT || signal == SIGTERM || signal == SIGPIPE;
}

int supervise(const std::string& unit_name) {
  const fs::path notify = state_file(unit_name).string() + ".notify";
  const fs::path log = root_folder() / "logs" / (unit_name + ".log");
  fs::create_directories(log.parent_path());
  fs::remove(notify);
  const int socket_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, notify.c_str(), sizeof address.sun_path - 1);
  if (socket_fd < 0 || ::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    set_state(unit_name, "failed", 0, "resources");
    return 1;
  }
  const fs::path stop_marker = state_file(unit_name).string() + ".stop";
  for (bool restart = false;; restart = true) {
    // A restart takes the unit as loaded now.
    const auto unit = read_unit(unit_name);
    if (!unit) {
      set_state(unit_name, "failed", 0, "resources");
      break;
    }
    if (restart) {
      if (!start_permitted(unit_name, *unit)) {
        set_state(unit_name, "failed", 0, "start-limit-hit");
        break;
      }
      update_state(unit_name, {{"NRestarts", std::to_string(std::stoi(read_state(unit_name)["NRestarts"]) + 1)}});
    }
    make_runtime_directories(*unit);
    const int status = run_main(unit_name, *unit, socket_fd, notify, log);
    std::error_code error;
    const bool stopped = fs::remove(stop_marker, error);
    const bool clean = status >= 0 && clean_end(status);
    const bool again =
        !stopped && status >= 0 && ((unit->restart == "on-failure" && !clean) || unit->restart == "always");
    remove_runtime_directories(*unit, again);
    if (status < 0) {
      set_state(unit_name, "failed", 0, "resources");
      break;
    }
    const std::string result = WIFSIGNALED(status) ? "signal" : "exit-code";
    if (!again) {
      if (stopped || clean) {
        set_state(unit_name, "inactive", 0, "success");
      } else {
        set_state(unit_name, "failed", 0, result);
      }
      break;
    }
    set_state(unit_name, "activating", 0, clean ? "success" : result);
    std::this_thread::sleep_for(unit->restart_delay);
    if (fs::remove(stop_marker, error)) {
      set_state(unit_name, "inactive", 0, "success");
      break;
    }
  }
  ::close(socket_fd);
  fs::remove(notify);
  return 0;
}

bool wait_for(const std::string& unit, bool (*done)(const std::string&), std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done(read_state(unit)["ActiveState"])) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int start(const std::string& unit, bool block) {
  if (masked(unit)) {
    std::fprintf(stderr, "Failed to start %s: Unit %s is masked.\n", unit.c_str(), unit.c_str());
    return 1;
  }
  const auto parsed = read_unit(unit);
  if (!parsed) {
    std::fprintf(stderr, "Failed to start %s: Unit %s not found.\n", unit.c_str(), unit.c_str());
    return 5;
  }
  if (needs_reload(unit)) {
    std::fprintf(stderr,
                 "Warning: The unit file, source configuration file or drop-ins of %s changed on disk. Run "
                 "'systemctl daemon-reload' to reload units.\n",
                 unit.c_str());
  }
  if (running_state(read_state(unit)["ActiveState"])) return 0;
  // The job fails when it runs: a --no-block start has been queued by then.
  if (!start_permitted(unit, *parsed)) {
    set_state(unit, "failed", 0, "start-limit-hit");
    if (!block) return 0;
    std::fprintf(stderr, "Job for %s failed.\n", unit.c_str());
    return 1;
  }
  set_state(unit, "activating", 0, "success");
  update_state(unit, {{"NRestarts", "0"}});
  const pid_t first = ::fork();
  if (first < 0) return 1;
  if (first == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::_exit(supervise(unit));
  }
  int status = 0;
  ::waitpid(first, &status, 0);
  if (!block) return 0;
  wait_for(unit, [](const std::string& state) { return state != "activating"; }, std::chrono::seconds(90));
  return read_state(unit)["ActiveState"] == "active" ? 0 : 1;
}

int stop(const std::string& unit, bool block) {
  auto state = read_state(unit);
  if (!running_state(state["ActiveState"])) return 0;
  const pid_t main_pid = static_cast<pid_t>(std::atoi(state["MainPID"].c_str()));
  { std::ofstream marker(state_file(unit).string() + ".stop"); }
  const auto parsed = read_unit(unit);
  const bool process_only = parsed && parsed->kill_mode == "process";
  if (main_pid > 0) ::kill(process_only ? main_pid : -main_pid, SIGTERM);
  if (!block) return 0;
  const auto settled = [](const std::string& s) { return !running_state(s); };
  if (!wait_for(unit, settled, std::chrono::seconds(90)) && main_pid > 0) {
    ::kill(process_only ? main_pid : -main_pid, SIGKILL);
    wait_for(unit, settled, std::chrono::seconds(10));
  }
  return 0;
}

// Clears a failed state and the start limit's count.
int reset_failed(const std::string& unit) {
  if (loaded_sources(unit).empty()) {
    std::fprintf(stderr, "Failed to reset failed state of unit %s: Unit %s not loaded.\n", unit.c_str(), unit.c_str());
    return 1;
  }
  std::error_code error;
  fs::remove(starts_file(unit), error);
  if (read_state(unit)["ActiveState"] == "failed") set_state(unit, "inactive", 0, "success");
  return 0;
}

int show(const std::vector<std::string>& properties, const std::string& unit) {
  auto state = read_state(unit);
  state["LoadState"] = masked(unit) ? "masked" : read_unit(unit) ? "loaded" : "not-found";
  state["NeedDaemonReload"] = needs_reload(unit) ? "yes" : "no";
  if (!running_state(state["ActiveState"])) state["MainPID"] = "0";
  std::vector<std::string> names = properties;
  if (names.empty()) names = {"LoadState", "ActiveState", "MainPID", "Result", "NRestarts", "NeedDaemonReload"};
  for (const std::string& name : names) std::printf("%s=%s\n", name.c_str(), state[name].c_str());
  return 0;
}

void split_into(const std::string& list, std::vector<std::string>& out) {
  std::stringstream stream(list);
  std::string item;
  while (std::getline(stream, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
}

// The links that enable a unit, from its files on disk: one in
// <target>.wants for each WantedBy.
std::vector<fs::path> enable_links(const std::string& unit) {
  std::vector<fs::path> links;
  if (const auto parsed = parsed_unit(disk_sources(unit)))
    for (const std::string& target : parsed->wanted_by) links.push_back(link_folder() / (target + ".wants") / unit);
  return links;
}

int enable(const std::string& unit) {
  if (is_mask(unit_file(unit)) || !parsed_unit(disk_sources(unit))) return 1;
  for (const fs::path& link : enable_links(unit)) {
    std::error_code error;
    fs::create_directories(link.parent_path(), error);
    fs::remove(link, error);
    fs::create_symlink(unit_file(unit), link, error);
  }
  return 0;
}

int disable(const std::string& unit) {
  for (const fs::path& folder : unit_folders()) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      if (entry.path().extension() == ".wants") fs::remove(entry.path() / unit, error);
    }
  }
  return 0;
}

int is_enabled(const std::string& unit) {
  std::string answer = "disabled";
  if (is_mask(unit_file(unit))) {
    answer = "masked";
  } else if (!parsed_unit(disk_sources(unit))) {
    std::fprintf(stderr, "Failed to get unit file state for %s: No such file or directory\n", unit.c_str());
    return 1;
  } else {
    for (const fs::path& link : enable_links(unit)) {
      std::error_code error;
      if (fs::is_symlink(link, error)) answer = "enabled";
    }
  }
  std::printf("%s\n", answer.c_str());
  return answer == "enabled" ? 0 : 1;
}

int mask(const std::string& unit, bool on) {
  const fs::path file = link_folder() / unit;
  std::error_code error;
  if (on) {
    fs::create_directories(link_folder(), error);
    fs::remove(file, error);
    fs::create_symlink("/dev/null", file, error);
    return error ? 1 : 0;
  }
  if (is_mask(file)) fs::remove(file, error);
  return 0;
}

// enable, disable, mask and unmask, then the reload systemctl makes after them.
int change_unit_files(const std::string& verb, const std::string& unit) {
  int status = 0;
  if (verb == "enable" || verb == "preset") status = enable(unit);
  if (verb == "disable") status = disable(unit);
  if (verb == "mask") status = mask(unit, true);
  if (verb == "unmask") status = mask(unit, false);
  reload_units();
  return status;
}

}  // namespace

// journalctl of one unit's output, as the header says.
int journal(const std::vector<std::string>& args) {
  std::string unit;
  long long since = 0;
  std::optional<std::size_t> lines;
  for (const std::string& arg : args) {
    if (arg.starts_with("_SYSTEMD_UNIT=")) unit = normalised(arg.substr(14));
    else if (arg.starts_with("--since=@")) since = std::stoll(arg.substr(9));
    else if (arg.starts_with("--lines=")) lines = std::stoul(arg.substr(8));
    else if (arg != "--output=cat" && arg != "--no-pager" && arg != "--quiet") {
      std::fprintf(stderr, "fake journalctl: only _SYSTEMD_UNIT=, --since=@, --lines=\n");
      return 1;
    }
  }
  if (unit.empty()) return 1;
  const fs::path log = root_folder() / "logs" / (unit + ".log");
  std::uintmax_t from = std::numeric_limits<std::uintmax_t>::max();
  std::ifstream runs(log.string() + ".runs");
  long long started = 0;
  std::uintmax_t offset = 0;
  while (runs >> started >> offset) {
    if (started >= since) {
      from = offset;
      break;
    }
  }
  const std::string text = slurp(log);
  std::vector<std::string> kept;
  std::stringstream output(from < text.size() ? text.substr(from) : std::string());
  for (std::string line; std::getline(output, line);) kept.push_back(line);
  const std::size_t first = lines && *lines < kept.size() ? kept.size() - *lines : 0;
  for (std::size_t i = first; i < kept.size(); ++i) std::printf("%s\n", kept[i].c_str());
  return 0;
}

// systemd-run --scope: the command in this process, as the scope's.
int run_scope(const std::vector<std::string>& args) {
  std::size_t at = 0;
  bool scope = false;
  std::string unit = "run-scope";
  for (; at < args.size() && args[at].starts_with("-"); ++at) {
    if (args[at] == "--") {
      ++at;
      break;
    }
    if (args[at] == "--scope") scope = true;
    if (args[at].starts_with("--unit=")) unit = args[at].substr(7);
  }
  if (!scope || at >= args.size()) {
    std::fprintf(stderr, "fake systemd-run: only --scope COMMAND\n");
    return 1;
  }
  write_atomically(root_folder() / "scopes" / (unit + ".scope"), std::to_string(::getpid()) + "\n");
  std::vector<char*> argv;
  std::vector<std::string> command(args.begin() + static_cast<std::ptrdiff_t>(at), args.end());
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  return 127;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (fs::path(argv[0]).filename() == "systemd-run") return run_scope(args);
  if (fs::path(argv[0]).filename() == "journalctl") return journal(args);
  {
    fs::create_directories(root_folder());
    std::ofstream calls(root_folder() / "calls", std::ios::app);
    for (const std::string& arg : args) calls << arg << ' ';
    calls << '\n';
  }
  if (args.size() == 2 && args[0] == "__supervise") return supervise(args[1]);
  std::string verb;
  bool block = true;
  bool options_end = false;
  std::vector<std::string> properties;
  std::vector<std::string> units;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!options_end && arg == "--") {
      options_end = true;
    } else if (!options_end && arg == "--no-block") {
      block = false;
    } else if (!options_end && (arg == "-p" || arg == "--property")) {
      if (i + 1 < args.size()) split_into(args[++i], properties);
    } else if (!options_end && arg.starts_with("--property=")) {
      split_into(arg.substr(11), properties);
    } else if (!options_end && arg.starts_with("-")) {
      // other options change nothing here
    } else if (verb.empty()) {
      verb = arg;
    } else {
      units.push_back(normalised(arg));
    }
  }
  if (verb.empty()) return 1;
  if (verb == "daemon-reload") {
    reload_units();
    return 0;
  }
  const bool several = verb == "start" || verb == "stop" || verb == "restart" || verb == "reset-failed";
  if (units.empty() || (units.size() != 1 && !several)) {
    std::fprintf(stderr, "fake systemctl: one unit expected\n");
    return 1;
  }
  if (several) {
    int status = 0;
    for (const std::string& unit : units) {
      if (verb == "reset-failed") {
        if (reset_failed(unit) != 0) status = 1;
        continue;
      }
      if (verb != "start" && stop(unit, block) != 0) status = 1;
      if (verb != "stop" && start(unit, block) != 0) status = 1;
    }
    return status;
  }
  const std::string& unit = units.front();
  if (verb == "enable" || verb == "preset" || verb == "disable" || verb == "mask" || verb == "unmask")
    return change_unit_files(verb, unit);
  if (verb == "is-enabled") return is_enabled(unit);
  if (verb == "show") return show(properties, unit);
  if (verb == "is-active") {
    const std::string state = read_state(unit)["ActiveState"];
    std::printf("%s\n", state.c_str());
    return state == "active" ? 0 : 3;
  }
  std::fprintf(stderr, "fake systemctl: unknown command %s\n", verb.c_str());
  return 1;
}
