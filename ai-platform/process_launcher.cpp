#include "ai-platform/process_launcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "ai-core/unicode.hpp"
#include "ai-platform/cgroup_folder.hpp"
#include "ai-platform/file_text.hpp"
#include "ai-platform/last_error.hpp"
#include "ai-platform/process_activity.hpp"

extern char** environ;

namespace tavrin::platform {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

class LauncherCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tavrin.launcher"; }
  std::string message(int) const override { return "Invalid executable"; }
};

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
  int channel_fd = -1;  // the go-ahead arrives here; a failed start's error leaves here
  pid_t parent = 0;
};

// What the keeper needs, likewise prepared before the fork.
struct KeeperPlan {
  pid_t parent = 0;
  pid_t group = 0;            // the child's, set once the child exists
  int control_fd = -1;        // a byte: the owner let go; end of file: the server died
  int null_fd = -1;
  int cgroup_kill_fd = -1;    // -1 when the job has no cgroup
  int cgroup_events_fd = -1;
  const char* cgroup_path = nullptr;
};

[[noreturn]] void fail_in_child(int channel_fd, int error) {
  [[maybe_unused]] ssize_t ignored = ::write(channel_fd, &error, sizeof error);
  ::_exit(127);
}

bool kept(int fd, const int* keep, int keep_count) {
  for (int i = 0; i < keep_count; ++i)
    if (keep[i] == fd) return true;
  return false;
}

// Every descriptor from 3 up except those in `keep` (ascending) is closed, or
// only marked to close on exec. Nothing is allocated.
bool close_descriptors(const int* keep, int keep_count, bool on_exec) {
  const unsigned flags = on_exec ? CLOSE_RANGE_CLOEXEC : 0U;
  bool ranges_done = true;
  unsigned first = 3;
  for (int i = 0; i <= keep_count; ++i) {
    const bool past_the_last = i == keep_count;
    const unsigned kept_fd = past_the_last ? 0U : static_cast<unsigned>(keep[i]);
    if (!past_the_last && kept_fd < first) continue;
    const unsigned last = past_the_last ? ~0U : kept_fd - 1;
    if (last >= first && ::syscall(SYS_close_range, first, last, flags) != 0) {
      ranges_done = false;
      break;
    }
    first = kept_fd + 1;
  }
  if (ranges_done) return true;
  // Kernels before 5.11: walk the open descriptors.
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
      if (digits && fd >= 3 && fd != dir && !kept(fd, keep, keep_count)) {
        if (on_exec)
          ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        else
          ::close(fd);
      }
      offset += length;
    }
  }
  ::close(dir);
  return true;
}

void reset_signal_dispositions() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &default_action, nullptr);
  }
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  reset_signal_dispositions();
  if (::setpgid(0, 0) != 0) fail_in_child(plan.channel_fd, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(plan.channel_fd, errno);
  // The server may have died before the death signal was armed.
  if (::getppid() != plan.parent) ::_exit(127);
  if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 || ::dup2(plan.stderr_fd, 2) < 0)
    fail_in_child(plan.channel_fd, errno);
  if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0)
    fail_in_child(plan.channel_fd, errno);
  if (!close_descriptors(nullptr, 0, true)) fail_in_child(plan.channel_fd, errno);
  // The program runs only once its keeper watches; without the go-ahead it never starts.
  char go = 0;
  ssize_t n;
  do {
    n = ::read(plan.channel_fd, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  fail_in_child(plan.channel_fd, errno);
}

// The keeper's death signal: it only wakes the keeper, which then checks
// whether the server is really gone.
constexpr int keeper_death_signal = SIGTERM;

bool cgroup_is_empty(int events_fd) {
  char text[256];
  const ssize_t n = ::pread(events_fd, text, sizeof text - 1, 0);
  if (n <= 0) return true;  // the cgroup is gone
  static constexpr char populated[] = "populated 0";
  const std::size_t length = sizeof populated - 1;
  for (ssize_t i = 0; i + static_cast<ssize_t>(length) <= n; ++i) {
    if (std::memcmp(text + i, populated, length) == 0) return true;
  }
  return false;
}

// How long a keeper gives its job's cgroup to empty and go. A process that
// cannot die (held in the kernel) leaves the cgroup behind, not the keeper.
constexpr long keeper_cleanup_ms = 30'000;
// Below this many levels a cgroup's children are left where they are.
constexpr int child_cgroup_depth = 16;

long monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1'000'000L;
}

