#include "ai-platform/process_launcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

extern char** environ;

namespace tavrin::platform {

namespace {

class LauncherCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tavrin.launcher"; }
  std::string message(int) const override { return "Invalid executable"; }
};

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Everything the child needs, prepared before the fork: between fork and exec
// only async-signal-safe calls are made and nothing is allocated.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_directory = nullptr;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int error_fd = -1;
  pid_t parent = 0;
};

[[noreturn]] void fail_in_child(int error_fd, int error) {
  [[maybe_unused]] ssize_t ignored = ::write(error_fd, &error, sizeof error);
  ::_exit(127);
}

// Every descriptor from 3 up is closed by the exec (the error pipe included,
// which is how the parent learns that the exec succeeded).
bool close_inherited_descriptors() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  // Kernels before 5.11: walk the open descriptors without allocating.
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n < 0) {
      ::close(dir);
      return false;
    }
    if (n == 0) break;
    for (long offset = 0; offset < n;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short length = 0;
      std::memcpy(&length, buffer + offset + 16, sizeof length);
      const char* name = buffer + offset + 19;
      int fd = 0;
      bool digits = *name != '\0';
      for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') digits = false;
        fd = fd * 10 + (*p - '0');
      }
      if (digits && fd >= 3 && fd != dir) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      offset += length;
    }
  }
  ::close(dir);
  return true;
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &default_action, nullptr);
  }
  if (::setpgid(0, 0) != 0) fail_in_child(plan.error_fd, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(plan.error_fd, errno);
  // The server may have died before the death signal was armed.
  if (::getppid() != plan.parent) ::_exit(127);
  if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 || ::dup2(plan.stderr_fd, 2) < 0)
    fail_in_child(plan.error_fd, errno);
  if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0) fail_in_child(plan.error_fd, errno);
  if (!close_inherited_descriptors()) fail_in_child(plan.error_fd, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  fail_in_child(plan.error_fd, errno);
}

// A child's death signal follows the thread that forked it, not the process:
// children are forked by one thread that lives as long as the process, so a
// short-lived caller thread cannot take its children with it.
class ForkThread {
 public:
  static ForkThread* instance() {
    static std::mutex guard;
    static ForkThread* current = nullptr;
    static pid_t owner = 0;
    std::lock_guard lock(guard);
    if (current == nullptr || owner != ::getpid()) {
      // Kept for the life of the process (a forked copy of the server starts its own).
      auto* created = new ForkThread;
      try {
        std::thread([created] { created->loop(); }).detach();
      } catch (const std::system_error&) {
        delete created;
        return nullptr;
      }
      current = created;
      owner = ::getpid();
    }
    return current;
  }

  // The new child's pid, or the error of fork.
  std::expected<pid_t, std::error_code> fork_child(const ChildPlan& plan) {
    Request request{&plan};
    std::unique_lock lock(mutex_);
    pending_.push_back(&request);
    wake_.notify_one();
    finished_.wait(lock, [&] { return request.done; });
    if (request.pid < 0) return std::unexpected(std::error_code(request.error, std::system_category()));
    return request.pid;
  }

 private:
  struct Request {
    const ChildPlan* plan;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !pending_.empty(); });
      Request* request = pending_.front();
      pending_.pop_front();
      lock.unlock();
      fork_now(*request);
      lock.lock();
      request->done = true;
      finished_.notify_all();
    }
  }

  static void fork_now(Request& request) {
    // No handler of the server may run in the child before its dispositions are reset.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) run_child(*request.plan);
    request.error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    request.pid = pid;
    // Also here, so that the group exists before the parent can signal it.
    if (pid > 0) ::setpgid(pid, pid);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Request*> pending_;
};

// Descriptors handed to the child sit above 0, 1 and 2, so that moving them
// into place never overwrites one with another.
std::error_code lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return last_error();
  fd = UniqueFd(lifted);
  return {};
}

std::error_code open_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return last_error();
  read_end = UniqueFd(ends[0]);
  write_end = UniqueFd(ends[1]);
  if (auto error = lift_above_stdio(read_end)) return error;
  return lift_above_stdio(write_end);
}

