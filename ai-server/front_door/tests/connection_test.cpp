// Connections as a hostile or careless client makes them: broken and endless
// heads, bodies nobody wants, silence, too many sockets, and a server that
// shuts down under open requests.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "ai-core/unicode.hpp"
#include "ai-platform/interval_timer.hpp"
#include "ai-server/front_door/event_stream.hpp"
#include "ai-server/front_door/http1_connection.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::server;
using namespace tavrin::testing;
namespace asio = boost::asio;
using namespace std::chrono_literals;

using platform::sleep_for;

HttpResponse text_response(unsigned status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.set_header("content-type", "text/plain");
  response.body = std::move(body);
  return response;
}

struct Events {
  std::atomic<bool> send_second = false;
  std::atomic<bool> slow_started = false;
};

// /echo reads its body and tells what came; /refuse answers 403 unread, as
// the request guard does; /hold waits before it reads; /throw fails;
// /broken streams a piece, then its producer fails; /slow
// answers after 300 ms; /forever does not answer within any test; /cookie
// shows the cookie field; /events streams.
Router test_router(std::shared_ptr<Events> events = std::make_shared<Events>()) {
  return [events](HttpRequest request) -> asio::awaitable<HttpResponse> {
    const auto path = request.path();
    if (path == "/refuse") co_return text_response(403, "refused");
    if (path == "/throw") throw std::runtime_error("handler failed");
    if (path == "/slow") {
      events->slow_started = true;
      co_await sleep_for(300ms);
      co_return text_response(200, "slow");
    }
    if (path == "/forever") {
      co_await sleep_for(600s);
      co_return text_response(200, "late");
    }
    if (path == "/cookie") co_return text_response(200, std::string(request.header("cookie").value_or("<none>")));
    if (path == "/broken") {
      HttpResponse response = text_response(200, "");
      response.stream = [](BodyWriter& writer) -> asio::awaitable<void> {
        std::string piece = "part";
        co_await writer.write(std::move(piece));
        throw std::runtime_error("producer failed");
      };
      co_return response;
    }
    if (path == "/events") {
      co_return event_stream_response([events](BodyWriter& writer) -> asio::awaitable<void> {
        if (!co_await send_event(writer, "one")) co_return;
        while (!events->send_second) {
          if (!co_await writer.pause(5ms)) co_return;
        }
        if (!co_await send_event(writer, "two")) co_return;
        while (co_await writer.pause(600s)) {
        }
      });
    }
    if (path == "/hold") co_await sleep_for(300ms);
    if (!co_await request.read_body()) co_return text_response(400, "unreadable");
    if (request.body_too_large) co_return text_response(413, "too large");
    // Held after it came too: a body read at once is still held while the
    // next one comes, whichever stream's bytes came first.
    if (path == "/hold") co_await sleep_for(300ms);
    co_return text_response(200, "bytes=" + std::to_string(request.body.size()));
  };
}

// Sends `prefix`, then `filler` over and over until the server stops taking
// bytes or a whole GiB has gone; the bytes sent.
std::size_t send_endlessly(RawClient& client, std::string_view prefix, std::string_view filler) {
  if (!client.send(prefix)) return 0;
  std::string block;
  while (block.size() < 64 * 1024) block.append(filler);
  std::size_t sent = prefix.size();
  while (sent < (std::size_t{1} << 30) && client.send(block)) sent += block.size();
  return sent;
}

