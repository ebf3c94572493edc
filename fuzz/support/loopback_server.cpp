/*
 * Runs one HTTP server inside the process and trades raw bytes with it over loopback TCP, a new
 * connection for each exchange. The first exchange starts the server, whose event loop then runs
 * on its own thread until the process exits. Both sides meet only through the socket and the port
 * kept in the shared running state. A failed setup or connection aborts the process, whereas an
 * answer cut off by the deadline is returned as far as it came.
 */
#include "fuzz/support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "ai-server/front_door/router.hpp"
#include "ai-server/front_door/transport.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::fuzzing {

namespace asio = boost::asio;
using namespace tavrin::server;

namespace {

// The work guard keeps io.run() from returning while no handler is pending; it refers to io, so io
// has to be declared before it.
struct Running {
  std::filesystem::path data_dir;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<HttpServer> server;
  std::uint16_t port = 0;
  std::thread thread;
};

// Never destroyed: the process exit stops the thread and removes the folder.
Running* running = nullptr;

[[noreturn]] void give_up(const char* what) {
  std::fprintf(stderr, "FUZZ_SERVER_UNAVAILABLE %s %s\n", what, std::strerror(errno));
  std::abort();
}

// The thread is joined before the folder is removed, so no handler can still be using files in it.
// The error_code overload keeps a failed removal from throwing during exit.
void stop_at_exit() {
  running->server->abort();
  running->work.reset();
  running->io.stop();
  if (running->thread.joinable()) running->thread.join();
  std::error_code ignored;
  std::filesystem::remove_all(running->data_dir, ignored);
}

}  // namespace

void start_loopback_server() {
  // Later calls return here. The check takes no lock, so the first call must not run alongside
  // another.
  if (running) return;
  running = new Running;
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/tavrin-fuzz-XXXXXX";
  if (!::mkdtemp(pattern)) give_up("mkdtemp");
  running->data_dir = pattern;
  auto paths = prepare_data_directory(running->data_dir);
  if (!paths) give_up(paths.error().code.c_str());
  auto state = load_app_state(std::move(*paths));
  if (!state) give_up(state.error().code.c_str());
  // Port 0 lets the kernel choose a free port, which is read back before the acceptor is moved
  // away. The acceptor already listens here, so a client can connect before the thread accepts.
  asio::ip::tcp::acceptor acceptor(running->io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  running->port = acceptor.local_endpoint().port();
  running->server = std::make_shared<HttpServer>(std::move(acceptor), build_router(std::move(*state)));
  asio::co_spawn(running->io, running->server->serve(), asio::detached);
  running->thread = std::thread([] { running->io.run(); });
  // Registered last, once the server and the thread that the handler uses exist.
  std::atexit(stop_at_exit);
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` until the deadline; libFuzzer's timer signal may cut a
// wait short, so an interrupted wait resumes.
short wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // Recomputed on each pass, so interrupted waits do not extend the deadline. A negative timeout
    // would make poll wait forever, hence the floor of 0 below.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left)));
    if (r > 0) return p.revents;
    // Zero stands for a timeout and for a failed poll alike; callers stop waiting on either.
    if (r == 0 || errno != EINTR) return 0;
  }
}

}  // namespace

std::string exchange(std::string_view bytes, std::chrono::milliseconds timeout) {
  start_loopback_server();
  // One deadline covers connecting, writing and reading together. It is taken after the server has
  // started, so the first call does not spend its timeout on startup.
  const auto deadline = Clock::now() + timeout;
  // Non-blocking throughout: every wait is a poll with the deadline.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) give_up("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(running->port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A non-blocking connect usually finishes later: the socket turns writable on success or
    // failure, and SO_ERROR tells which.
    if (errno != EINPROGRESS && errno != EINTR) give_up("connect");
    int error = 0;
    socklen_t length = sizeof error;
    if (!(wait_for(fd, POLLOUT, deadline) & POLLOUT) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
        error != 0) {
      errno = error;
      give_up("connect");
    }
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Closed with a reset, so that a million connections leave no TIME_WAIT behind.
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);

  std::string answer;
  char buffer[16384];
  bool reading = true;
  // Reads what has come; false once the server has closed or nothing waits.
  auto read_some = [&] {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    // Only a close or a real error clears reading. EAGAIN and EINTR merely end this round, and the
    // caller goes back to polling.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) reading = false;
    return false;
  };
  // Writes and reads in turn, so that neither side blocks on a full buffer;
  // a server that closes early ends the writing.
  std::size_t sent = 0;
  while (sent < bytes.size() && reading) {
    const short ready = wait_for(fd, POLLOUT | POLLIN, deadline);
    if (ready == 0 || (ready & POLLERR)) break;
    // Pending answers are drained before more is sent, even if the socket is also writable. After
    // a hang-up recv finds the end, which clears reading and stops the loop.
    if (ready & (POLLIN | POLLHUP)) {
      while (read_some()) {
      }
      continue;
    }
    // send may take only part of the bytes, so sent advances by what it accepted. MSG_NOSIGNAL
    // turns a closed peer into an error instead of a SIGPIPE that would kill the process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<std::size_t>(n);
    else if (errno != EAGAIN && errno != EINTR) break;
  }
  ::shutdown(fd, SHUT_WR);
  while (reading && wait_for(fd, POLLIN, deadline) != 0) {
    while (read_some()) {
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace tavrin::fuzzing
