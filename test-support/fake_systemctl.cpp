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
//   <root>/calls                 one line per call: the arguments
//
// Commands: daemon-reload; enable, disable <unit>; start, stop
// [--no-block] <unit>; show [-p A,B | --property=A,B]... <unit>; is-active
// <unit>. Units: ExecStart= (double-quoted words, "\\" "\"" "%%" "$$" as
// ServiceManager writes them, or plain words), Type=notify|simple,
// KillMode=process|mixed|control-group, Restart=on-failure|no,
// Environment=NAME=value. User= is not applied (tests run as root).
//
// `start` writes "activating" and hands the unit to a supervisor in a
// session of its own; the supervisor runs ExecStart under setsid with
// NOTIFY_SOCKET and PATH, marks the unit active at READY=1 (or at once for
// Type=simple), and when the main process ends marks it inactive (exit 0 or
// stopped) or failed, restarting it after 100 ms with Restart=on-failure (at
// most 5 times in a row). `stop` sends SIGTERM to the main process alone
// under KillMode=process, else to its process group, and waits until the
// supervisor has seen it end (SIGKILL after 90 s). Without --no-block,
// `start` waits until the unit is active or has failed. `show` of a unit
// without a file reports LoadState=not-found and ActiveState=inactive.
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

fs::path unit_file(const std::string& unit) { return root_folder() / "units" / unit; }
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

std::optional<Unit> read_unit(const std::string& unit) {
  std::ifstream in(unit_file(unit));
  if (!in) return std::nullopt;
  Unit parsed;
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
    if (key == "Environment") {
      for (std::string& word : split_words(value)) parsed.environment.push_back(std::move(word));
    }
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
  const bool loaded = fs::exists(unit_file(unit));
  state["LoadState"] = loaded ? "loaded" : "not-found";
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
  if (args.empty()) return 1;
  const std::string verb = args[0];
  bool block = true;
  std::vector<std::string> properties;
  std::vector<std::string> units;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--no-block") {
      block = false;
    } else if (arg == "-p" || arg == "--property") {
      if (i + 1 < args.size()) split_into(args[++i], properties);
    } else if (arg.starts_with("--property=")) {
      split_into(arg.substr(11), properties);
    } else if (arg.starts_with("-")) {
      // other options change nothing here
    } else {
      units.push_back(normalised(arg));
    }
  }
  if (verb == "daemon-reload") return 0;
  if (units.size() != 1) {
    std::fprintf(stderr, "fake systemctl: one unit expected\n");
    return 1;
  }
  const std::string& unit = units.front();
  if (verb == "enable") return fs::exists(unit_file(unit)) ? 0 : 1;
  if (verb == "disable") return 0;
  if (verb == "start") return start(unit, block);
  if (verb == "stop") return stop(unit, block);
  if (verb == "show") return show(properties, unit);
  if (verb == "is-active") {
    const std::string state = read_state(unit)["ActiveState"];
    std::printf("%s\n", state.c_str());
    return state == "active" ? 0 : 3;
  }
  std::fprintf(stderr, "fake systemctl: unknown command %s\n", verb.c_str());
  return 1;
}
