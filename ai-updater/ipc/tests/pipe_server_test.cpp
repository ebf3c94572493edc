#include "ai-updater/ipc/pipe_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "ai-platform/unique_fd.hpp"
#include "ai-updater/helper/pipe_commands.hpp"
#include "ai-updater/ipc/updater_client.hpp"
#include "ai-updater/platform/journal.hpp"
#include "ai-updater/platform/tests/updater_test_support.hpp"

using namespace tavrin;
using namespace tavrin::updater;
using namespace tavrin::updater::testing;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string frame(std::string_view body, std::optional<std::uint32_t> announced = std::nullopt) {
  const std::uint32_t n = announced.value_or(static_cast<std::uint32_t>(body.size()));
  std::string bytes{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  return bytes + std::string(body);
}

int connect_to(const fs::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one reply frame whole; "short reply" when the connection ends first.
std::string read_reply_frame(int fd) {
  std::string bytes;
  char buffer[4096];
  const auto length = [&] {
    return std::size_t{static_cast<unsigned char>(bytes[2])} << 8 | static_cast<unsigned char>(bytes[3]);
  };
  while (bytes.size() < 4 || bytes.size() < 4 + length()) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return "short reply";
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes.substr(4);
}

// A child that connects `count` times (at most 512) to the socket and holds
// the connections, silent, until killed; with `limit`, under that descriptor
// limit of its own. Returns once it is connected; with `answered`, once each
// connection has the server's reply to read or 10 s have passed, and
// `*answered` is how many have. The child makes system calls only (another
// thread of the test may hold the allocator's lock), and keeps none of the
// test's descriptors: a copy of one the server waits on (a launched
// program's status pipe) would keep it waiting.
pid_t silent_peers(const fs::path& socket_path, int count, std::optional<rlimit> limit = std::nullopt,
                   int* answered = nullptr) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const bool await_replies = answered != nullptr;
  const pid_t child = ::fork();
  if (child == 0) {
    const auto signal = static_cast<unsigned>(ready[1]);
    if (signal > 3) ::close_range(3, signal - 1, 0);
    ::close_range(signal + 1, ~0U, 0);
    if (limit) ::setrlimit(RLIMIT_NOFILE, &*limit);
    std::array<pollfd, 512> peers{};
    nfds_t connected = 0;
    for (int i = 0; i < count && connected < peers.size(); ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        peers[connected++] = {fd, POLLIN, 0};
    }
    int replied = 0;
    for (int round = 0; await_replies && round < 100; ++round) {
      replied = ::poll(peers.data(), connected, 0);
      if (replied == static_cast<int>(connected)) break;
      ::usleep(100'000);
    }
    (void)::write(ready[1], &replied, sizeof replied);
    ::pause();
    ::_exit(0);
  }
  int replied = 0;
  const bool connected = child > 0 && ::read(ready[0], &replied, sizeof replied) == sizeof replied;
  ::close(ready[0]);
  ::close(ready[1]);
  if (answered != nullptr) *answered = replied;
  return connected ? child : -1;
}

void end_child(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A socket server of the updater on a thread of its own. Without an identity
// check of its own it lets every peer in, unless `refusing` is set.
class PipeServerTest : public ::testing::Test {
 protected:
  explicit PipeServerTest(IdentityCheck identity = {}, fs::path server = "/nowhere/tavrin-ai-server") {
    socket_path = storage.base() / "updater.sock";
    auto acceptor = create_updater_socket(runtime.get_executor(), socket_path, 0);
    if (!acceptor) throw std::runtime_error(acceptor.error());
    if (!identity) {
      identity = [this](pid_t, const Config&) -> CodeResult<void> {
        if (refusing.load()) return code("UPDATER_SERVICE_REQUIRED");
        return {};
      };
    }
    Config config{server.string(), storage.program_data().string(), 0, 0};
    asio::co_spawn(runtime, serve_updater_pipe(std::move(*acceptor), config, stop, dispatch_command, identity),
                   [this](std::exception_ptr, CodeResult<void> result) { ended.set_value(result); });
    thread = std::thread([this] { runtime.run(); });
  }
  ~PipeServerTest() override {
    stop.cancel();
    thread.join();
  }

  // Sends the bytes, then reads until the server closes.
  std::string exchange(const std::string& bytes) const {
    const int fd = connect_to(socket_path);
    if (fd < 0) return "connect failed";
    send_all(fd, bytes);
    std::string reply;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
  }
  // The reply's body, after its length was checked.
  std::string body_of(const std::string& reply) const {
    if (reply.size() < 4) return "short reply";
    const std::uint32_t n = (static_cast<unsigned char>(reply[0]) << 24) | (static_cast<unsigned char>(reply[1]) << 16) |
                            (static_cast<unsigned char>(reply[2]) << 8) | static_cast<unsigned char>(reply[3]);
    if (n != reply.size() - 4) return "length mismatch";
    return reply.substr(4);
  }
  std::string ask(std::string_view body) const { return body_of(exchange(frame(body))); }

  static std::string error_reply(const std::string& code) {
    return R"({"protocol":2,"transaction":null,"error":")" + code + R"("})";
  }

  StorageFixture storage;
  fs::path socket_path;
  std::atomic<bool> refusing{false};
  asio::io_context runtime;
  platform::ShutdownToken stop;
  std::promise<CodeResult<void>> ended;
  std::thread thread;
};

constexpr std::string_view empty_reply = R"({"protocol":2,"transaction":null,"error":null})";

TEST_F(PipeServerTest, FramesAndDecoding) {
  const std::string status = R"({"protocol":2,"request":{"command":"status"}})";
  EXPECT_EQ(ask(status), empty_reply);
  EXPECT_EQ(ask(R"({"protocol":2,"request":["status"]})"), empty_reply);
  EXPECT_EQ(ask(R"([2,{"command":"status"}])"), empty_reply);
  EXPECT_EQ(ask(status + "\n \t"), empty_reply);
  EXPECT_EQ(ask(status + std::string(32768 - status.size(), ' ')), empty_reply) << "32,768 bytes are read";

  EXPECT_EQ(body_of(exchange(frame(""))), error_reply("UPDATER_MESSAGE_TOO_LARGE"));
  EXPECT_EQ(body_of(exchange(frame("", 32769))), error_reply("UPDATER_MESSAGE_TOO_LARGE"))
      << "answered without the body";
  for (const std::string& bad : {status + status, status + "x", std::string(R"({"protocol":3,"request":{"command":"status"}})"),
                                 std::string(R"({"protocol":2,"request":{"command":"Status"}})"),
                                 std::string(R"({"protocol":2,"request":{"command":"stage","version":"1.3.0","channel":"stable","health_timeout_seconds":60.0}})"),
                                 R"({"protocol":2,"request":{"command":"status","deep":)" + std::string(126, '[') +
                                     std::string(126, ']') + "}}",
                                 std::string(R"({"protocol":2,"request":{"command":"reconcile_network","x":1}})")}) {
    EXPECT_EQ(ask(bad), error_reply("UPDATER_PROTOCOL_INVALID")) << bad.substr(0, 80);
  }
  // 127 levels in all still decode.
  EXPECT_EQ(ask(R"({"protocol":2,"request":{"command":"status","deep":)" + std::string(125, '[') +
                std::string(125, ']') + "}}"),
            empty_reply);
}

TEST_F(PipeServerTest, ReplyLengthIsBigEndian) {
  // A reply with a transaction is longer than 300 bytes: the frame writer
  // itself is given a 300-byte reply.
  Reply reply;
  reply.error = std::string(300 - std::string(R"({"protocol":2,"transaction":null,"error":""})").size(), 'E');
  ASSERT_EQ(write_updater_reply(reply)->size(), 300u);
  asio::io_context local;
  PipeSocket writer(local);
  PipeSocket reader(local);
  asio::local::connect_pair(writer, reader);
  asio::co_spawn(local, write_reply_frame(writer, reply), [](std::exception_ptr, CodeResult<void>) {});
  local.run();
  std::string bytes(304, '\0');
  ASSERT_EQ(::read(reader.native_handle(), bytes.data(), bytes.size()), 304);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x00\x01\x2C", 4));
  EXPECT_EQ(bytes.substr(4), *write_updater_reply(reply));

  // And the journal's transaction travels whole.
  ASSERT_TRUE(write_journal(journal_record("ready")));
  Reply status;
  status.transaction = journal_record("ready");
  EXPECT_EQ(ask(R"({"protocol":2,"request":{"command":"status"}})"), *write_updater_reply(status));
}

TEST_F(PipeServerTest, ASilentClientHoldsNobodyAndIsDroppedAtItsLimit) {
  const auto start = std::chrono::steady_clock::now();
  const int silent = connect_to(socket_path);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(ask(R"({"protocol":2,"request":{"command":"status"}})"), empty_reply);
  pollfd still_open{silent, POLLIN, 0};
  EXPECT_EQ(::poll(&still_open, 1, 0), 0) << "answered beside the silent client, which is still connected";
  char byte = 0;
  EXPECT_EQ(::read(silent, &byte, 1), 0) << "closed without a reply";
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  ::close(silent);
  stop.cancel();
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(result.get()) << "a stop ends the server normally";
}

TEST_F(PipeServerTest, ARefusalReachesAPeerThatGoesOnWriting) {
  const std::string status = frame(R"({"protocol":2,"request":{"command":"status"}})");
  struct Case {
    const char* name;
    bool stranger;
    std::string first;  // sent before the reply is read
    std::string rest;   // sent after it
    std::string reply;
  };
  const Case cases[] = {
      {"oversized frame", false, frame("", 32769), std::string(32769, 'x'), error_reply("UPDATER_MESSAGE_TOO_LARGE")},
      {"empty frame", false, frame(""), status, error_reply("UPDATER_MESSAGE_TOO_LARGE")},
      {"second frame", false, status, status, std::string(empty_reply)},
      {"stranger", true, "", status, error_reply("UPDATER_SERVICE_REQUIRED")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refusing = c.stranger;
    const int fd = connect_to(socket_path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.first));
    EXPECT_EQ(read_reply_frame(fd), c.reply);
    EXPECT_TRUE(send_all(fd, c.rest)) << "what the peer still sends is taken, not reset";
    char byte = 0;
    EXPECT_EQ(::read(fd, &byte, 1), 0) << "the reply's end";
    ::close(fd);
  }
}

TEST_F(PipeServerTest, TheServersClientReadsARefusalGivenBeforeItWrote) {
  refusing = true;
  UpdaterEndpoint endpoint;
  endpoint.socket_path = socket_path;
  // The client checks the updater's identity before it writes: by then the
  // refusal has been sent.
  endpoint.service_pid = []() -> asio::awaitable<CodeResult<pid_t>> {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
    co_return ::getpid();
  };
  asio::io_context client;
  auto call = asio::co_spawn(client, call_updater_with_timeout(endpoint, Command{Status{}}), asio::use_future);
  client.run();
  const UpdaterResult result = call.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "UPDATER_SERVICE_REQUIRED");
}

TEST_F(PipeServerTest, ALackOfDescriptorsPausesTheServerWithoutEndingIt) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int open_now = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open_now;
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(open_now + 4);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The peers live in a child, whose descriptors are its own.
  const pid_t peers = silent_peers(socket_path, 16, saved);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_GT(peers, 0);
  auto result = ended.get_future();
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the server still runs";
  end_child(peers);
  EXPECT_EQ(ask(R"({"protocol":2,"request":{"command":"status"}})"), empty_reply);
}

class RefusingPipeServerTest : public PipeServerTest {
 protected:
  RefusingPipeServerTest() : PipeServerTest(server_identity_check()) {}
};

TEST_F(RefusingPipeServerTest, AClientNotTheServerIsAnsweredUnread) {
  // No server unit runs: whoever connects is refused before a byte is read.
  EXPECT_EQ(body_of(exchange("")), error_reply("UPDATER_SERVICE_REQUIRED"));
  EXPECT_EQ(body_of(exchange(frame(R"({"protocol":2,"request":{"command":"status"}})"))),
            error_reply("UPDATER_SERVICE_REQUIRED"));
}

// A systemctl on PATH that names this test process the server unit's main
// process, and counts its runs.
class FakeServerUnit {
 public:
  explicit FakeServerUnit(const fs::path& folder) : runs_(folder / "runs") {
    fs::create_directories(folder / "bin");
    const fs::path script = folder / "bin" / "systemctl";
    std::ofstream(script) << "#!/bin/sh\necho run >> '" << runs_.string() << "'\nprintf 'MainPID=" << ::getpid()
                          << "\\nActiveState=active\\n'\n";
    fs::permissions(script, fs::perms::owner_all);
    if (const char* old = std::getenv("PATH")) previous_ = old;
    ::setenv("PATH", (folder / "bin").c_str(), 1);
  }
  ~FakeServerUnit() { ::setenv("PATH", previous_.c_str(), 1); }
  std::size_t runs() const {
    std::ifstream in(runs_);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);) ++count;
    return count;
  }

 private:
  fs::path runs_;
  std::string previous_;
};