TEST(Http1Heads, MalformedHeadsAreAnsweredWithTheFixedHeadersThenClosed) {
  LocalServer server(test_router());
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
  } cases[] = {
      {"coding not ending in chunked", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nhello", 400},
      {"chunked then gzip", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      // Framed, but coded in a way the server does not undo: the route would get gzip bytes.
      {"gzip then chunked", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 501},
      {"gzip in a field of its own", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"coding in HTTP/1.0", "POST /echo HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"length and chunked", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"unknown minor version", "GET /echo HTTP/1.2\r\nHost: a\r\n\r\n", 505},
      {"major version 3", "GET /echo HTTP/3.0\r\nHost: a\r\n\r\n", 505},
      {"not a version", "GET /echo HTTQ/1.1\r\nHost: a\r\n\r\n", 400},
      {"version with junk", "GET /echo HTTP/1.1x\r\nHost: a\r\n\r\n", 400},
      {"bad method", "G(T /echo HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"field without colon", "GET /echo HTTP/1.1\r\nHost a\r\n\r\n", 400},
      {"long target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
      {"endless request line", "GET /" + std::string(70'000, 'a'), 414},
      {"long field", "GET /echo HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70'000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send(c.bytes);
    const std::string line = "HTTP/1.1 " + std::to_string(c.status) + " ";
    EXPECT_TRUE(client.read_until("\r\n\r\n")) << c.name;
    EXPECT_TRUE(client.received().starts_with(line)) << c.name << ": " << client.received().substr(0, 40);
    EXPECT_NE(client.received().find("x-frame-options: DENY\r\n"), std::string::npos) << c.name;
    EXPECT_NE(client.received().find("Connection: close\r\n"), std::string::npos) << c.name;
    EXPECT_TRUE(client.closed_within(3s)) << c.name;
  }
  // Many small fields add up as one big one does.
  std::string many = "GET /echo HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 5000; ++i) many += "X-Field-" + std::to_string(i) + ": value\r\n";
  RawClient client(server.port());
  client.send(many + "\r\n");
  EXPECT_TRUE(client.read_until("\r\n\r\n"));
  EXPECT_TRUE(client.received().starts_with("HTTP/1.1 431 ")) << client.received().substr(0, 40);
  // The server serves on.
  EXPECT_EQ(run_curl({server.url("/echo")}).status, 200u);
}

TEST(Http1Bodies, TrailersAreReadAndCapped) {
  LocalServer server(test_router());
  {
    RawClient client(server.port());
    client.send(post_head("/echo", "Transfer-Encoding: chunked\r\n") +
                "5;name=value\r\nhello\r\n0\r\nX-Checksum: 1\r\n\r\n");
    ASSERT_TRUE(client.read_until("bytes=5"));
  }
  {
    RawClient client(server.port());
    client.send(post_head("/echo", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\nX-Trailer: " +
                std::string(70'000, 'a') + "\r\n\r\n");
    ASSERT_TRUE(client.read_until("\r\n\r\n"));
    const bool refused = client.received().starts_with("HTTP/1.1 400 ") || client.received().starts_with("HTTP/1.1 431 ");
    EXPECT_TRUE(refused) << client.received().substr(0, 40);
    EXPECT_TRUE(client.closed_within(3s));
  }
  EXPECT_EQ(run_curl({server.url("/echo")}).status, 200u);
}

TEST(Http1Bodies, EndlessFramingCostsNoMemory) {
  LocalServer server(test_router());
  struct Case {
    std::string name;
    std::string prefix;
    std::string filler;
  } cases[] = {
      {"trailer fields", "5\r\nhello\r\n0\r\n", "X-Trailer: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n"},
      {"chunk extension", "5;", "ext=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;"},
      {"header fields", "", "X-Field: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n"},
  };
  for (const auto& c : cases) {
    // Warm up the server's buffers before the peak is taken.
    ASSERT_EQ(run_curl({server.url("/echo")}).status, 200u);
    reset_peak_resident();
    const std::size_t before = resident_kib();
    RawClient client(server.port());
    const std::string head = c.name == "header fields" ? "POST /echo HTTP/1.1\r\nHost: a\r\n"
                                                       : post_head("/echo", "Transfer-Encoding: chunked\r\n");
    const std::size_t sent = send_endlessly(client, head + c.prefix, c.filler);
    EXPECT_GT(sent, std::size_t{64 * 1024}) << c.name;
    EXPECT_LT(peak_resident_kib(), before + 8 * 1024) << c.name << ": " << sent << " bytes sent";
    EXPECT_TRUE(client.closed_within(5s)) << c.name;
  }
  EXPECT_EQ(run_curl({server.url("/echo")}).status, 200u);
}

TEST(Http1Bodies, ARefusedBodyIsNotHeld) {
  AppState state = make_test_state(temp_folder("refused-body"));
  LocalServer server(build_router(state));
  ASSERT_EQ(run_curl({server.url("/health")}).status, 200u);
  reset_peak_resident();
  const std::size_t before = resident_kib();
  // The request guard refuses a POST without a JSON body type.
  RawClient client(server.port());
  const std::size_t sent =
      send_endlessly(client, post_head("/v1/responses", "Content-Length: 33554432\r\n"), "{}{}{}{}");
  EXPECT_LT(peak_resident_kib(), before + 8 * 1024) << sent << " bytes sent";
  ASSERT_TRUE(client.read_until("\r\n\r\n"));
  EXPECT_TRUE(client.received().starts_with("HTTP/1.1 415 ")) << client.received().substr(0, 40);
  EXPECT_NE(client.received().find("JSON_REQUIRED"), std::string::npos);
  EXPECT_NE(client.received().find("Connection: close\r\n"), std::string::npos);
}

// A body its route did not read is not read afterwards either, however
// small: the answer closes the connection, and a request behind it is not served.
TEST(Http1Bodies, AnUnreadBodyIsNotReadAndTheAnswerClosesTheConnection) {
  LocalServer server(test_router());
  for (const std::string& body : {std::string("Content-Length: 5\r\n\r\nhello"),
                                 std::string("Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")}) {
    RawClient client(server.port());
    client.send("POST /refuse HTTP/1.1\r\nHost: localhost\r\n" + body + "GET /echo HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(client.read_until("refused")) << body;
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 403 ")) << body;
    EXPECT_NE(client.received().find("Connection: close\r\n"), std::string::npos) << body;
    EXPECT_TRUE(client.closed_within(3s)) << body;
    EXPECT_EQ(client.received().find("bytes="), std::string::npos) << body;
  }
}

// The lingering read's deadline seen in the same turn as the client's close:
// once the lingering is over nothing of it may touch the socket, which the
// connection may have closed (a crash under floods of refused bodies) or
// still use. Here it waits on it, and that wait must not be cancelled.
TEST(Http1Bodies, ALingeringDeadlineThatComesWithTheClosesLeavesTheSocketAlone) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket server = acceptor.accept();
  bool lingered = false;
  std::optional<boost::system::error_code> waited;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await discard_until_closed(server);
        lingered = true;
        boost::system::error_code ec;
        co_await server.async_wait(asio::ip::tcp::socket::wait_error, asio::redirect_error(asio::use_awaitable, ec));
        waited = ec;
      },
      asio::detached);
  // The only thread is busy past the second's deadline, and the client
  // closes meanwhile: both are seen together.
  asio::post(io, [&] {
    std::this_thread::sleep_for(1200ms);
    client.close();
  });
  io.run_for(2s);
  EXPECT_TRUE(lingered);
  EXPECT_NE(waited, boost::system::error_code(asio::error::operation_aborted));
}

// Over HTTP/2 the stream is reset with NO_ERROR once the answer is out: the
// client sends no more of the body than its first window, and the
// connection serves on.
TEST(Http2Requests, AnUnreadBodyEndsItsStreamNotTheConnection) {
  LocalServer server(test_router());
  Http2Client client(server.port());
  const std::string body(1024 * 1024, 'x');
  const auto refused = client.request("POST", "/refuse", {}, body);
  ASSERT_TRUE(client.run(5s));
  EXPECT_EQ(client.answers[refused].status, 403u);
  EXPECT_EQ(client.answers[refused].body, "refused");
  EXPECT_EQ(client.answers[refused].reset_code, std::uint32_t{NGHTTP2_NO_ERROR});
  EXPECT_GE(client.bodies_to_send[refused].size(), body.size() - 64 * 1024);
  const auto next = client.request("POST", "/echo", {}, "ok");
  ASSERT_TRUE(client.run(5s));
  EXPECT_EQ(client.answers[next].body, "bytes=2");
  EXPECT_FALSE(client.goaway);
}

TEST(Http1Bodies, ContinueOnlyWhenTheRouteReadsTheBody) {
  LocalServer server(test_router());
  {
    RawClient client(server.port());
    client.send(post_head("/echo", "Content-Length: 5\r\nExpect: 100-continue\r\n"));
    ASSERT_TRUE(client.read_until("HTTP/1.1 100 Continue\r\n\r\n"));
    client.send("hello");
    EXPECT_TRUE(client.read_until("bytes=5"));
  }
  {
    // Refused first: the error comes without 100, and the body that was
    // never asked for cannot follow on this connection.
    RawClient client(server.port());
    client.send(post_head("/refuse", "Content-Length: 5\r\nExpect: 100-continue\r\n"));
    ASSERT_TRUE(client.read_until("refused"));
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 403 ")) << client.received().substr(0, 40);
    EXPECT_EQ(client.received().find("100 Continue"), std::string::npos);
    EXPECT_NE(client.received().find("Connection: close\r\n"), std::string::npos);
  }
  {
    // HTTP/1.0 knows no 100: the body is simply awaited.
    RawClient client(server.port());
    client.send(post_head("/echo", "Content-Length: 5\r\nExpect: 100-continue\r\n", "HTTP/1.0"));
    EXPECT_TRUE(client.silent_for(300ms));
    client.send("hello");
    EXPECT_TRUE(client.read_until("bytes=5"));
    EXPECT_TRUE(client.received().starts_with("HTTP/1.0 200 ")) << client.received().substr(0, 40);
  }
}

class EitherProtocol : public ::testing::TestWithParam<CurlProtocol> {};

TEST_P(EitherProtocol, AThrowingRouterGives500WithTheFixedHeaders) {
  LocalServer server(test_router());
  auto failed = run_curl({GetParam().flag, server.url("/throw")});
  EXPECT_EQ(failed.status, 500u);
  bool framing = false;
  for (const auto& [name, value] : failed.headers)
    if (ascii_iequals(name, "x-frame-options")) framing = value == "DENY";
  EXPECT_TRUE(framing);
  EXPECT_EQ(run_curl({GetParam().flag, server.url("/echo")}).status, 200u);
}

TEST_P(EitherProtocol, AStreamInProgressIsNotIdle) {
  auto events = std::make_shared<Events>();
  ServerLimits limits;
  limits.idle_timeout = 200ms;
  LocalServer server(test_router(events), limits);
  CurlStream client({GetParam().flag, server.url("/events")});
  ASSERT_TRUE(client.wait_for("data: one\n\n"));
  std::this_thread::sleep_for(800ms);
  events->send_second = true;
  EXPECT_TRUE(client.wait_for("data: two\n\n")) << client.output();
}

INSTANTIATE_TEST_SUITE_P(Protocols, EitherProtocol,
                         ::testing::Values(CurlProtocol{"http1", "--http1.1"}, CurlProtocol{"h2", "--http2-prior-knowledge"}),
                         [](const auto& info) { return info.param.name; });

ServerLimits short_limits() {
  ServerLimits limits;
  limits.head_timeout = 300ms;
  limits.idle_timeout = 400ms;
  limits.preface_timeout = 300ms;
  return limits;
}

TEST(Timeouts, SlowAndSilentClientsAreClosed) {
  LocalServer server(test_router(), short_limits());
  {
    // A head trickled without end: closed by the head's time, not when the
    // client tires.
    RawClient client(server.port());
    const auto start = std::chrono::steady_clock::now();
    client.send("GET /echo HTTP/1.1\r\n");
    bool closed = false;
    for (int i = 0; i < 60 && !closed; ++i) {
      closed = !client.send("X-Drip: 1\r\n") || client.closed_within(50ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  {
    RawClient client(server.port());
    client.send("PRI * HTTP/2.0\r\n");
    EXPECT_TRUE(client.closed_within(2s));
  }
  {
    // The whole preface, but never the SETTINGS that completes it.
    RawClient client(server.port());
    client.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    EXPECT_TRUE(client.closed_within(3s));
  }
  {
    RawClient client(server.port());
    client.send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_TRUE(client.read_until("bytes=0"));
    const auto answered = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.closed_within(3s));
    EXPECT_GE(std::chrono::steady_clock::now() - answered, 300ms);
  }
  {
    // A keep-alive connection that is used is kept past the idle time.
    RawClient client(server.port());
    for (int i = 0; i < 4; ++i) {
      client.clear();
      client.send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n");
      EXPECT_TRUE(client.read_until("bytes=0"));
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(client.send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_FALSE(client.closed_within(100ms));
  }
}

TEST(Timeouts, AnIdleHttp2ConnectionGetsGoaway) {
  LocalServer server(test_router(), short_limits());
  Http2Client client(server.port());
  client.request("GET", "/echo", {});
  ASSERT_TRUE(client.run(3s));
  EXPECT_EQ(client.answers.begin()->second.status, 200u);
  EXPECT_FALSE(client.goaway);
  const auto answered = std::chrono::steady_clock::now();
  client.run(3s, [&] { return client.server_closed; });
  EXPECT_TRUE(client.goaway);
  EXPECT_TRUE(client.server_closed);
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 300ms);
}

// While every connection is at work for its client, none gives way: a new
// one waits until one may.
TEST(Connections, PastTheCapAcceptingWaitsForAConnectionToGiveWay) {
  auto events = std::make_shared<Events>();
  ServerLimits limits;
  limits.max_connections = 2;
  LocalServer server(test_router(events), limits);
  RawClient streaming(server.port());
  streaming.send("GET /events HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(streaming.read_until("data: one\n\n"));
  RawClient slow(server.port());
  slow.send("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!events->slow_started && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(events->slow_started);
  RawClient third(server.port());
  third.send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(third.silent_for(150ms));
  // Answered, the slow one waits for nothing but its client.
  EXPECT_TRUE(third.read_until("bytes=0"));
  EXPECT_TRUE(slow.read_until("slow"));
  EXPECT_TRUE(slow.closed_within(1s));
  EXPECT_FALSE(streaming.closed_within(100ms));
}

TEST(Shutdown, OpenRequestsFinishIdleOnesCloseAtOnce) {
  auto events = std::make_shared<Events>();
  LocalServer server(test_router(events));
  RawClient idle(server.port());
  auto slow = std::async(std::launch::async, [&] { return run_curl({server.url("/slow")}); });
  // curl may take longer to start than the handler takes to answer.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!events->slow_started && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(events->slow_started);
  server.server().shutdown(2s);
  EXPECT_TRUE(idle.closed_within(1s));
  const auto answer = slow.get();
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "slow");
  EXPECT_TRUE(server.wait_served(1s));
}

TEST(Shutdown, AHandlerThatDoesNotReturnHoldsNothingPastTheDeadline) {
  LocalServer server(test_router());
  RawClient client(server.port());
  client.send("GET /forever HTTP/1.1\r\nHost: a\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  server.server().shutdown(300ms);
  EXPECT_TRUE(server.wait_served(2s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_TRUE(client.closed_within(1s));
}

TEST(Shutdown, Http2ConnectionsGetGoaway) {
  LocalServer server(test_router());
  Http2Client client(server.port());
  client.request("GET", "/echo", {});
  ASSERT_TRUE(client.run(3s));
  const auto slow = client.request("GET", "/slow", {});
  client.run(100ms, [] { return false; });
  server.server().shutdown(2s);
  client.run(3s, [&] { return client.server_closed; });
  EXPECT_TRUE(client.goaway);
  // The stream open at the shutdown still got its answer.
  EXPECT_EQ(client.answers[slow].status, 200u);
  EXPECT_EQ(client.answers[slow].body, "slow");
  EXPECT_TRUE(client.server_closed);
  EXPECT_TRUE(server.wait_served(1s));
}

// A streamed answer whose producer fails is never ended as if whole: the
// HTTP/1.1 connection closes without the last chunk, the HTTP/2 stream is
// reset with INTERNAL_ERROR and its connection serves on.
TEST(StreamedAnswers, ABrokenOneIsNeverEndedAsWhole) {
  LocalServer server(test_router());
  RawClient client(server.port());
  client.send("GET /broken HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_TRUE(client.closed_within(3s));
  EXPECT_NE(client.received().find("part"), std::string::npos) << client.received();
  EXPECT_EQ(client.received().find("\r\n0\r\n\r\n"), std::string::npos) << client.received();
  Http2Client http2(server.port());
  const auto broken = http2.request("GET", "/broken", {});
  ASSERT_TRUE(http2.run(3s));
  EXPECT_EQ(http2.answers[broken].reset_code, std::uint32_t{NGHTTP2_INTERNAL_ERROR});
  const auto next = http2.request("GET", "/echo", {});
  ASSERT_TRUE(http2.run(3s));
  EXPECT_EQ(http2.answers[next].body, "bytes=0");
}

TEST(Http2Requests, SplitCookieFieldsArriveJoined) {
  LocalServer server(test_router());
  Http2Client client(server.port());
  const auto id = client.request("GET", "/cookie", {{"cookie", "a=1"}, {"accept", "*/*"}, {"cookie", "b=2"}});
  ASSERT_TRUE(client.run(3s));
  EXPECT_EQ(client.answers[id].body, "a=1; b=2");
}

TEST(Http2Requests, BodiesOneConnectionHoldsAreCapped) {
  ServerLimits limits;
  limits.http2_body_buffer_bytes = 1024 * 1024;
  LocalServer server(test_router(), limits);
  Http2Client client(server.port());
  const std::string body(700 * 1024, 'x');
  const auto first = client.request("POST", "/hold", {}, body);
  const auto second = client.request("POST", "/hold", {}, body);
  ASSERT_TRUE(client.run(10s));
  std::vector<unsigned> statuses{client.answers[first].status, client.answers[second].status};
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<unsigned>{200, 413}));
  // Alone, the same body passes.
  const auto alone = client.request("POST", "/hold", {}, body);
  ASSERT_TRUE(client.run(10s));
  EXPECT_EQ(client.answers[alone].body, "bytes=" + std::to_string(body.size()));
}

// ---------------------------------------------------------------- the built server

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  DIR* folder = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!folder) return 0;
  while (auto* entry = ::readdir(folder))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(folder);
  return count;
}

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++count;
  return count;
}

bool health_answers(unsigned short port, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    auto answer = http_get("127.0.0.1", port, "/health");
    if (answer && answer->starts_with("HTTP/1.1 200 ")) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(BuiltServerConnections, RunningOutOfDescriptorsIsSurvived) {
  const auto data = temp_folder("descriptors");
  const unsigned short port = free_port();
  ServerProcess server({"--data-dir", data.string(), "--port", std::to_string(port)});
  ASSERT_EQ(server.read_line(), "SERVER_READY port=" + std::to_string(port) + " transport=http");
  // Lowered once it runs (the server takes its hard limit at start), to one
  // above the lowest free number: past the first connection none is left,
  // however the connections are shared out.
  const rlimit low{lowest_free_descriptor(server.pid()) + 1, 64};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<RawClient> clients;
  for (int i = 0; i < 8; ++i) clients.emplace_back(port);
  for (int i = 0; i < 100 && server.stderr_text().empty(); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_of(server.stderr_text(), "ACCEPT_RESOURCES_EXHAUSTED\n"), 1u) << server.stderr_text();
  clients.clear();
  EXPECT_TRUE(health_answers(port, 5s)) << server.stderr_text();
  EXPECT_EQ(server.stderr_text(), "ACCEPT_RESOURCES_EXHAUSTED\n");
}

// Services start with a soft limit of 1024; the server takes the hard limit.
TEST(BuiltServerConnections, TheServerTakesTheHardDescriptorLimit) {
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  if (saved.rlim_max < 512) GTEST_SKIP() << "hard descriptor limit " << saved.rlim_max;
  rlimit low = saved;
  low.rlim_cur = 256;
  ::setrlimit(RLIMIT_NOFILE, &low);
  const auto data = temp_folder("soft-limit");
  const unsigned short port = free_port();
  ServerProcess server({"--data-dir", data.string(), "--port", std::to_string(port)});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(server.read_line(), "SERVER_READY port=" + std::to_string(port) + " transport=http");
  rlimit seen{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, saved.rlim_max);
  EXPECT_EQ(seen.rlim_max, saved.rlim_max);
}

TEST(BuiltServerConnections, AThousandKeepAliveConnections) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 2500) GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
  rlimit raised = limit;
  raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 2500);
  ::setrlimit(RLIMIT_NOFILE, &raised);
  const auto data = temp_folder("thousand");
  const unsigned short port = free_port();
  ServerProcess server({"--data-dir", data.string(), "--port", std::to_string(port)});
  ASSERT_EQ(server.read_line(), "SERVER_READY port=" + std::to_string(port) + " transport=http");
  ASSERT_TRUE(health_answers(port, 5s));
  // The probe's own connection closes first.
  std::this_thread::sleep_for(100ms);
  const std::size_t idle = open_descriptors(server.pid());

  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  // One after the other, so that the listen backlog is never what is tested.
  std::vector<RawClient> clients;
  std::size_t answered = 0;
  for (int i = 0; i < 1000; ++i) {
    clients.emplace_back(port);
    ASSERT_TRUE(clients.back().connected()) << i;
    clients.back().send(request);
    answered += clients.back().read_until("\"status\":\"ok\"") ? 1 : 0;
  }
  EXPECT_EQ(answered, 1000u);
  // All of them stay open, and serve a second request.
  EXPECT_GE(open_descriptors(server.pid()), idle + 1000);
  answered = 0;
  for (auto& client : clients) {
    client.clear();
    client.send(request);
    answered += client.read_until("\"status\":\"ok\"") ? 1 : 0;
  }
  EXPECT_EQ(answered, 1000u);
  clients.clear();
  std::size_t now = open_descriptors(server.pid());
  for (int i = 0; i < 250 && now > idle; ++i) {
    std::this_thread::sleep_for(20ms);
    now = open_descriptors(server.pid());
  }
  // A file the server reads for a moment may be open when either count is taken.
  EXPECT_LE(now, idle + 1);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace
