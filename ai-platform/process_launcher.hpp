#pragma once
// The one way the server starts an external program: its own folder as
// working directory, an allow-listed environment, standard input from the null
// device, output piped or discarded, and a process group of its own (the
// "job") that is killed whole when its owner lets go and that dies with the
// server. Where the system lets the server create cgroups beneath its own, the
// job is also a cgroup of its own, which holds even the descendants that leave
// the group. A keeper process beside each child ends the job when the server
// dies, however it dies. No descriptor of the server reaches the child.
#include <boost/asio/awaitable.hpp>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "ai-platform/unique_fd.hpp"

namespace tavrin::platform {

struct ExitStatus {
  int code = 0;    // the exit code, when the process exited by itself
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool success() const { return signal == 0 && code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The error of a program path without a parent folder ("Invalid executable").
std::error_code invalid_executable_error();

// What the engine may see of the server's environment, in this order.
inline constexpr std::array<std::string_view, 6> launcher_environment_names{
    "PATH", "TEMP", "TMP", "LD_LIBRARY_PATH", "CUDA_VISIBLE_DEVICES", "GGML_VK_VISIBLE_DEVICES"};

// "NAME=value" for each allowed name that `environment` sets, under the name
// as the list spells it. A name matches exactly first, else without regard to
// case (the first such entry). Unset names are left out; empty values stay.
std::vector<std::string> filtered_environment(std::span<const std::string_view> names,
                                              std::span<const std::string_view> environment);
// The same over the server's own environment.
std::vector<std::string> filtered_environment(std::span<const std::string_view> names);
// An engine's environment: the allow-listed one, with the engine's own folder
// first on LD_LIBRARY_PATH, since a release build's libraries lie beside its
// executable and the loader does not look there by itself.
std::vector<std::string> engine_environment(const std::filesystem::path& folder);

struct LaunchOptions {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::optional<std::filesystem::path> working_directory;  // absent: the server's
  std::vector<std::string> environment;                   // the child's whole environment
  bool pipe_stdin = false;                                 // else the null device
  bool capture_stdout = false;                             // else the null device
  bool capture_stderr = false;
};

// A started child, its process group, its cgroup where it has one, and its
// keeper. One owner at a time; moved, never copied. The child stays unreaped
// until release, so its process id (and the group id, which is the same
// number) cannot be reused while this is held.
class JobChild {
 public:
  JobChild() = default;
  JobChild(JobChild&& other) noexcept;
  JobChild& operator=(JobChild&& other) noexcept;
  JobChild(const JobChild&) = delete;
  JobChild& operator=(const JobChild&) = delete;
  // Kills the whole job, then the child if it has not exited (it may have
  // left the group), closes the pipes and reaps it. The keeper then removes
  // the job's cgroup once it is empty, and exits.
  ~JobChild();

  pid_t pid() const { return pid_; }
  bool has_stdin() const { return stdin_.valid(); }
  bool has_stdout() const { return stdout_.valid(); }
  bool has_stderr() const { return stderr_.valid(); }
  const UniqueFd& stdout_pipe() const { return stdout_; }
  const UniqueFd& stderr_pipe() const { return stderr_; }
  // Hands a reader to its task; the pipe then lives as long as that task keeps it.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Readable once the child has ended (for poll or a reactor).
  int exit_descriptor() const { return pidfd_.get(); }
  // The recorded exit, if any.
  const std::optional<ExitStatus>& exit_status() const { return status_; }
  // Non-blocking exit check; records the status. Nothing while it runs.
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
  // Blocks until the child has ended or `limit` has passed (nothing then).
  std::expected<std::optional<ExitStatus>, std::error_code> wait_for(std::chrono::milliseconds limit);
  // How the child is held, a process of it or of its descendants: held by a
  // tracer (a debugger looking at it), stopped by a signal (SIGSTOP: it runs
  // no code until continued), or not.
  enum class Hold { none, stopped, traced };
  Hold hold() const;

  // SIGKILL to every process of the group, and of the cgroup where there is one.
  void kill_job();
  // SIGKILL to the child unless its exit was already recorded.
  std::error_code kill();

 private:
  friend std::expected<JobChild, std::error_code> launch_process(const LaunchOptions& options);
  void release();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
  UniqueFd cgroup_kill_;  // the job cgroup's kill switch, when there is one
  pid_t keeper_pid_ = -1;
  UniqueFd keeper_;       // a word, then closed: the owner let go; closed without one: the server died
};

// Starts a program as the leader of a new process group, in a cgroup of its
// own where one can be created, with its keeper already watching. Returns once
// it runs (its exec succeeded) or with the error of the start; nothing is left
// behind on failure.
std::expected<JobChild, std::error_code> launch_process(const LaunchOptions& options);

// A short program run to its end: what it wrote on its captured streams, read
// as it ran so that a full pipe never stalls it, and how it ended.
struct CapturedRun {
  std::optional<ExitStatus> status;  // none: the limit passed, or it wrote more than the cap; it was ended
  std::string output;                // standard output, then standard error as far as it was captured
};

// Launches `options` (its capture flags say which streams are read) and waits
// at most `limit`; a program that outlives the limit or writes more than `cap`
// bytes is killed with its job.
std::expected<CapturedRun, std::error_code> run_captured(const LaunchOptions& options, std::chrono::milliseconds limit,
                                                         std::size_t cap);

// The launcher of engine processes: the program's folder as working
// directory, the allow-listed environment, output piped when `capture`.
std::expected<JobChild, std::error_code> spawn_in_job(const std::filesystem::path& program,
                                                      const std::vector<std::string>& arguments, bool capture);

// Whether the child `pid` of this process has ended, or is no longer one of
// its children; it is not reaped (its owner reaps it).
bool child_has_ended(pid_t pid);

// Waits, without blocking a thread, until the child has ended.
boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> async_wait_exit(JobChild& child);

// Kills the group and the child, then waits for the child's exit (never for
// its pipes), at most `limit`: true once it has ended, false when the limit
// passed first. A process held in the kernel (a thread in a driver's call, a
// read of a file system that does not answer) ends only when that call
// returns; its owner keeps it, killed, and may wait on. The job itself closes
// when the JobChild is released.
boost::asio::awaitable<std::expected<bool, std::error_code>> terminate_job_process(JobChild& child,
                                                                                 std::chrono::milliseconds limit);

}  // namespace tavrin::platform
