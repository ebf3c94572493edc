#include "ai-platform/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tavrin::platform {

namespace {

// The write end of the pipe that the handler reports to; the handler may do
// nothing more than write one byte.
std::atomic<int> signal_pipe{-1};

void on_stop_signal(int) {
  const int saved = errno;
  const int fd = signal_pipe.load();
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved;
}

struct Watch {
  std::mutex mutex;
  pid_t owner = 0;  // the process whose reader thread drains the pipe
  int read_end = -1;
  bool signalled = false;
  std::vector<ShutdownToken> tokens;
};

// Never destroyed: the reader thread may still run while the process exits.
Watch& watch() {
  static Watch* const instance = new Watch;
  return *instance;
}

void read_signals(int fd) {
  char buffer[64];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    std::vector<ShutdownToken> tokens;
    {
      std::lock_guard lock(watch().mutex);
      watch().signalled = true;
      tokens.swap(watch().tokens);
    }
    for (ShutdownToken& token : tokens) token.cancel();
  }
  ::close(fd);
}

bool install_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0) return true;
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  return false;
}

bool start_watch_locked(Watch& state) {
  const pid_t self = ::getpid();
  if (state.owner == self) return true;
  // Inherited through fork: the parent's reader does not run here, and the
  // parent must not receive this process's signals through a shared pipe.
  if (const int inherited = signal_pipe.exchange(-1); inherited >= 0) ::close(inherited);
  if (state.read_end >= 0) ::close(state.read_end);
  state.read_end = -1;
  state.signalled = false;
  state.tokens.clear();

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  if (::fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return false;
  }
  try {
    std::thread(read_signals, ends[0]).detach();
  } catch (const std::system_error&) {
    ::close(ends[0]);
    ::close(ends[1]);
    return false;
  }
  signal_pipe.store(ends[1]);
  if (!install_handlers()) {
    signal_pipe.store(-1);
    ::close(ends[1]);  // the reader sees the end of the pipe and stops
    return false;
  }
  state.read_end = ends[0];
  state.owner = self;
  return true;
}

}  // namespace

bool cancel_on_stop_signals(ShutdownToken token) {
  Watch& state = watch();
  {
    std::lock_guard lock(state.mutex);
    if (!start_watch_locked(state)) return false;
    if (!state.signalled) {
      state.tokens.push_back(std::move(token));
      return true;
    }
  }
  token.cancel();
  return true;
}

void ctrl_c_watcher(ShutdownToken token) {
  if (!cancel_on_stop_signals(token)) token.cancel();
}

}  // namespace tavrin::platform
