// A fake `systemctl` with a small unit supervisor behind it, for tests that
// start and stop services without systemd. Install a copy of it as
// `<root>/bin/systemctl` (or set TAVRIN_FAKE_SYSTEMD_ROOT) and put that
// folder first on PATH; everything it keeps lies under the root:
//
//   <root>/units/<unit>          unit files, as ServiceManager writes them
//   <root>/state/<unit>          ActiveState=, MainPID=, Result= of a unit
//   <root>/state/<unit>.notify   the unit's NOTIFY_SOCKET while it runs
//   <root>/logs/<unit>.log       the main process's standard output and error
//   <root>/environment           optional NAME=value lines every unit gets
//   <root>/unit-path             optional folders to look for units in, one a line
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
// Commands: daemon-reload; enable, preset, disable, mask, unmask,
// is-enabled <unit>; start, stop, restart [--no-block] <unit>...; show [-p
// A,B | --property=A,B]... <unit>; is-active <unit>. Options may stand
// anywhere; other options (--system, --quiet, --root=...) change nothing.
// Units: ExecStart= (double-quoted words, "\\" "\"" "%%" "$$" as
// ServiceManager writes them, or plain words; empty resets), Type=notify|simple,
// KillMode=process|mixed|control-group, Restart=on-failure|no,
// Environment=NAME=value, WantedBy=. User= is not applied (tests run as root).
//
// `start` writes "activating" and hands the unit to a supervisor in a
// session of its own; the supervisor runs ExecStart under setsid with
// NOTIFY_SOCKET and PATH, marks the unit active at READY=1 (or at once for
// Type=simple), and when the main process ends marks it inactive (exit 0 or
// stopped) or failed, restarting it after 100 ms with Restart=on-failure (at
// most 5 times in a row). A masked unit does not start. `stop` sends SIGTERM
// to the main process alone under KillMode=process, else to its process
// group, and waits until the supervisor has seen it end (SIGKILL after 90
// s). Without --no-block, `start` waits until the unit is active or has
// failed. `show` of a unit without a file reports LoadState=not-found and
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
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path root_folder() {
  if (const char* root = std::getenv("TAVRIN_FAKE_SYSTEMD_ROOT"); root != nullptr && *root != '\0') return root;
  std::error_code error;
  return fs::read_symlink("/proc/self/exe", error).parent_path().parent_path();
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

// The unit's file: the first one found (a mask included); empty when none.
fs::path unit_file(const std::string& unit) {
  for (const fs::path& folder : unit_folders()) {
    std::error_code error;
    if (fs::is_symlink(folder / unit, error) || fs::exists(folder / unit, error)) return folder / unit;
  }
  return {};
}

bool masked(const std::string& unit) {
  const fs::path file = unit_file(unit);
  std::error_code error;
  return !file.empty() && fs::is_symlink(file, error) && fs::read_symlink(file, error) == "/dev/null";
}
fs::path state_file(const std::string& unit) { return root_folder() / "state" / unit; }

std::string normalised(std::string unit) {
  if (unit.find('.') == std::string::npos) unit += ".service";
  return unit;
}

std::map<std::string, std::string> read_state(const std::string& unit) {
  std::map<std::string, std::string> state{{"ActiveState", "inactive"}, {"MainPID", "0"}, {"Result", "success"}};
  std::ifstream in(state_file(unit));
  std::string line;
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) state[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return state;
}

void write_state(const std::string& unit, const std::string& active, pid_t main_pid, const std::string& result) {
  fs::create_directories(state_file(unit).parent_path());
  const fs::path temporary = state_file(unit).string() + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << "ActiveState=" << active << "\nMainPID=" << main_pid << "\nResult=" << result << "\n";
  }
  fs::rename(temporary, state_file(unit));
}

struct Unit {
  std::vector<std::string> wanted_by;
  std::vector<std::string> exec;
  std::string type = "simple";
  std::string kill_mode = "control-group";
  std::string restart = "no";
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

void apply_unit_text(std::istream& in, Unit& parsed) {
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
    if (key == "WantedBy") parsed.wanted_by = split_words(value);
    if (key == "Environment") {
      for (std::string& word : split_words(value)) parsed.environment.push_back(std::move(word));
    }
  }
}

