#include "ai-updater/ipc/pipe_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>

#include <fstream>
#include <future>
#include <thread>

#include "ai-updater/helper/pipe_commands.hpp"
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

// A socket server of the updater on a thread of its own.
class PipeServerTest : public ::testing::Test {
 protected:
  explicit PipeServerTest(IdentityCheck identity = [](pid_t, const Config&) { return CodeResult<void>{}; }) {
    socket_path = storage.base() / "updater.sock";
    auto acceptor = create_updater_socket(runtime.get_executor(), socket_path, 0);
    if (!acceptor) throw std::runtime_error(acceptor.error());
    Config config{"/nowhere/tavrin-ai-server", storage.program_data().string(), 0, 0};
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
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return "connect failed";
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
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

TEST_F(PipeServerTest, ASilentClientIsDroppedAfterTheLimitAndTheNextIsServed) {
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The next client waits behind it, then gets its answer.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(R"({"protocol":2,"request":{"command":"status"}})"), empty_reply);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  char byte = 0;
  EXPECT_EQ(::read(silent, &byte, 1), 0) << "closed without a reply";
  ::close(silent);
  stop.cancel();
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(result.get()) << "a stop ends the server normally";
}

class RefusingPipeServerTest : public PipeServerTest {
 protected:
  RefusingPipeServerTest() : PipeServerTest(check_client_identity) {}
};

TEST_F(RefusingPipeServerTest, AClientNotTheServerIsAnsweredUnread) {
  // No server unit runs: whoever connects is refused before a byte is read.
  EXPECT_EQ(body_of(exchange("")), error_reply("UPDATER_SERVICE_REQUIRED"));
  EXPECT_EQ(body_of(exchange(frame(R"({"protocol":2,"request":{"command":"status"}})"))),
            error_reply("UPDATER_SERVICE_REQUIRED"));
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

}  // namespace
