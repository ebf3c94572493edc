// The listener loop against real loopback sockets: port changes that fail
// and are tried again, the grace of open requests when the port is bound
// anew, deadlines that a stuck request cannot stretch, and the built server
// with a standard output nobody reads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/startup/main_body.hpp"
#include "ai-server/startup/storage.hpp"
#include "ai-server/tests/server_process.hpp"
#include "test-support/test_paths.hpp"

extern char** environ;

namespace {

using namespace tavrin;
using namespace tavrin::server;
using namespace tavrin::testing;
using namespace std::chrono_literals;
namespace asio = boost::asio;

bool listener_eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 30s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool serves(unsigned short port) {
  auto answer = http_get("127.0.0.1", port, "/");
  return answer && answer->starts_with("HTTP/1.1 ");
}

// Everything written to one of this process's descriptors (1 or 2) while it
// lives, still passed on to where it went before.
class OutputTap {
 public:
  explicit OutputTap(int fd) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::dup(fd);
    int ends[2];
    if (saved_ < 0 || ::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    ::dup2(ends[1], fd);
    ::close(ends[1]);
    reader_ = std::thread([this, in = ends[0]] {
      char chunk[512];
      ssize_t n = 0;
      while ((n = ::read(in, chunk, sizeof chunk)) > 0) {
        [[maybe_unused]] auto written = ::write(saved_, chunk, static_cast<std::size_t>(n));
        std::lock_guard lock(mutex_);
        text_.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(in);
    });
  }
  ~OutputTap() {
    std::fflush(nullptr);
    ::dup2(saved_, fd_);  // the last writing end goes: the reader sees the end
    reader_.join();
    ::close(saved_);
  }

  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  std::size_t count(std::string_view line) {
    const std::string all = text();
    std::size_t found = 0;
    for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++found;
    return found;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
};

// Ports no program holds, each unlike the others.
std::vector<unsigned short> free_ports(std::size_t count) {
  std::vector<unsigned short> ports;
  while (ports.size() < count) {
    const unsigned short port = free_port();
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return ports;
}

std::string ready_line(unsigned short port) { return "SERVER_READY port=" + std::to_string(port) + " transport=http\n"; }
// The start of the line that says another program holds the port.
std::string held_port_line(unsigned short port) {
  return "PORT_UNAVAILABLE port=" + std::to_string(port) + ": another program holds this port.";
}

// A socket on 127.0.0.1 that another program holds.
class PortHolder {
 public:
  explicit PortHolder(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { release(); }
  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// A request head announcing a body of four bytes, with the first two.
// The login route reads its body before it answers: the request stays open
// until the last two bytes come.
const std::string trickled_request =
    "POST /api/v1/security/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: 4\r\n\r\n{}";

// The main body on a runtime of two threads, on a fresh data directory.
class LoopRun {
 public:
  LoopRun(unsigned short port, ListenerTimes times) {
    auto paths = prepare_data_directory(temp_folder("listener"));
    if (!paths) std::abort();
    auto loaded = load_app_state(*paths);
    if (!loaded) std::abort();
    state = std::move(*loaded);
    {
      Settings settings = *state.shared->value.settings;
      settings.port = port;
      state.shared->value.settings.replace(std::move(settings));
    }
    // On a strand: the server runs its main body on one thread.
    result = asio::co_spawn(asio::make_strand(runtime), serve_async_main(state, times), asio::use_future);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { runtime.run(); });
  }
  ~LoopRun() {
    state.shutdown.cancel();
    if (result.valid()) result.wait_for(10s);
    runtime.stop();
    for (auto& thread : threads) thread.join();
  }

  void set_port(unsigned short port, bool new_revision) {
    std::lock_guard lock(state.shared->mutex);
    Settings settings = *state.shared->value.settings;
    settings.port = port;
    if (new_revision) ++settings.revision;
    state.shared->value.settings.replace(std::move(settings));
  }
  // Cancels the token; whether the body returned success within `timeout`.
  bool stop(std::chrono::milliseconds timeout) {
    state.shutdown.cancel();
    if (result.wait_for(timeout) != std::future_status::ready) return false;
    return result.get().has_value();
  }

  AppState state;
  asio::io_context runtime{2};
  std::future<std::expected<void, std::string>> result;
  std::vector<std::thread> threads;
};

ListenerTimes quick_times() {
  ListenerTimes times;
  times.settings_period = 50ms;
  times.rebind_grace = 800ms;
  times.shutdown_grace = 400ms;
  times.wait_margin = 200ms;
  return times;
}

TEST(ListenerLoop, FailedPortChangeIsTriedAgainOnceTheSettingsChangeAgain) {
  OutputTap out(1);
  OutputTap err(2);
  const auto ports = free_ports(3);
  const unsigned short a = ports[0], b = ports[1], c = ports[2];
  LoopRun run(a, quick_times());
  ASSERT_TRUE(listener_eventually([&] { return out.count(ready_line(a)) == 1; })) << out.text();

  // A, then B while another program holds it: the server stays on A.
  auto holder = std::make_unique<PortHolder>(b);
  ASSERT_TRUE(holder->held());
  run.set_port(b, false);
  ASSERT_TRUE(listener_eventually([&] { return err.count(held_port_line(b)) == 1; })) << err.text();
  EXPECT_TRUE(serves(a));
  // Back to A, then B once it is free: B is bound, though the revision never moved.
  run.set_port(a, false);
  std::this_thread::sleep_for(300ms);
  holder.reset();
  run.set_port(b, false);
  ASSERT_TRUE(listener_eventually([&] { return out.count(ready_line(b)) == 1; })) << out.text();
  EXPECT_TRUE(serves(b));
  EXPECT_TRUE(listener_eventually([&] { return !serves(a); }));

  // A port that stays wanted is not tried every pass, only when the settings
  // are saved again.
  holder = std::make_unique<PortHolder>(c);
  ASSERT_TRUE(holder->held());
  run.set_port(c, true);
  ASSERT_TRUE(listener_eventually([&] { return err.count(held_port_line(c)) == 1; })) << err.text();
  holder.reset();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(err.count("PORT_UNAVAILABLE"), 2u);
  EXPECT_EQ(out.count(ready_line(c)), 0u);
  run.set_port(c, true);
  ASSERT_TRUE(listener_eventually([&] { return out.count(ready_line(c)) == 1; })) << out.text();
  EXPECT_TRUE(serves(c));

  EXPECT_TRUE(run.stop(5s));
}

TEST(ListenerLoop, RebindingGivesOpenRequestsTheirGraceThenClosesTheOldSockets) {
  const auto ports = free_ports(2);
  const unsigned short a = ports[0], b = ports[1];
  LoopRun run(a, quick_times());
  ASSERT_TRUE(listener_eventually([&] { return serves(a); }));
  RawClient finishing(a), abandoned(a);
  ASSERT_TRUE(finishing.connected() && abandoned.connected());
  ASSERT_TRUE(finishing.send(trickled_request));
  ASSERT_TRUE(abandoned.send(trickled_request));
  std::this_thread::sleep_for(300ms);  // both heads read: two requests in flight

  run.set_port(b, false);
  ASSERT_TRUE(listener_eventually([&] { return serves(b); }));
  // The old socket is being retired now; the request still gets its answer.
  ASSERT_TRUE(finishing.send("  "));
  ASSERT_TRUE(finishing.closed_within(2s));
  EXPECT_TRUE(finishing.received().starts_with("HTTP/1.1 ")) << finishing.received();
  // The one that never finishes is closed once the grace is over.
  ASSERT_TRUE(abandoned.closed_within(3s)) << "still open after the grace";
  EXPECT_EQ(abandoned.received(), "");
  EXPECT_TRUE(listener_eventually([&] { return !serves(a); }));
  EXPECT_TRUE(serves(b));
  EXPECT_TRUE(run.stop(5s));
}

TEST(ListenerLoop, RequestStuckInAHandlerHoldsNeitherRebindingNorShutdownPastTheDeadline) {
  const auto ports = free_ports(3);
  const unsigned short a = ports[0], b = ports[1], c = ports[2];
  LoopRun run(a, quick_times());
  ASSERT_TRUE(listener_eventually([&] { return serves(a); }));
  // Changes wait for the maintenance gate, which the test holds: the request
  // waits inside the router, where closing its socket does not reach it.
  auto gate = asio::co_spawn(run.runtime, run.state.maintenance_gate->write(), asio::use_future).get();
  const std::string change =
      "POST /api/v1/clients HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  RawClient stuck_on_a(a);
  ASSERT_TRUE(stuck_on_a.send(change));
  std::this_thread::sleep_for(300ms);

  run.set_port(b, false);
  ASSERT_TRUE(listener_eventually([&] { return serves(b); }));
  // The loop is past the old sockets' deadline and follows the next change.
  run.set_port(c, false);
  ASSERT_TRUE(listener_eventually([&] { return serves(c); }, 4s)) << "the loop waits for a stuck request";

  RawClient stuck_on_c(c);
  ASSERT_TRUE(stuck_on_c.send(change));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run.stop(4s)) << "shutdown waits for a stuck request";

  // The stuck tasks end after the body has returned; what they touch then
  // must still be there.
  gate.release();
  EXPECT_TRUE(stuck_on_a.closed_within(2s));
  EXPECT_TRUE(stuck_on_c.closed_within(2s));
  std::this_thread::sleep_for(100ms);
}

TEST(ListenerLoop, ListenBacklogIsTheSystemsMaximum) {
  std::string maximum;
  std::ifstream("/proc/sys/net/core/somaxconn") >> maximum;
  ASSERT_FALSE(maximum.empty());
  const unsigned short port = free_port();
  LoopRun run(port, quick_times());
  ASSERT_TRUE(listener_eventually([&] { return serves(port); }));
  FILE* listing = ::popen(("ss -Hltn 'sport = :" + std::to_string(port) + "' 2>/dev/null").c_str(), "r");
  ASSERT_NE(listing, nullptr);
  std::string text;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, listing)) text += chunk;
  if (::pclose(listing) != 0 && text.empty()) GTEST_SKIP() << "the ss command is not available";
  std::istringstream lines(text);
  std::size_t sockets = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string state, queued, backlog;
    fields >> state >> queued >> backlog;
    EXPECT_EQ(backlog, maximum) << line;
    ++sockets;
  }
  EXPECT_EQ(sockets, 2u) << text;  // 127.0.0.1 and ::1
}

// A standard output whose reader has gone: the readiness line fails to be
// written, and the server goes on serving.
TEST(BuiltServer, ClosedStandardOutputDoesNotStopIt) {
  const unsigned short port = free_port();
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{TAVRIN_SERVER_BINARY, "--data-dir", temp_folder("closed-stdout").string(), "--port",
                                std::to_string(port)};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, TAVRIN_SERVER_BINARY, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);

  int status = 0;
  bool ended = false;
  auto has_ended = [&] { return ended || (ended = ::waitpid(pid, &status, WNOHANG) == pid); };
  ASSERT_TRUE(listener_eventually([&] { return serves(port) || has_ended(); }, 60s));
  ASSERT_FALSE(has_ended()) << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                                    : "exited with " + std::to_string(WEXITSTATUS(status)));
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(listener_eventually(has_ended, 10s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A start on a port another program holds ends with one line that begins
// with the code, for scripts, and says which port and how to choose another.
TEST(BuiltServer, StartOnAHeldPortNamesThePort) {
  const unsigned short port = free_port();
  PortHolder holder(port);
  ASSERT_TRUE(holder.held());
  const RunResult run =
      run_server_command({"--data-dir", temp_folder("held-port").string(), "--port", std::to_string(port)});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(run.err.starts_with(held_port_line(port))) << run.err;
  EXPECT_NE(run.err.find("--port <port>"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
}

}  // namespace