std::optional<Unit> read_unit(const std::string& unit) {
  const fs::path file = unit_file(unit);
  if (file.empty() || masked(unit)) return std::nullopt;
  std::ifstream in(file);
  if (!in) return std::nullopt;
  Unit parsed;
  apply_unit_text(in, parsed);
  std::map<std::string, fs::path> drop_ins;
  for (const fs::path& folder : unit_folders()) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder / (unit + ".d"), error)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".conf")) drop_ins.emplace(name, entry.path());
    }
  }
  for (const auto& [name, path] : drop_ins) {
    std::ifstream drop_in(path);
    apply_unit_text(drop_in, parsed);
  }
  if (parsed.exec.empty()) return std::nullopt;
  return parsed;
}

bool running_state(const std::string& state) {
  return state == "active" || state == "activating" || state == "deactivating";
}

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

int supervise(const std::string& unit_name) {
  const auto unit = read_unit(unit_name);
  if (!unit) {
    write_state(unit_name, "failed", 0, "resources");
    return 1;
  }
  const fs::path notify = state_file(unit_name).string() + ".notify";
  const fs::path log = root_folder() / "logs" / (unit_name + ".log");
  fs::create_directories(log.parent_path());
  fs::remove(notify);
  const int socket_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, notify.c_str(), sizeof address.sun_path - 1);
  if (socket_fd < 0 || ::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    write_state(unit_name, "failed", 0, "resources");
    return 1;
  }
  const fs::path stop_marker = state_file(unit_name).string() + ".stop";
  for (int restarts = 0;; ++restarts) {
    const pid_t main_pid = start_main(*unit, notify, log);
    if (main_pid < 0) {
      write_state(unit_name, "failed", 0, "resources");
      return 1;
    }
    std::string active = unit->type == "notify" ? "activating" : "active";
    write_state(unit_name, active, main_pid, "success");
    int status = 0;
    for (;;) {
      const pid_t ended = ::waitpid(main_pid, &status, WNOHANG);
      if (ended == main_pid) break;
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
            write_state(unit_name, active, main_pid, "success");
          }
        }
      }
    }
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::error_code error;
    if (fs::remove(stop_marker, error) || clean) {
      write_state(unit_name, "inactive", 0, "success");
      break;
    }
    if (unit->restart != "on-failure" || restarts >= 5) {
      write_state(unit_name, "failed", 0, "exit-code");
      break;
    }
    write_state(unit_name, "activating", 0, "exit-code");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (fs::remove(stop_marker, error)) {
      write_state(unit_name, "inactive", 0, "success");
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
  if (!read_unit(unit)) {
    std::fprintf(stderr, "Failed to start %s: Unit %s not found.\n", unit.c_str(), unit.c_str());
    return 5;
  }
  if (running_state(read_state(unit)["ActiveState"])) return 0;
  write_state(unit, "activating", 0, "success");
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

int show(const std::vector<std::string>& properties, const std::string& unit) {
  auto state = read_state(unit);
  state["LoadState"] = masked(unit) ? "masked" : read_unit(unit) ? "loaded" : "not-found";
  if (!running_state(state["ActiveState"])) state["MainPID"] = "0";
  std::vector<std::string> names = properties;
  if (names.empty()) names = {"LoadState", "ActiveState", "MainPID", "Result"};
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

// The links that enable a unit: one in <target>.wants for each WantedBy.
std::vector<fs::path> enable_links(const std::string& unit) {
  std::vector<fs::path> links;
  if (const auto parsed = read_unit(unit))
    for (const std::string& target : parsed->wanted_by) links.push_back(link_folder() / (target + ".wants") / unit);
  return links;
}

int enable(const std::string& unit) {
  if (masked(unit) || !read_unit(unit)) return 1;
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
  if (masked(unit)) {
    answer = "masked";
  } else if (!read_unit(unit)) {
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
  if (fs::is_symlink(file, error) && fs::read_symlink(file, error) == "/dev/null") fs::remove(file, error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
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
  if (verb == "daemon-reload") return 0;
  if (units.empty() || (units.size() != 1 && verb != "start" && verb != "stop" && verb != "restart")) {
    std::fprintf(stderr, "fake systemctl: one unit expected\n");
    return 1;
  }
  if (verb == "start" || verb == "stop" || verb == "restart") {
    int status = 0;
    for (const std::string& unit : units) {
      if (verb != "start" && stop(unit, block) != 0) status = 1;
      if (verb != "stop" && start(unit, block) != 0) status = 1;
    }
    return status;
  }
  const std::string& unit = units.front();
  if (verb == "enable" || verb == "preset") return enable(unit);
  if (verb == "disable") return disable(unit);
  if (verb == "mask") return mask(unit, true);
  if (verb == "unmask") return mask(unit, false);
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
