/*
 * Runs a tool as a child process, hands it the input, then collects its output and exit status,
 * and gives up once time runs out. Both pipes are non-blocking: each loop reads or writes until
 * the pipe has nothing more to give or take, and then polls for the time left.
 */
#include "ai-platform/firewall/firewall_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "ai-core/json/json.hpp"

namespace tavrin::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.4 ms left gives 1 and 0 means the deadline has really passed. It is never
// negative, which poll would take as no time limit.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

bool set_nonblocking(int fd) { return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0; }

// Writes all of `input` and closes the pipe. A child that stops reading
// cannot hold the caller past the deadline.
bool feed_input(UniqueFd pipe, std::string_view input, Clock::time_point deadline) {
  if (!set_nonblocking(pipe.get())) return false;
  while (!input.empty()) {
    const ssize_t n = ::write(pipe.get(), input.data(), input.size());
    if (n > 0) {
      input.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // Reached when the pipe is full. A poll that times out comes back here through one more write
    // and then finds no time left.
    const int left = remaining_ms(deadline);
    if (left == 0) return false;
    pollfd watch{pipe.get(), POLLOUT, 0};
    if (::poll(&watch, 1, left) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> read_process_output_capped(JobChild& child, Clock::time_point deadline) {
  UniqueFd out = child.take_stdout();
  if (!out || !set_nonblocking(out.get())) return std::nullopt;
  std::string output;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(out.get(), buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
      if (output.size() > firewall_output_limit) return std::nullopt;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::nullopt;
    const int left = remaining_ms(deadline);
    if (left == 0) return std::nullopt;
    pollfd watch{out.get(), POLLIN, 0};
    if (::poll(&watch, 1, left) < 0 && errno != EINTR) return std::nullopt;
  }
  // A child may close its output and go on running, so its exit has to come within what is left of
  // the same deadline.
  const auto status = child.wait_for(std::chrono::milliseconds(remaining_ms(deadline)));
  if (!status || !*status || !(*status)->success()) return std::nullopt;
  if (!json::is_valid_utf8(output)) return std::nullopt;
  return output;
}

std::optional<std::string> run_firewall_tool_blocking(const FirewallRun& run) {
  LaunchOptions options;
  options.program = run.program;
  options.arguments = run.arguments;
  options.pipe_stdin = true;
  options.capture_stdout = true;
  auto child = launch_process(options);
  if (!child) return std::nullopt;
  // Writing the input has its own bound; the deadline proper starts after it.
  UniqueFd input = child->take_stdin();
  if (run.input && !feed_input(std::move(input), *run.input, Clock::now() + run.deadline)) return std::nullopt;
  // Without input this closes the child's standard input, so a tool that reads it sees the end at
  // once.
  input.reset();
  return read_process_output_capped(*child, Clock::now() + run.deadline);
  // The JobChild's release kills whatever still runs of the job.
}

}  // namespace tavrin::platform