// The cgroups below the folder open at `fd`, deepest first: a cgroup with a
// child, even an empty one, cannot be removed. What cannot go yet stays.
void remove_child_cgroups(int fd, int depth) {
  if (depth >= child_cgroup_depth || ::lseek(fd, 0, SEEK_SET) != 0) return;
  alignas(8) char buffer[1024];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n <= 0) return;
    for (long offset = 0; offset < n;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      unsigned short length = 0;
      std::memcpy(&length, buffer + offset + 16, sizeof length);
      const unsigned char type = static_cast<unsigned char>(buffer[offset + 18]);
      const char* name = buffer + offset + 19;
      offset += length;
      const bool dots = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
      if (type != DT_DIR || dots) continue;
      const int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      remove_child_cgroups(child, depth + 1);
      ::close(child);
      ::unlinkat(fd, name, AT_REMOVEDIR);
    }
  }
}

// Kills what the job's cgroup holds, waits for it to empty and removes it
// with its child cgroups, all within `keeper_cleanup_ms`.
void remove_job_cgroup(const KeeperPlan& plan) {
  const long deadline = monotonic_ms() + keeper_cleanup_ms;
  [[maybe_unused]] const ssize_t n = ::write(plan.cgroup_kill_fd, "1", 1);
  for (long left = keeper_cleanup_ms; left > 0; left = deadline - monotonic_ms()) {
    if (cgroup_is_empty(plan.cgroup_events_fd)) break;
    pollfd change{plan.cgroup_events_fd, POLLPRI, 0};
    ::poll(&change, 1, static_cast<int>(left < 1000 ? left : 1000));
  }
  const int folder = ::open(plan.cgroup_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  do {
    if (folder >= 0) remove_child_cgroups(folder, 0);
    if (::rmdir(plan.cgroup_path) == 0 || errno != EBUSY) break;
    ::poll(nullptr, 0, 10);
  } while (monotonic_ms() < deadline);
  if (folder >= 0) ::close(folder);
}

// A forked copy of the server in the middle of its threads: only system calls
// from here on, nothing allocated, no lock taken. Every signal arrives blocked.
[[noreturn]] void run_keeper(const KeeperPlan& plan) {
  ::setpgid(0, 0);  // a signal to the server's group leaves the keeper standing
  ::prctl(PR_SET_PDEATHSIG, keeper_death_signal);
  // Past the sanitizers' wrapper, which would take a lock another thread of the server may hold.
  ::syscall(SYS_prctl, PR_SET_NAME, "job-keeper", 0UL, 0UL, 0UL);
  [[maybe_unused]] const int ignored = ::chdir("/");
  ::dup2(plan.null_fd, 0);
  ::dup2(plan.null_fd, 1);
  ::dup2(plan.null_fd, 2);
  // Held descriptors would keep the server's pipes and other keepers' controls open.
  int keep[3];
  int keep_count = 0;
  for (int fd : {plan.control_fd, plan.cgroup_kill_fd, plan.cgroup_events_fd})
    if (fd >= 0) keep[keep_count++] = fd;
  for (int i = 1; i < keep_count; ++i)
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
  close_descriptors(keep, keep_count, false);

  sigset_t death;
  sigemptyset(&death);
  sigaddset(&death, keeper_death_signal);
  const int signal_fd = ::signalfd(-1, &death, SFD_CLOEXEC);
  bool released = false;
  while (::getppid() == plan.parent) {
    pollfd watch[2] = {{plan.control_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (::poll(watch, signal_fd >= 0 ? 2 : 1, -1) < 0) continue;  // EINTR, or ENOMEM for a moment
    if (watch[0].revents != 0) {
      char byte = 0;
      const ssize_t n = ::read(plan.control_fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      released = n == 1;
      break;
    }
    if (watch[1].revents != 0) {
      signalfd_siginfo info;
      [[maybe_unused]] const ssize_t n = ::read(signal_fd, &info, sizeof info);
    }
  }
  // The owner kills the group itself while the child is unreaped; after the
  // release the group's number may already belong to someone else.
  if (!released) ::killpg(plan.group, SIGKILL);
  if (plan.cgroup_kill_fd >= 0) remove_job_cgroup(plan);
  ::_exit(0);
}

pid_t clone_into_cgroup(int cgroup_fd) {
  clone_args args{};
  args.flags = CLONE_INTO_CGROUP;
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<std::uint64_t>(cgroup_fd);
  return static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
}

struct Forked {
  pid_t child = -1;
  pid_t keeper = -1;
  bool in_cgroup = false;
  int error = 0;  // of the fork that failed
};

// A child's death signal follows the thread that forked it, not the process:
// children and keepers are forked by one thread that lives as long as the
// process, so a short-lived caller thread cannot take them with it.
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

  // The child (into the cgroup when `cgroup_fd` is one and takes it), then its
  // keeper. A child whose keeper could not be forked waits for a go-ahead
  // that never comes.
  Forked fork_job(const ChildPlan& child, KeeperPlan& keeper, int cgroup_fd) {
    Request request{&child, &keeper, cgroup_fd};
    std::unique_lock lock(mutex_);
    pending_.push_back(&request);
    wake_.notify_one();
    finished_.wait(lock, [&] { return request.done; });
    return request.result;
  }

 private:
  struct Request {
    const ChildPlan* child;
    KeeperPlan* keeper;
    int cgroup_fd;
    Forked result{};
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
    // No handler of the server may run in the child before its dispositions
    // are reset; the keeper keeps every signal blocked.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    Forked& result = request.result;
    pid_t pid = -1;
    if (request.cgroup_fd >= 0) {
      // Into its cgroup from the first instruction, before it can start anything.
      pid = clone_into_cgroup(request.cgroup_fd);
      result.in_cgroup = pid >= 0;
    }
    if (pid < 0) pid = ::fork();
    if (pid == 0) run_child(*request.child);
    if (pid < 0) {
      result.error = errno;
    } else {
      result.child = pid;
      // Also here, so that the group exists before the parent can signal it.
      ::setpgid(pid, pid);
      KeeperPlan& keeper = *request.keeper;
      keeper.group = pid;
      if (!result.in_cgroup) {
        keeper.cgroup_kill_fd = -1;
        keeper.cgroup_events_fd = -1;
        keeper.cgroup_path = nullptr;
      }
      const pid_t keeper_pid = ::fork();
      if (keeper_pid == 0) run_keeper(keeper);
      if (keeper_pid < 0) result.error = errno;
      result.keeper = keeper_pid;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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

std::error_code open_socket_pair(UniqueFd& one, UniqueFd& other) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return last_error();
  one = UniqueFd(ends[0]);
  other = UniqueFd(ends[1]);
  if (auto error = lift_above_stdio(one)) return error;
  return lift_above_stdio(other);
}

std::error_code open_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return last_error();
  read_end = UniqueFd(ends[0]);
  write_end = UniqueFd(ends[1]);
  if (auto error = lift_above_stdio(read_end)) return error;
  return lift_above_stdio(write_end);
}

// A cgroup of the job's own beneath the server's, with the kill switch and
// the event file the keeper watches.
struct JobCgroup {
  std::string path;
  UniqueFd folder;
  UniqueFd kill;
  UniqueFd events;
};

// Nothing where cgroups cannot be created here (no cgroup2, no right to
// create beneath the server's own, a kernel without cgroup.kill).
std::optional<JobCgroup> make_job_cgroup() {
  static const std::optional<std::string> parent = [] {
    const auto own = own_cgroup_folder();
    return own ? std::optional(own->folder()) : std::nullopt;
  }();
  static std::atomic<unsigned> next{0};
  if (!parent) return std::nullopt;
  JobCgroup cgroup;
  for (;;) {
    cgroup.path = *parent + "/tavrin-job-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
    if (::mkdir(cgroup.path.c_str(), 0755) == 0) break;
    if (errno != EEXIST) return std::nullopt;  // left by an earlier process of the same number
  }
  cgroup.folder = UniqueFd(::open(cgroup.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  cgroup.kill = UniqueFd(::open((cgroup.path + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
  cgroup.events = UniqueFd(::open((cgroup.path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC));
  // The keeper puts the null device on 0, 1 and 2.
  if (!cgroup.folder || !cgroup.kill || !cgroup.events || lift_above_stdio(cgroup.kill) ||
      lift_above_stdio(cgroup.events)) {
    ::rmdir(cgroup.path.c_str());
    return std::nullopt;
  }
  return cgroup;
}

bool reaped_now(pid_t pid) {
  int r;
  do {
    r = ::waitpid(pid, nullptr, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

void wait_until_reaped(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Reaps the child and its keeper; what is still ending (a killed large process
// can take a while to unmap, the keeper waits for the cgroup to empty) is
// reaped by a thread of its own.
void reap(pid_t child, pid_t keeper) {
  const pid_t child_left = child > 0 && !reaped_now(child) ? child : -1;
  const pid_t keeper_left = keeper > 0 && !reaped_now(keeper) ? keeper : -1;
  if (child_left < 0 && keeper_left < 0) return;
  auto wait = [child_left, keeper_left] {
    if (child_left > 0) wait_until_reaped(child_left);
    if (keeper_left > 0) wait_until_reaped(keeper_left);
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

namespace {
// How often an exit is looked for when no descriptor can watch for it.
constexpr std::chrono::milliseconds exit_look_period{10};
}  // namespace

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
      if (!loose && ascii_iequals(key, name)) loose = value;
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

std::vector<std::string> engine_environment(const std::filesystem::path& folder) {
  std::vector<std::string> environment = filtered_environment(launcher_environment_names);
  constexpr std::string_view name = "LD_LIBRARY_PATH=";
  const auto library = std::find_if(environment.begin(), environment.end(),
                                    [name](const std::string& entry) { return entry.starts_with(name); });
  std::string entry = std::string(name) + folder.string();
  if (library == environment.end()) {
    environment.push_back(std::move(entry));
    return environment;
  }
  if (library->size() > name.size()) entry += ":" + library->substr(name.size());
  *library = std::move(entry);
  return environment;
}

JobChild::JobChild(JobChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)),
      cgroup_kill_(std::move(other.cgroup_kill_)),
      keeper_pid_(std::exchange(other.keeper_pid_, -1)),
      keeper_(std::move(other.keeper_)) {}

JobChild& JobChild::operator=(JobChild&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
    cgroup_kill_ = std::move(other.cgroup_kill_);
    keeper_pid_ = std::exchange(other.keeper_pid_, -1);
    keeper_ = std::move(other.keeper_);
  }
  return *this;
}

JobChild::~JobChild() { release(); }

void JobChild::release() {
  if (pid_ <= 0) return;
  kill_job();
  kill();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  // The job is dead: the keeper only has its cgroup left to remove.
  if (keeper_) {
    [[maybe_unused]] const ssize_t ignored = ::send(keeper_.get(), "r", 1, MSG_NOSIGNAL);
    keeper_.reset();
  }
  cgroup_kill_.reset();
  reap(std::exchange(pid_, -1), std::exchange(keeper_pid_, -1));
  pidfd_.reset();
  status_.reset();
}

void JobChild::kill_job() {
  // Safe while the leader is unreaped: the group's number cannot be reused.
  if (pid_ > 0) ::killpg(pid_, SIGKILL);
  if (cgroup_kill_) {
    [[maybe_unused]] const ssize_t ignored = ::write(cgroup_kill_.get(), "1", 1);
  }
}

std::error_code JobChild::kill() {
  if (pid_ <= 0 || status_) return {};
  if (::kill(pid_, SIGKILL) != 0) return last_error();
  return {};
}

JobChild::Hold JobChild::hold() const {
  if (pid_ <= 0 || status_) return Hold::none;
  const auto activity = read_job_activity(pid_);
  if (activity && activity->traced > 0) return Hold::traced;
  if (activity && activity->stopped > 0) return Hold::stopped;
  return Hold::none;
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
  UniqueFd stdin_read, stdin_write;
  if (options.pipe_stdin)
    if (auto e = open_pipe(stdin_read, stdin_write)) return std::unexpected(e);
  UniqueFd stdout_read, stdout_write, stderr_read, stderr_write, channel, child_channel, control, keeper_control;
  if (options.capture_stdout)
    if (auto e = open_pipe(stdout_read, stdout_write)) return std::unexpected(e);
  if (options.capture_stderr)
    if (auto e = open_pipe(stderr_read, stderr_write)) return std::unexpected(e);
  if (auto e = open_socket_pair(channel, child_channel)) return std::unexpected(e);
  if (auto e = open_socket_pair(control, keeper_control)) return std::unexpected(e);
  std::optional<JobCgroup> cgroup = make_job_cgroup();

  ChildPlan plan;
  plan.program = program_text.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.working_directory = working_directory ? working_directory->c_str() : nullptr;
  plan.stdin_fd = options.pipe_stdin ? stdin_read.get() : null_device.get();
  plan.stdout_fd = options.capture_stdout ? stdout_write.get() : null_device.get();
  plan.stderr_fd = options.capture_stderr ? stderr_write.get() : null_device.get();
  plan.channel_fd = child_channel.get();
  plan.parent = ::getpid();

  KeeperPlan keeper;
  keeper.parent = plan.parent;
  keeper.control_fd = keeper_control.get();
  keeper.null_fd = null_device.get();
  if (cgroup) {
    keeper.cgroup_kill_fd = cgroup->kill.get();
    keeper.cgroup_events_fd = cgroup->events.get();
    keeper.cgroup_path = cgroup->path.c_str();
  }

  ForkThread* forker = ForkThread::instance();
  if (forker == nullptr) {
    if (cgroup) ::rmdir(cgroup->path.c_str());
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  const Forked forked = forker->fork_job(plan, keeper, cgroup ? cgroup->folder.get() : -1);

  // Only the child and the keeper keep the ends they use.
  stdin_read.reset();
  stdout_write.reset();
  stderr_write.reset();
  child_channel.reset();
  keeper_control.reset();
  null_device.reset();
  std::optional<UniqueFd> cgroup_kill;
  if (cgroup) {
    if (forked.in_cgroup) cgroup_kill = std::move(cgroup->kill);
    cgroup->events.reset();
    cgroup->folder.reset();
    // Not taken (the child started outside it): nothing else will remove it.
    if (!forked.in_cgroup) ::rmdir(cgroup->path.c_str());
  }
  if (forked.child < 0) return std::unexpected(std::error_code(forked.error, std::system_category()));
  if (forked.keeper < 0) {
    // Without its go-ahead the child ends before it runs the program.
    channel.reset();
    wait_until_reaped(forked.child);
    if (cgroup && forked.in_cgroup) ::rmdir(cgroup->path.c_str());
    return std::unexpected(std::error_code(forked.error, std::system_category()));
  }

  // A child that already failed has closed its end; its error still waits to be read.
  [[maybe_unused]] const ssize_t sent = ::send(channel.get(), "g", 1, MSG_NOSIGNAL);
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(channel.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    // Nothing ran: the keeper only removes the cgroup. Both are reaped before this returns.
    [[maybe_unused]] const ssize_t released = ::send(control.get(), "r", 1, MSG_NOSIGNAL);
    control.reset();
    wait_until_reaped(forked.child);
    wait_until_reaped(forked.keeper);
    return std::unexpected(std::error_code(child_error, std::system_category()));
  }

  JobChild child;
  child.pid_ = forked.child;
  child.keeper_pid_ = forked.keeper;
  child.keeper_ = std::move(control);
  if (cgroup_kill) child.cgroup_kill_ = std::move(*cgroup_kill);
  child.pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid_, 0U)));
  if (!child.pidfd_) {
    const std::error_code pidfd_error = last_error();
    return std::unexpected(pidfd_error);  // the JobChild's release kills and reaps it
  }
  child.stdin_ = std::move(stdin_write);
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
  options.environment = engine_environment(absolute.parent_path());
  options.capture_stdout = capture;
  options.capture_stderr = capture;
  return launch_process(options);
}

bool child_has_ended(pid_t pid) {
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result != 0 && errno == EINTR);
  return result != 0 || info.si_pid != 0;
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
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
      // No descriptor to watch with: the exit is looked for now and then,
      // which needs none, so that a process that runs short of them can
      // still end its children.
      boost::asio::steady_timer pause(executor, exit_look_period);
      auto [waited] = co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (waited) co_return std::unexpected(std::error_code(waited));
      continue;
    }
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

boost::asio::awaitable<std::expected<bool, std::error_code>> terminate_job_process(JobChild& child,
                                                                                 std::chrono::milliseconds limit) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  child.kill_job();
  child.kill();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto exit = async_wait_exit(child);
  auto passed = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto first = co_await (std::move(exit) || std::move(passed));
  if (first.index() == 0) {
    const auto& ended = std::get<0>(first);
    if (!ended) co_return std::unexpected(ended.error());
    co_return true;
  }
  // It may have ended as the limit passed.
  auto status = child.try_wait();
  if (!status) co_return std::unexpected(status.error());
  co_return status->has_value();
}

namespace {

enum class Drain { open, closed, over_cap, failed };

// Reads what the pipe holds now without waiting.
Drain drain(int fd, std::string& output, std::size_t cap) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
      if (output.size() > cap) return Drain::over_cap;
      continue;
    }
    if (n == 0) return Drain::closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Drain::open;
    return Drain::failed;
  }
}

void end_run(JobChild& child) {
  child.kill_job();
  child.kill();
  (void)child.wait_for(std::chrono::seconds(30));
}

}  // namespace

std::expected<CapturedRun, std::error_code> run_captured(const LaunchOptions& options, std::chrono::milliseconds limit,
                                                         std::size_t cap) {
  auto child = launch_process(options);
  if (!child) return std::unexpected(child.error());
  struct Stream {
    int fd = -1;
    std::string text;
    bool open = false;
  };
  std::array<Stream, 2> streams{Stream{child->stdout_pipe().get()}, Stream{child->stderr_pipe().get()}};
  for (auto& stream : streams) {
    stream.open = stream.fd >= 0;
    if (stream.open && ::fcntl(stream.fd, F_SETFL, ::fcntl(stream.fd, F_GETFL) | O_NONBLOCK) != 0) {
      const auto error = last_error();
      end_run(*child);
      return std::unexpected(error);
    }
  }
  CapturedRun run;
  const auto collected = [&] { return streams[0].text + streams[1].text; };
  // false once the run must end: a failed read, or more than the cap.
  const auto read_streams = [&](const pollfd* watch) {
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (!streams[i].open || (watch && watch[i + 1].revents == 0)) continue;
      const Drain state = drain(streams[i].fd, streams[i].text, cap);
      if (state == Drain::over_cap || state == Drain::failed) return false;
      streams[i].open = state == Drain::open;
    }
    return streams[0].text.size() + streams[1].text.size() <= cap;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (bool ended = false; !ended;) {
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (remaining <= 0) {
      end_run(*child);
      run.output = collected();
      return run;
    }
    pollfd watch[3] = {{child->exit_descriptor(), POLLIN, 0},
                       {streams[0].open ? streams[0].fd : -1, POLLIN, 0},
                       {streams[1].open ? streams[1].fd : -1, POLLIN, 0}};
    if (::poll(watch, 3, static_cast<int>(remaining)) < 0) {
      if (errno == EINTR) continue;
      const auto error = last_error();
      end_run(*child);
      return std::unexpected(error);
    }
    if (!read_streams(watch)) {
      end_run(*child);
      run.output = collected();
      return run;
    }
    ended = (watch[0].revents & POLLIN) != 0;
  }
  // What it wrote before it ended is in the pipes; a process it left behind
  // holding them is not waited for.
  const bool whole = read_streams(nullptr);
  run.output = collected();
  if (!whole) return run;
  const auto status = child->try_wait();
  if (!status) return std::unexpected(status.error());
  run.status = *status;
  return run;
}

}  // namespace tavrin::platform