// The real identity check, with this test program as the configured server
// executable and this process as the unit's main process.
class IdentifiedPipeServerTest : public PipeServerTest {
 protected:
  IdentifiedPipeServerTest()
      : PipeServerTest(server_identity_check(), fs::read_symlink("/proc/self/exe")), unit(storage.base()) {
    platform::raise_descriptor_limit();
  }
  FakeServerUnit unit;
};

// 500 idle peers from the socket's group, all of them taken in by the
// server: its status is answered while every one of them is still connected.
TEST_F(IdentifiedPipeServerTest, IdleConnectionsLeaveTheServersStatusAnswered) {
  constexpr int idle_per_process = 250;
  // Half of them pass the identity check and send nothing...
  std::vector<int> own;
  for (int i = 0; i < idle_per_process; ++i) own.push_back(connect_to(socket_path));
  ASSERT_EQ(std::count(own.begin(), own.end(), -1), 0);
  // ...half come from another process of the same program and are refused.
  // Peers are taken in the order they came, so once the last refusal is
  // there the server holds all 500.
  int refused = 0;
  const pid_t stranger = silent_peers(socket_path, idle_per_process, std::nullopt, &refused);
  ASSERT_GT(stranger, 0);
  EXPECT_EQ(refused, idle_per_process) << "the refusals came behind the silent peers";

  const auto start = std::chrono::steady_clock::now();
  const int server = connect_to(socket_path);
  ASSERT_GE(server, 0);
  // A server that serves one peer at a time would answer after thousands of
  // seconds: the wait ends long before, so that it fails instead of hanging.
  const timeval wait{5, 0};
  ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
  ASSERT_TRUE(send_all(server, frame(R"({"protocol":2,"request":{"command":"status"}})")));
  EXPECT_EQ(read_reply_frame(server), empty_reply);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  ::close(server);
  std::vector<pollfd> idle;
  for (const int fd : own) idle.push_back({fd, POLLIN, 0});
  EXPECT_EQ(::poll(idle.data(), idle.size(), 0), 0) << "every idle peer is still connected, unanswered";
  EXPECT_EQ(unit.runs(), 1u) << "the unit's main process is looked up once, not per peer";

  end_child(stranger);
  for (const int fd : own) ::close(fd);
}

