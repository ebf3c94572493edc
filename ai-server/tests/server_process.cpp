/*
 * Starts the server as a child process with standard output and error on two pipes, and gathers
 * what it writes into buffers the tests read from. Waiting for a line or for the exit drains both
 * pipes, so a child that writes a lot to one is not stuck while the test looks at the other. Once
 * the child has been reaped its status is kept, and the destructor kills only a child not yet
 * reaped. Beside this stand helpers for server tests: temporary folders removed at process end and
 * a plain HTTP GET over a socket.
 */
#include "ai-server/tests/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include "test-support/free_port.hpp"
#include "test-support/test_paths.hpp"

extern char** environ;

namespace tavrin::testing {

namespace {

using clock = std::chrono::steady_clock;

// The test's environment, the entries added in place of those of the same
// name. No test reaches the internet: the public catalog's sources are a
// closed port on this machine unless the test names its fakes.
std::vector<std::string> environment_with(const std::vector<std::string>& added) {
  std::vector<std::string> all;
  for (char** entry = environ; *entry != nullptr; ++entry) all.emplace_back(*entry);
  const auto put = [&all](const std::string& entry) {
    // The name keeps its '=', so "HF_TOKEN=" does not also match a longer name such as
    // HF_TOKEN_PATH. An entry must hold a '=': without one the name would be empty and match the
    // whole list.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(all, [&](const std::string& known) { return known.starts_with(name); });
    all.push_back(entry);
  };
  // These go in before the test's own entries, so an entry of the same name from the test replaces
  // them.
  for (const char* offline : {"HF_ENDPOINT=http://127.0.0.1:9", "TAVRIN_ENGINE_RELEASES_URL=http://127.0.0.1:9", "HF_TOKEN="})
    put(offline);
  for (const auto& entry : added) put(entry);
  return all;
}

// Gives the child's pid, or -1 when a pipe or the start fails. The read ends handed out in `out`
// and `err` are the caller's to close.
pid_t spawn(const std::vector<std::string>& args, const ServerLaunch& launch, int& out, int& err) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of other children, where a stray write end would hold
  // back end of file. The copies made on 1 and 2 do not carry the flag, so the server keeps those.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  const std::string binary = launch.binary.empty() ? std::string(TAVRIN_SERVER_BINARY) : launch.binary;
  // A launcher goes first and takes the server's command line as its arguments; without one the
  // server itself is the program.
  std::vector<std::string> all = launch.launcher;
  all.push_back(binary);
  all.insert(all.end(), args.begin(), args.end());
  // The pointers lead into the strings of `all`, which must not grow or change from here until the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = environment_with(launch.environment);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so the first entry must be a path. It returns an error
  // number, and the pid is not to be relied on then.
  if (::posix_spawn(&pid, all.front().c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  // The parent's write ends are closed as well: while one stayed open, reads would not report end
  // of file after the child's exit.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out = out_pipe[0];
  err = err_pipe[0];
  return pid;
}

// Reads what is there without blocking; false at end of file.
bool drain(int fd, std::string& buffer) {
  char chunk[4096];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    // An empty pipe or an interrupted read means more may come; any other error counts as the end.
    // This needs the nonblocking mode set by the constructor, or the read would hang here.
    return errno == EAGAIN || errno == EINTR;
  }
}

}  // namespace

ServerLaunch test_server_launch(std::vector<std::string> environment) {
  return ServerLaunch{TAVRIN_TEST_SERVER_BINARY, std::move(environment)};
}

ServerProcess::ServerProcess(const std::vector<std::string>& args, const ServerLaunch& launch) {
  pid_ = spawn(args, launch, out_, err_);
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
}

// A child already reaped is not signalled, since its pid may belong to another process by now.
// SIGKILL cannot be caught, so the blocking wait comes to an end.
ServerProcess::~ServerProcess() {
  if (!exited_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

std::optional<std::string> ServerProcess::read_line(std::chrono::milliseconds timeout) {
  const auto until = clock::now() + timeout;
  while (true) {
    // The buffer is searched before the time is checked, so a timeout of zero still hands out
    // lines already buffered, as run_server_command uses it.
    if (auto nl = out_buffer_.find('\n'); nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 100)));
    drain(err_, err_buffer_);
    // End of output stops the wait early unless a complete line is still buffered; that one is
    // returned on the next round.
    if (!drain(out_, out_buffer_) && out_buffer_.find('\n') == std::string::npos) return std::nullopt;
  }
}

std::string ServerProcess::stderr_text() {
  drain(err_, err_buffer_);
  return err_buffer_;
}

void ServerProcess::signal(int sig) { ::kill(pid_, sig); }

int ServerProcess::wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  const auto until = clock::now() + timeout;
  while (clock::now() < until) {
    // Draining while waiting matters: a child blocked on a full pipe would not get to its exit.
    drain(out_, out_buffer_);
    drain(err_, err_buffer_);
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // Death by a signal is reported as a shell does, 128 plus its number: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      drain(err_, err_buffer_);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

RunResult run_server_command(const std::vector<std::string>& args, std::chrono::seconds timeout,
                             const ServerLaunch& launch) {
  ServerProcess process(args, launch);
  RunResult result;
  // A run that outlasts the timeout gives -1 here, and the destructor of `process` then kills it.
  result.exit_status = process.wait(timeout);
  std::string line;
  while (auto l = process.read_line(std::chrono::milliseconds(0))) result.out += *l + "\n";
  result.err = process.stderr_text();
  return result;
}

unsigned short free_port() { return test_support::free_port(); }

namespace {

// The folders a test process made, removed when it ends; a forked child that
// exits normally leaves them to the process that made them.
class MadeFolders {
 public:
  ~MadeFolders() {
    if (::getpid() != owner_) return;
    for (const auto& folder : folders_) {
      // The error code overload keeps a folder that cannot be removed from throwing out of the
      // destructor.
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }
  void add(const std::filesystem::path& folder) {
    std::lock_guard lock(mutex_);
    folders_.push_back(folder);
  }

 private:
  pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::vector<std::filesystem::path> folders_;
};

}  // namespace

std::filesystem::path temp_folder(const std::string& name) {
  static std::mt19937_64 random(std::random_device{}());
  // Built on the first call and destroyed at normal process exit, which is when the folders go.
  static MadeFolders made;
  auto path = std::filesystem::temp_directory_path() / ("tavrin-test-" + name + "-" + std::to_string(random()));
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  made.add(path);
  return path;
}

// Nothing is returned only when no connection was made; a later failure gives whatever had
// arrived, perhaps an empty text. The host must be a numeric address, as inet_pton looks up no
// names.
std::optional<std::string> http_get(const std::string& host, unsigned short port, const std::string& target) {
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int ok = -1;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &address.sin6_addr);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (ok != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // An IPv6 address needs brackets to set it apart from the port: "::1" with port 8080 becomes
  // "[::1]:8080".
  const std::string host_header = v6 ? "[" + host + "]" : host;
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: " + host_header + ":" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char chunk[4096];
  // The limit of ten seconds holds for each receive, not for the whole answer; the loop otherwise
  // ends when the server closes, as the request asks.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (true) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace tavrin::testing
