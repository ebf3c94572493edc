/*
 * Checks the engine HTTP client against a scripted socket peer, so that the exact bytes of a reply
 * and the way its connection ends are under the test's control. Each RawPeer listens on a loopback
 * port and serves one connection on its own thread, while the test drives the client coroutine to
 * its end through run_sync. The tests then look at the client's result, at the request the peer
 * recorded, or at whether the peer saw the connection close. Peer and test thread share only
 * atomics and a request string that is published through one of them.
 */
#include "ai-server/engine/engine_client.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"

namespace tavrin::server {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using platform::testing::eventually;
using tavrin::testing::run_sync;

// A one-connection HTTP peer that writes exactly the bytes it is given: it
// reads the request head (and a body of its Content-Length), then writes
// each piece, pausing between them, then ends as told.
class RawPeer {
 public:
  // How the connection ends after the last piece: close is an ordinary shutdown, reset aborts it,
  // and hold keeps it open until the client closes or the peer is destroyed.
  enum class End { close, reset, hold };

  // With lockstep set, pieces wait for pieces_taken instead of a fixed pause. An empty piece list
  // makes a peer that accepts and reads but never answers.
  RawPeer(std::vector<std::string> pieces, End end, bool lockstep = false)
      : pieces_(std::move(pieces)), end_(end), lockstep_(lockstep) {
    // The port stays zero in the address, so the kernel picks a free one and getsockname reads it
    // back. Connections queue from listen onwards, so a client may connect before the thread
    // reaches accept.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because serve uses the listener and the other members from its first step.
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    // Set before the join: it ends the waits in readable and in the lockstep loop, the former
    // within one 50 ms slice. The listener is closed only after the join, so the thread never
    // polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  unsigned short port() const { return port_; }
  // What the client sent, once the peer has it whole.
  std::string request() const {
    eventually([&] { return request_done_.load(); });
    return request_;
  }
  // True once the client has closed its side of the connection.
  bool client_closed() const { return client_closed_; }
  // In lockstep, the next piece goes only once the client has taken this many.
  std::atomic<std::size_t> pieces_taken = 0;

 private:
  // Waits for the socket to be readable, in slices, until the peer stops.
  bool readable(int fd) const {
    while (!stop_) {
      pollfd pfd{fd, POLLIN, 0};
      // A hang-up or socket error also makes poll return above zero, so the caller's recv gets to
      // see the closure.
      if (::poll(&pfd, 1, 50) > 0) return true;
    }
    return false;
  }

  void serve() {
    if (!readable(listener_)) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The whole request is read before anything is sent, so a reply never overtakes the request
    // that the test wants to inspect.
    read_request(fd);
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      if (i > 0) {
        // Piece i waits until i pieces have been taken: piece 1 goes out at a count of 1, piece 2
        // at a count of 2. The first piece is never held back.
        if (lockstep_) {
          while (!stop_ && pieces_taken.load() < i) std::this_thread::sleep_for(1ms);
        } else {
          std::this_thread::sleep_for(30ms);  // lets the pieces arrive apart
        }
      }
      // MSG_NOSIGNAL turns a write to a connection the client has already dropped into an error;
      // without it, SIGPIPE would end the whole test process.
      if (::send(fd, pieces_[i].data(), pieces_[i].size(), MSG_NOSIGNAL) < 0) break;
    }
    if (end_ == End::reset) {
      // Lingering switched on with a zero timeout makes close send a reset instead of an orderly
      // end of stream.
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (end_ == End::hold) {
      char scratch[4096];
      while (readable(fd)) {
        // Whatever else the client sends is discarded. Zero is an orderly close and a negative
        // result a broken connection; both count as closed.
        if (::recv(fd, scratch, sizeof scratch, 0) <= 0) {
          client_closed_ = true;
          break;
        }
      }
    }
    ::close(fd);
  }

  void read_request(int fd) {
    std::string received;
    char buffer[4096];
    // The largest value stands for "length not known yet", so the loop keeps reading until the end
    // of the head fixes the real total.
    std::size_t wanted = std::string::npos;
    while (received.size() < wanted && readable(fd)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
      const std::size_t head_end = received.find("\r\n\r\n");
      // Once the total is known, later reads only append; it is not worked out again.
      if (head_end == std::string::npos || wanted != std::string::npos) continue;
      std::size_t body = 0;
      // A match past the head would be body text, so it does not count. The field name with its
      // colon and space is 16 characters, and without the field the body counts as empty.
      if (const auto at = received.find("Content-Length: "); at != std::string::npos && at < head_end)
        body = std::stoul(received.substr(at + 16));
      // The 4 is the blank line's own bytes: a head ending at offset 56 with a 13-byte body gives
      // 56 + 4 + 13 = 73.
      wanted = head_end + 4 + body;
    }
    // The string is written before the flag is raised, and request() reads it after seeing the
    // flag, which is what makes the unlocked string readable from the test thread. The flag also
    // goes up if the client leaves early, with whatever had arrived.
    request_ = received;
    request_done_ = true;
  }

  std::vector<std::string> pieces_;
  End end_;
  bool lockstep_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> request_done_ = false;
  std::atomic<bool> client_closed_ = false;
  std::string request_;
};

// Each field passed in must bring its own line ending, since only the blank line that closes the
// head is added here.
std::string head(std::string_view fields) { return "HTTP/1.1 200 OK\r\n" + std::string(fields) + "\r\n"; }

// Frames data as one HTTP chunk, with its size in hexadecimal: "hello" becomes "5\r\nhello\r\n",
// and 11 bytes get the size "b". Empty data would produce the terminating chunk, so bodies end
// with a literal "0\r\n\r\n" instead.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// Leaves the method and the JSON body at their defaults; tests that post set both themselves.
EngineHttpRequest get(std::string path) {
  EngineHttpRequest request;
  request.path = std::move(path);
  request.api_key = "engine-key";
  request.time_limit = 20s;  // only keeps a broken build from hanging
  return request;
}

// A failed send gets a code of its own with status 0, so it cannot pass for one of the body errors
// the tables expect, which carry 503. The parameters are taken by value so that they live in the
// coroutine's frame.
asio::awaitable<Result<std::string>> fetch_body(std::string base_url, EngineHttpRequest request, std::uint64_t limit) {
  auto reply = co_await send_engine_request(base_url, std::move(request));
  if (!reply) co_return std::unexpected(ApiError{"SEND_FAILED:" + reply.error().message(), 0});
  co_return co_await read_capped_body(*reply, limit);
}

// The JSON counterpart of fetch_body, with the same marking of failed sends.
asio::awaitable<Result<json::Value>> fetch_json(std::string base_url, EngineHttpRequest request, std::uint64_t limit) {
  auto reply = co_await send_engine_request(base_url, std::move(request));
  if (!reply) co_return std::unexpected(ApiError{"SEND_FAILED:" + reply.error().message(), 0});
  co_return co_await read_capped_json_response(*reply, limit);
}

TEST(EngineClient, SendsMethodPathHostKeyAndJsonBody) {
  RawPeer peer({head("Content-Length: 2\r\n") + "{}"}, RawPeer::End::close);
  EngineHttpRequest request = get("/v1/chat/completions");
  request.method = http::verb::post;
  request.json_body = R"({"model":"m"})";
  auto body = run_sync(fetch_body(peer.base_url(), request, 100));
  ASSERT_TRUE(body) << body.error().code;
  EXPECT_EQ(*body, "{}");

  const std::string sent = peer.request();
  EXPECT_TRUE(sent.starts_with("POST /v1/chat/completions HTTP/1.1\r\n")) << sent;
  EXPECT_NE(sent.find("\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nAuthorization: Bearer engine-key\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << sent;
  // The body {"model":"m"} is 13 bytes long.
  EXPECT_NE(sent.find("\r\nContent-Length: 13\r\n"), std::string::npos) << sent;
  // Matching at the very end also shows that nothing follows the body.
  EXPECT_TRUE(sent.ends_with("\r\n\r\n{\"model\":\"m\"}")) << sent;
}

TEST(EngineClient, GetWithoutBodyHasNoContentType) {
  RawPeer peer({head("Content-Length: 0\r\n")}, RawPeer::End::close);
  auto body = run_sync(fetch_body(peer.base_url(), get("/slots"), 100));
  ASSERT_TRUE(body) << body.error().code;
  EXPECT_EQ(*body, "");
  const std::string sent = peer.request();
  EXPECT_TRUE(sent.starts_with("GET /slots HTTP/1.1\r\n")) << sent;
  EXPECT_EQ(sent.find("Content-Type"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nAuthorization: Bearer engine-key\r\n"), std::string::npos) << sent;
}

// The peer sends its next chunk only after the client has handed out the
// previous one: a client that waited for the whole body would never finish.
TEST(EngineClient, PiecesAreHandedOutAsTheyArrive) {
  // The connection is held open after the last piece, so the client has to recognise the end from
  // the zero-size chunk and not from a close.
  RawPeer peer({head("Transfer-Encoding: chunked\r\n") + chunk("data: one\n\n"), chunk("data: two\n\n"),
                chunk("data: [DONE]\n\n") + "0\r\n\r\n"},
               RawPeer::End::hold, true);
  auto outcome = run_sync([](RawPeer& peer) -> asio::awaitable<std::pair<unsigned, std::vector<std::string>>> {
    std::vector<std::string> pieces;
    auto reply = co_await send_engine_request(peer.base_url(), get("/v1/chat/completions"));
    if (!reply) co_return std::pair{0u, pieces};
    for (;;) {
      auto piece = co_await reply->next_body_piece();
      // An error and the end of the body both stop the loop; the checks on the joined text below
      // tell a complete stream from one that broke off.
      if (!piece || !*piece) break;
      pieces.emplace_back(**piece);
      // Each chunk holds one event; the peer is told how many have come.
      std::string joined;
      for (const auto& p : pieces) joined += p;
      std::size_t events = 0;
      // Events are counted in the joined text because a chunk may be handed out in several parts.
      // After "data: one\n" the count is still 0; the second newline makes it 1 and releases the
      // next chunk.
      for (std::size_t at = joined.find("\n\n"); at != std::string::npos; at = joined.find("\n\n", at + 2)) ++events;
      peer.pieces_taken = events;
    }
    co_return std::pair{reply->status(), pieces};
  }(peer));
  EXPECT_EQ(outcome.first, 200u);
  std::string joined;
  for (const auto& piece : outcome.second) joined += piece;
  EXPECT_EQ(joined, "data: one\n\ndata: two\n\ndata: [DONE]\n\n");
  // Lockstep keeps the three chunks from merging, so fewer than three pieces is impossible for a
  // client that streams.
  EXPECT_GE(outcome.second.size(), 3u);
}

// Covers each way a body can be delimited, by length, by chunks and by close, on both sides of the
// limit. "helloworld" is 10 bytes and fits a limit of 10, while "helloworld!" is 11 and fails. In
// the cut-off cases the limit is far above what is sent, so only the broken connection can cause
// the error.
TEST(EngineClient, CappedBodyTable) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    RawPeer::End end;
    std::uint64_t limit;
    Result<std::string> expected;
  } cases[] = {
      {"exact limit in two pieces", {head("Content-Length: 10\r\n") + "hello", "world"}, RawPeer::End::close, 10,
       "helloworld"},
      {"one byte over in the last piece", {head("Content-Length: 11\r\n") + "hello", "world!"}, RawPeer::End::close,
       10, std::unexpected(ApiError{"RESPONSE_TOO_LARGE", 503})},
      {"chunked at the limit", {head("Transfer-Encoding: chunked\r\n") + chunk("hello"), chunk("world") + "0\r\n\r\n"},
       RawPeer::End::close, 10, "helloworld"},
      {"chunked one byte over",
       {head("Transfer-Encoding: chunked\r\n") + chunk("hello"), chunk("world!") + "0\r\n\r\n"}, RawPeer::End::close,
       10, std::unexpected(ApiError{"RESPONSE_TOO_LARGE", 503})},
      {"body until the peer closes", {head("Connection: close\r\n") + "to the", " end"}, RawPeer::End::close, 100,
       "to the end"},
      {"reset mid-body", {head("Content-Length: 100\r\n") + "partial"}, RawPeer::End::reset, 1000,
       std::unexpected(ApiError{"NETWORK_FAILED", 503})},
      {"closed short of its length", {head("Content-Length: 100\r\n") + "partial"}, RawPeer::End::close, 1000,
       std::unexpected(ApiError{"NETWORK_FAILED", 503})},
      {"chunked body cut off", {head("Transfer-Encoding: chunked\r\n") + chunk("hello")}, RawPeer::End::close, 1000,
       std::unexpected(ApiError{"NETWORK_FAILED", 503})},
  };
  for (const auto& c : cases) {
    RawPeer peer(c.pieces, c.end);
    EXPECT_EQ(run_sync(fetch_body(peer.base_url(), get("/props"), c.limit)), c.expected) << c.name;
  }
}

// The limit counts raw bytes, not the parsed value: "[1,2]" is 5 bytes and passes at 5, while one
// trailing space makes it 6 and too large, though a JSON parser would skip it.
TEST(EngineClient, CappedJsonTable) {
  const struct {
    const char* name;
    std::string body;
    std::uint64_t limit;
    Result<json::Value> expected;
  } cases[] = {
      {"object with white space around", " {\"n\":1}\n", 100, json::Value(json::Object{{"n", 1}})},
      {"null is a value", "null", 100, json::Value(nullptr)},
      {"exactly the limit", "[1,2]", 5, json::Value(json::Array{1, 2})},
      {"one byte over", "[1,2] ", 5, std::unexpected(ApiError{"RESPONSE_TOO_LARGE", 503})},
      {"empty body", "", 100, std::unexpected(ApiError{"INVALID_RESPONSE", 503})},
      {"two values", "{} {}", 100, std::unexpected(ApiError{"INVALID_RESPONSE", 503})},
      {"not JSON", "<html>", 100, std::unexpected(ApiError{"INVALID_RESPONSE", 503})},
  };
  for (const auto& c : cases) {
    RawPeer peer({head("Content-Length: " + std::to_string(c.body.size()) + "\r\n") + c.body}, RawPeer::End::close);
    EXPECT_EQ(run_sync(fetch_json(peer.base_url(), get("/props"), c.limit)), c.expected) << c.name;
  }
}

TEST(EngineClient, StatusIsTheEngines) {
  // Written out in full because head() always answers 200.
  RawPeer peer({"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"}, RawPeer::End::close);
  auto status = run_sync([](std::string url) -> asio::awaitable<unsigned> {
    auto reply = co_await send_engine_request(url, get("/health"));
    // A failed send yields 0, which no real status equals.
    co_return reply ? reply->status() : 0u;
  }(peer.base_url()));
  EXPECT_EQ(status, 503u);
}

// The rows vary one part at a time: host name, scheme, missing port, port 0, a port above 65535, a
// trailing slash, a sign, a leading zero, another loopback address and an empty text. They must
// fail as invalid arguments, so a failed connection attempt would not satisfy the check.
TEST(EngineClient, OnlyLoopbackBaseUrlsAreTaken) {
  for (const char* url : {"http://localhost:8080", "https://127.0.0.1:8080", "http://127.0.0.1:", "http://127.0.0.1:0",
                          "http://127.0.0.1:65536", "http://127.0.0.1:8080/", "http://127.0.0.1:+80",
                          "http://127.0.0.1:08080", "http://127.0.0.2:8080", ""}) {
    auto reply = run_sync(send_engine_request(url, get("/health")));
    ASSERT_FALSE(reply) << url;
    EXPECT_EQ(reply.error(), std::make_error_code(std::errc::invalid_argument)) << url;
  }
}

TEST(EngineClient, RefusedConnectionFails) {
  unsigned short port = 0;
  {
    // Borrows a port number from the kernel; leaving the block joins the peer's thread and closes
    // its listener.
    RawPeer closed({}, RawPeer::End::close);
    port = closed.port();
  }  // listener closed: nothing listens on the port now
  auto reply = run_sync(send_engine_request("http://127.0.0.1:" + std::to_string(port), get("/health")));
  ASSERT_FALSE(reply);
  // Comparing with the errc condition matches by meaning, whichever error category the code comes
  // from.
  EXPECT_TRUE(reply.error() == std::errc::connection_refused) << reply.error().message();
}

TEST(EngineClient, TimeLimitCoversTheHeadAndTheBody) {
  {
    // Reads the request and never answers, so the limit runs out while the client waits for the
    // head.
    RawPeer silent({}, RawPeer::End::hold);
    EngineHttpRequest request = get("/slots");
    request.time_limit = 300ms;
    auto reply = run_sync(send_engine_request(silent.base_url(), request));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), std::make_error_code(std::errc::timed_out));
    EXPECT_TRUE(eventually([&] { return silent.client_closed(); }));
  }
  {
    // The head and 4 of the promised 100 bytes arrive, so the send succeeds and the same limit has
    // to run out while the body is read. The error is then the body reader's, not timed_out.
    RawPeer stalls({head("Content-Length: 100\r\n") + "some"}, RawPeer::End::hold);
    EngineHttpRequest request = get("/slots");
    request.time_limit = 300ms;
    auto outcome = run_sync([](std::string url, EngineHttpRequest request) -> asio::awaitable<Result<std::string>> {
      auto reply = co_await send_engine_request(url, std::move(request));
      if (!reply) co_return std::unexpected(ApiError{"SEND_FAILED", 0});
      co_return co_await read_capped_body(*reply, 1000);
    }(stalls.base_url(), request));
    EXPECT_EQ(outcome, std::unexpected(ApiError{"NETWORK_FAILED", 503}));
    EXPECT_TRUE(eventually([&] { return stalls.client_closed(); }));
  }
}

// A request raced against a timer and lost closes its connection.
TEST(EngineClient, AbandonedRequestClosesItsConnection) {
  RawPeer silent({}, RawPeer::End::hold);
  auto timer_won = run_sync([](std::string url) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    EngineHttpRequest request = get("/v1/chat/completions");
    // With no time limit of its own, the request can end only by being cancelled when the timer
    // wins.
    request.time_limit.reset();
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto sending = send_engine_request(url, std::move(request));
    auto waiting = timer.async_wait(asio::use_awaitable);
    // The operator starts both, cancels the one that loses and waits for it to finish before
    // giving the outcome.
    auto race = std::move(sending) || std::move(waiting);
    auto outcome = co_await std::move(race);
    // The index names the operand that finished first: 0 is the request, 1 the timer.
    co_return outcome.index() == 1;
  }(silent.base_url()));
  EXPECT_TRUE(timer_won);
  EXPECT_TRUE(eventually([&] { return silent.client_closed(); }));
}

TEST(EngineClient, DroppedReplyClosesItsConnection) {
  // No terminating chunk is sent, so the reply is still unfinished when the coroutine lets go of
  // it.
  RawPeer streaming({head("Transfer-Encoding: chunked\r\n") + chunk("first")}, RawPeer::End::hold);
  auto first = run_sync([](std::string url) -> asio::awaitable<std::string> {
    auto reply = co_await send_engine_request(url, get("/v1/chat/completions"));
    if (!reply) co_return "";
    auto piece = co_await reply->next_body_piece();
    // The text is copied out before the reply is destroyed with the coroutine's locals; that
    // destruction is what the peer must see as a close.
    co_return piece && *piece ? std::string(**piece) : "";
  }(streaming.base_url()));
  EXPECT_EQ(first, "first");
  EXPECT_TRUE(eventually([&] { return streaming.client_closed(); }));
}

}  // namespace
}  // namespace tavrin::server