TEST(UpdaterSocket, RefusesALiveListenerAndOtherFilesReplacesAStaleSocket) {
  StorageFixture storage;
  asio::io_context runtime;
  const fs::path path = storage.base() / "updater.sock";
  {
    auto first = create_updater_socket(runtime.get_executor(), path, 0);
    ASSERT_TRUE(first);
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    EXPECT_EQ(create_updater_socket(runtime.get_executor(), path, 0).error(), "UPDATER_IPC_FAILED");
  }
  ASSERT_TRUE(fs::exists(path)) << "a stale socket stays behind";
  EXPECT_TRUE(create_updater_socket(runtime.get_executor(), path, 0));
  fs::remove(path);
  std::ofstream(path) << "not a socket";
  EXPECT_EQ(create_updater_socket(runtime.get_executor(), path, 0).error(), "UPDATER_IPC_FAILED");
  EXPECT_EQ(slurp(path), "not a socket");
}

// Under a unit that makes no runtime folder the updater makes its own, as
// the unit would; what stands in the folder's place is refused.
TEST(UpdaterSocket, MakesItsMissingFolderAsTheUnitWould) {
  StorageFixture storage;
  asio::io_context runtime;
  const fs::path folder = storage.base() / "Tavrin-AI-Server-Updater";
  const mode_t before = ::umask(077);  // the mode is the unit's, whatever the umask
  auto made = create_updater_socket(runtime.get_executor(), folder / "updater.sock", 0);
  ::umask(before);
  ASSERT_TRUE(made);
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_TRUE(fs::is_socket(folder / "updater.sock"));
  const fs::path file = storage.base() / "a-file";
  std::ofstream(file) << "";
  EXPECT_EQ(create_updater_socket(runtime.get_executor(), file / "updater.sock", 0).error(), "UPDATER_IPC_FAILED");
  EXPECT_EQ(create_updater_socket(runtime.get_executor(), storage.base() / "no" / "such" / "updater.sock", 0).error(),
            "UPDATER_IPC_FAILED");
}

}  // namespace
