/*
 * Drives the updater client against a scripted updater on a real Unix socket in a temporary
 * folder. The fixture's call opens the listener, starts serve beside the client on one io_context
 * and runs both to their end, so a test sees the client's result and, in received_, the bytes that
 * reached the other side. A Script may cut the reply short or hold the connection open. A second
 * call in one test needs the old socket file removed first. The last test checks update_error and
 * needs no socket.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ai-updater/ipc/updater_client.hpp"

using namespace tavrin;
using namespace tavrin::updater;
namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace {

// Errors come back as the first tuple element instead of being thrown, so a client that hangs up
// early ends serve quietly.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

const std::string kTransaction =
    R"({"id":"t-1","previous_version":"1.0.4","version":"1.0.5","channel":"stable","phase":"ready",)"
    R"("error":null,"bytes":5,"total":5,"created_at":1,"updated_at":2,"health_timeout_seconds":120,)"
    R"("install_started":false,"rollback_attempted":false,"rollback_installed":false,"rollback_restored":false,)"
    R"("worker_pid":null})";

// Four length bytes, highest first, then the body: 45 bytes give 00 00 00 2D, 32769 give 00 00 80
// 01. The body is not checked, so broken or oversized replies can be framed too.
std::string framed(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out.append(body);
}

// What the scripted updater does after it has read the request frame.
struct Script {
  Script(std::string reply_bytes, bool hold = false) : reply(std::move(reply_bytes)), hold_open(hold) {}
  std::string reply;       // raw bytes written back, a frame or a broken one
  bool hold_open = false;  // then it waits for the client to hang up
};

class UpdaterClientTest : public ::testing::Test {
 protected:
  UpdaterClientTest() {
    // mkdtemp writes the chosen name over the X characters in place, so it needs a writable
    // string.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-pipe-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    endpoint_.socket_path = folder_ / "updater.sock";
    // Client and scripted updater share this test process, so its own pid is the one expected of
    // the peer.
    endpoint_.service_pid = []() -> asio::awaitable<CodeResult<pid_t>> { co_return ::getpid(); };
    endpoint_.limit = std::chrono::seconds(30);
  }
  ~UpdaterClientTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // One call against a scripted updater on the socket; what it received is
  // kept in `received_`.
  UpdaterResult call(Command command, const Script& script) {
    asio::io_context io;
    // Listens before the client starts, so connecting cannot come too early. Binding throws if the
    // socket file exists, and closing the acceptor leaves that file behind.
    Local::acceptor acceptor(io, Local::endpoint(endpoint_.socket_path.string()));
    asio::co_spawn(io, serve(acceptor, script), asio::detached);
    return run_client(io, std::move(command));
  }

  UpdaterResult run_client(asio::io_context& io, Command command) {
    std::optional<UpdaterResult> result;
    // The coroutine uses result and command by reference; both outlive it because io.run() returns
    // only when no work is left.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto call = call_updater_with_timeout(endpoint_, std::move(command));
          result = co_await std::move(call);
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(result.has_value());
    return result ? *result : code("NO_RESULT");
  }

  // Takes the script by value, so the detached coroutine has its own copy. Each return destroys
  // the socket, which the client sees as a closed connection.
  asio::awaitable<void> serve(Local::acceptor& acceptor, Script script) {
    auto [accept_error, socket] = co_await acceptor.async_accept(as_result);
    if (accept_error) co_return;
    std::array<unsigned char, 4> length{};
    auto [header_error, header_size] = co_await asio::async_read(socket, asio::buffer(length), as_result);
    if (header_error) co_return;  // the client hung up without writing
    received_.assign(reinterpret_cast<const char*>(length.data()), length.size());
    std::string body((std::size_t{length[0]} << 24) | (std::size_t{length[1]} << 16) | (std::size_t{length[2]} << 8) |
                         length[3],
                     '\0');
    auto [body_error, body_size] = co_await asio::async_read(socket, asio::buffer(body), as_result);
    // Keeps just the bytes that arrived, so a request cut off midway is not padded with zeros.
    received_.append(body, 0, body_size);
    if (body_error) co_return;
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(script.reply), as_result);
    if (!script.hold_open || write_error) co_return;
    char more = 0;
    // Completes when the client closes its socket, which lets io.run() finish after a held
    // connection.
    auto [end, n] = co_await asio::async_read(socket, asio::buffer(&more, 1), as_result);
    (void)end;
  }

  std::filesystem::path folder_;
  UpdaterEndpoint endpoint_;
  std::string received_;
};

}  // namespace

TEST_F(UpdaterClientTest, StatusRequestIsOneFrameAndTheTransactionComesBack) {
  const auto result = call(Status{}, {framed(R"({"protocol":2,"transaction":)" + kTransaction + R"(,"error":null})")});
  // The explicit size 4 keeps the zero bytes, at which a plain literal would end; 0x2D is 45, the
  // length of the JSON.
  EXPECT_EQ(received_, std::string("\x00\x00\x00\x2D", 4) + R"({"protocol":2,"request":{"command":"status"}})");
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->id, "t-1");
  EXPECT_EQ((*result)->phase, "ready");
}

TEST_F(UpdaterClientTest, RepliesAndWhatTheyBecome) {
  struct Case {
    std::string name;
    Script script;
    std::optional<std::string> code;  // none: success without a transaction
  };
  const std::string with_transaction = R"(,"transaction":)" + kTransaction + "}";
  const std::string big_pad = R"({"protocol":2,"pad":")";
  // Exactly at the limit: 21 bytes of big_pad, 32745 of padding and 2 to close make 32768.
  const std::string largest = big_pad + std::string(32768 - big_pad.size() - 2, 'p') + "\"}";
  // Cutting a frame to 4 bytes leaves a bare header, so the refusal must come from the length
  // alone; cutting to 10 leaves 6 of the 14 body bytes announced. With the 32769 case held open, a
  // client waiting for the body would end in a timeout instead.
  const std::vector<Case> cases{
      {"nulls", {framed(R"({"protocol":2,"transaction":null,"error":null})")}, std::nullopt},
      {"protocol only", {framed(R"({"protocol":2})")}, std::nullopt},
      {"trailing whitespace", {framed("{\"protocol\":2}\r\n ")}, std::nullopt},
      {"32768-byte reply", {framed(largest)}, std::nullopt},
      {"protocol 1 with a transaction", {framed(R"({"protocol":1)" + with_transaction)}, "UPDATER_PROTOCOL_INVALID"},
      {"protocol 3 with a transaction", {framed(R"({"protocol":3)" + with_transaction)}, "UPDATER_PROTOCOL_INVALID"},
      {"error and transaction", {framed(R"({"protocol":2,"error":"UPDATE_IN_PROGRESS")" + with_transaction)},
       "UPDATE_IN_PROGRESS"},
      {"not JSON", {framed("not json")}, "UPDATER_PROTOCOL_INVALID"},
      {"second document", {framed(R"({"protocol":2}{})")}, "UPDATER_PROTOCOL_INVALID"},
      {"no protocol", {framed(R"({"error":null})")}, "UPDATER_PROTOCOL_INVALID"},
      {"length 0", {std::string(4, '\0')}, "UPDATER_MESSAGE_TOO_LARGE"},
      {"length 32769, body never read", {framed(std::string(32769, ' ')).substr(0, 4), true},
       "UPDATER_MESSAGE_TOO_LARGE"},
      {"announces more than it sends", {framed(R"({"protocol":2})").substr(0, 10)}, "UPDATER_CONNECTION_FAILED"},
      {"closes before the reply", {""}, "UPDATER_CONNECTION_FAILED"},
      {"half a header", {std::string(2, '\0')}, "UPDATER_CONNECTION_FAILED"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(endpoint_.socket_path);
    const auto result = call(Status{}, c.script);
    if (c.code) {
      EXPECT_EQ(result, code(*c.code)) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_FALSE(*result) << c.name;
    }
  }
}

TEST_F(UpdaterClientTest, RequestSizeLimit) {
  // Size of the JSON around an empty data directory. Each 'd' adds one byte, with no escaping, so
  // the text can be brought to exactly 32768.
  const std::size_t shell = write_updater_request(Request{2, Probe{""}})->size();
  const Probe largest{std::string(pipe_message_limit - shell, 'd')};
  EXPECT_TRUE(call(largest, {framed(R"({"protocol":2})")}));
  EXPECT_EQ(received_.size(), 4 + pipe_message_limit);

  std::filesystem::remove(endpoint_.socket_path);
  // serve assigns received_ only once a header arrives, so without this the previous request would
  // still be there.
  received_.clear();
  EXPECT_EQ(call(Probe{largest.data_directory + "d"}, {framed(R"({"protocol":2})")}), code("UPDATER_MESSAGE_TOO_LARGE"));
  EXPECT_EQ(received_, "");

  std::filesystem::remove(endpoint_.socket_path);
  // The byte 0xFF never occurs in UTF-8, so no request text can be made from this path.
  EXPECT_EQ(call(Probe{"/var/lib/\xff"}, {framed(R"({"protocol":2})")}), code("UPDATER_PROTOCOL_INVALID"));
  EXPECT_EQ(received_, "");
}

TEST_F(UpdaterClientTest, PeerIdentity) {
  endpoint_.service_pid = []() -> asio::awaitable<CodeResult<pid_t>> { co_return ::getpid() + 1; };
  EXPECT_EQ(call(Status{}, {framed(R"({"protocol":2})")}), code("UPDATER_IDENTITY_INVALID"));
  EXPECT_EQ(received_, "");  // nothing was written to a stranger

  std::filesystem::remove(endpoint_.socket_path);
  // A failed query is passed on with its own code, not turned into an identity failure.
  endpoint_.service_pid = []() -> asio::awaitable<CodeResult<pid_t>> { co_return code("UPDATER_SERVICE_REQUIRED"); };
  EXPECT_EQ(call(Status{}, {framed(R"({"protocol":2})")}), code("UPDATER_SERVICE_REQUIRED"));
  EXPECT_EQ(received_, "");
}

TEST_F(UpdaterClientTest, NoUpdaterListening) {
  asio::io_context io;
  EXPECT_EQ(run_client(io, Status{}), code("UPDATER_NOT_INSTALLED"));
  // A socket file left behind with nobody listening on it.
  {
    // Leaving the scope closes the listener but keeps the file, so the next connect is refused
    // rather than finding no path.
    Local::acceptor stale(io, Local::endpoint(endpoint_.socket_path.string()));
  }
  ASSERT_TRUE(std::filesystem::exists(endpoint_.socket_path));
  // The first io_context has run out of work and stopped; run() on it would return at once without
  // a restart().
  asio::io_context again;
  EXPECT_EQ(run_client(again, Status{}), code("UPDATER_NOT_INSTALLED"));
}

TEST_F(UpdaterClientTest, SilentUpdaterEndsAtTheDeadline) {
  // The empty, held reply leaves the timer as the only way out, so a short limit keeps the test
  // quick.
  endpoint_.limit = std::chrono::milliseconds(200);
  EXPECT_EQ(call(Apply{"t-1"}, {"", true}), code("UPDATER_CONNECTION_TIMEOUT"));
  EXPECT_EQ(received_, framed(R"({"protocol":2,"request":{"command":"apply","id":"t-1"}})"));
}

// Codes match whole and by case: update_in_progress in lower case gets 503, as does an empty code.
TEST(UpdateError, ConflictsAndEverythingElse) {
  for (const std::string c : {"UPDATE_NOT_READY", "UPDATE_IN_PROGRESS", "UPDATE_CANNOT_CANCEL", "UPDATE_OFFER_CHANGED",
                              "UPDATE_DOWNGRADE_REFUSED"})
    EXPECT_EQ(update_error(c), (ApiError{c, 409}));
  for (const std::string c : {"UPDATER_NOT_INSTALLED", "update_in_progress", "", "UPDATE_TRANSACTION_UNKNOWN"})
    EXPECT_EQ(update_error(c), (ApiError{c, 503}));
}