void reap(pid_t pid) {
  int r;
  do {
    r = ::waitpid(pid, nullptr, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != 0) return;
  // Killed but still ending (a large process can take a while to unmap).
  auto wait = [pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  };
  try {
    std::thread(wait).detach();
  } catch (const std::system_error&) {
    wait();
  }
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::error_code invalid_executable_error() {
  static const LauncherCategory category;
  return std::error_code(1, category);
}

std::vector<std::string> filtered_environment(std::span<const std::string_view> names,
                                              std::span<const std::string_view> environment) {
  std::vector<std::string> result;
  for (std::string_view name : names) {
    std::optional<std::string_view> exact;
    std::optional<std::string_view> loose;
    for (std::string_view entry : environment) {
      const auto equals = entry.find('=');
      if (equals == std::string_view::npos) continue;
      const std::string_view key = entry.substr(0, equals);
      const std::string_view value = entry.substr(equals + 1);
      if (key == name) {
        exact = value;
        break;
      }
      if (!loose && equal_ignoring_case(key, name)) loose = value;
    }
    if (const auto value = exact ? exact : loose) result.push_back(std::string(name) + "=" + std::string(*value));
  }
  return result;
}

std::vector<std::string> filtered_environment(std::span<const std::string_view> names) {
  std::vector<std::string_view> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) environment.emplace_back(*entry);
  return filtered_environment(names, environment);
}

JobChild::JobChild(JobChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

JobChild& JobChild::operator=(JobChild&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

JobChild::~JobChild() { release(); }

void JobChild::release() {
  if (pid_ <= 0) return;
  kill_job();
  kill();
  stdout_.reset();
  stderr_.reset();
  reap(std::exchange(pid_, -1));
  pidfd_.reset();
  status_.reset();
}

void JobChild::kill_job() {
  // Safe while the leader is unreaped: the group's number cannot be reused.
  if (pid_ > 0) ::killpg(pid_, SIGKILL);
}

std::error_code JobChild::kill() {
  if (pid_ <= 0 || status_) return {};
  if (::kill(pid_, SIGKILL) != 0) return last_error();
  return {};
}

std::expected<std::optional<ExitStatus>, std::error_code> JobChild::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  siginfo_t info{};
  // WNOWAIT: the child stays unreaped until release.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  if (info.si_pid == 0) return std::nullopt;
  ExitStatus status;
  if (info.si_code == CLD_EXITED)
    status.code = info.si_status;
  else
    status.signal = info.si_status;
  status_ = status;
  return status_;
}

std::expected<std::optional<ExitStatus>, std::error_code> JobChild::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto status = try_wait();
    if (!status || *status) return status;
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (remaining <= 0) return std::nullopt;
    pollfd watch{pidfd_.get(), POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(remaining)) < 0 && errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<JobChild, std::error_code> launch_process(const LaunchOptions& options) {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::absolute(options.program, error);
  if (error) return std::unexpected(error);

  std::vector<std::string> argument_texts;
  argument_texts.reserve(options.arguments.size() + 1);
  argument_texts.push_back(program.string());
  argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environment_texts = options.environment;
  std::vector<char*> argv = pointers_to(argument_texts);
  std::vector<char*> envp = pointers_to(environment_texts);
  const std::string program_text = program.string();
  const std::optional<std::string> working_directory =
      options.working_directory ? std::optional(options.working_directory->string()) : std::nullopt;

  UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device) return std::unexpected(last_error());
  if (auto e = lift_above_stdio(null_device)) return std::unexpected(e);
  UniqueFd stdout_read, stdout_write, stderr_read, stderr_write, error_read, error_write;
  if (options.capture_stdout)
    if (auto e = open_pipe(stdout_read, stdout_write)) return std::unexpected(e);
  if (options.capture_stderr)
    if (auto e = open_pipe(stderr_read, stderr_write)) return std::unexpected(e);
  if (auto e = open_pipe(error_read, error_write)) return std::unexpected(e);

  ChildPlan plan;
  plan.program = program_text.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.working_directory = working_directory ? working_directory->c_str() : nullptr;
  plan.stdin_fd = null_device.get();
  plan.stdout_fd = options.capture_stdout ? stdout_write.get() : null_device.get();
  plan.stderr_fd = options.capture_stderr ? stderr_write.get() : null_device.get();
  plan.error_fd = error_write.get();
  plan.parent = ::getpid();

  ForkThread* forker = ForkThread::instance();
  if (forker == nullptr) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  const auto forked = forker->fork_child(plan);
  if (!forked) return std::unexpected(forked.error());
  const pid_t pid = *forked;

  // Only the child keeps the ends it writes to.
  stdout_write.reset();
  stderr_write.reset();
  error_write.reset();
  null_device.reset();

  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(error_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(std::error_code(child_error, std::system_category()));
  }

  JobChild child;
  child.pid_ = pid;
  child.pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
  if (!child.pidfd_) {
    const std::error_code pidfd_error = last_error();
    return std::unexpected(pidfd_error);  // the JobChild's release kills and reaps it
  }
  child.stdout_ = std::move(stdout_read);
  child.stderr_ = std::move(stderr_read);
  return child;
}

std::expected<JobChild, std::error_code> spawn_in_job(const std::filesystem::path& program,
                                                      const std::vector<std::string>& arguments, bool capture) {
  // An empty path, a bare root or a bare name has no folder to run in.
  if (program.relative_path().empty() || program.parent_path().empty())
    return std::unexpected(invalid_executable_error());
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(program, error);
  if (error) return std::unexpected(error);
  LaunchOptions options;
  options.program = absolute;
  options.arguments = arguments;
  options.working_directory = absolute.parent_path();
  options.environment = filtered_environment(launcher_environment_names);
  options.capture_stdout = capture;
  options.capture_stderr = capture;
  return launch_process(options);
}

boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> async_wait_exit(JobChild& child) {
  // Cancellation ends the wait with its error code instead of an exception.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto status = child.try_wait();
    if (!status) co_return std::unexpected(status.error());
    if (*status) co_return **status;
    const int fd = ::fcntl(child.exit_descriptor(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) co_return std::unexpected(last_error());
    boost::asio::posix::stream_descriptor watch(executor);
    boost::system::error_code assign_error;
    watch.assign(fd, assign_error);
    if (assign_error) {
      ::close(fd);
      co_return std::unexpected(std::error_code(assign_error));
    }
    auto [wait_error] = co_await watch.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
    if (wait_error) co_return std::unexpected(std::error_code(wait_error));
  }
}

boost::asio::awaitable<std::expected<void, std::error_code>> terminate_job_process(JobChild& child) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  child.kill_job();
  child.kill();
  auto exit = co_await async_wait_exit(child);
  if (!exit) co_return std::unexpected(exit.error());
  co_return std::expected<void, std::error_code>{};
}

}  // namespace tavrin::platform
