// Clients that hold the server with slowness rather than bytes: bodies that
// trickle, requests that never end, answers nobody takes, many sockets from
// one address, callers refused on their head, and framing that strays from
// HTTP/1.1.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ai-core/tokens.hpp"
#include "ai-core/unicode.hpp"
#include "ai-platform/interval_timer.hpp"
#include "ai-server/front_door/body_budget.hpp"
#include "ai-server/front_door/client_pace.hpp"
#include "ai-server/front_door/event_stream.hpp"
#include "ai-server/front_door/memory_trim.hpp"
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

HttpResponse text(unsigned status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.set_header("content-type", "text/plain");
  response.body = std::move(body);
  return response;
}

struct Seen {
  std::atomic<bool> flood_ended = false;
  std::atomic<bool> trickle_ended = false;
  std::atomic<int> big_calls = 0;
};

// A request with x-key is its key's (as the request guard would make it),
// for the server's budget; any other has no key.
// /echo reads its body (503 "busy" when the server's budget refuses it);
// /work reads it, then works 600 ms; /hold waits 300 ms before it reads; /flood streams 64 KiB pieces until its client is
// given up; /trickle streams 1 KiB every 10 ms, and /quiet only keep-alive
// comments every millisecond, until theirs is; /big answers 1 MiB.
Router hostile_router(std::shared_ptr<Seen> seen) {
  return [seen](HttpRequest request) -> asio::awaitable<HttpResponse> {
    if (const auto key = request.header("x-key")) request.auth = Auth{.subject = "key:" + std::string(*key), .authenticated = true};
    const auto path = request.path();
    if (path == "/flood") {
      HttpResponse response = text(200, "");
      response.stream = [seen](BodyWriter& writer) -> asio::awaitable<void> {
        const std::string piece(64 * 1024, 'f');
        while (co_await writer.write(piece)) {
        }
        seen->flood_ended = true;
      };
      co_return response;
    }
    if (path == "/trickle") {
      HttpResponse response = text(200, "");
      response.stream = [seen](BodyWriter& writer) -> asio::awaitable<void> {
        const std::string piece(1024, 't');
        while (co_await writer.write(piece) && co_await writer.pause(10ms)) {
        }
        seen->trickle_ended = true;
      };
      co_return response;
    }
    if (path == "/quiet") {
      co_return event_stream_response([seen](BodyWriter& writer) -> asio::awaitable<void> {
        EventSender events(writer, 1ms);
        while (co_await events.pause(1ms)) {
        }
        seen->trickle_ended = true;
      });
    }
    if (path == "/big") {
      ++seen->big_calls;
      co_return text(200, std::string(1024 * 1024, 'b'));
    }
    if (path == "/hold") co_await sleep_for(300ms);
    if (!co_await request.read_body()) co_return text(400, "unreadable");
    if (request.body_over_budget) co_return text(503, "busy");
    if (path == "/work") co_await sleep_for(600ms);
    co_return text(200, "bytes=" + std::to_string(request.body.size()));
  };
}

// The pace of the servers a test makes; the defaults again at its end.
class PaceForTest {
 public:
  explicit PaceForTest(ClientPace pace) { set_client_pace(pace); }
  ~PaceForTest() { set_client_pace(ClientPace{}); }
};

ClientPace slow_pace() {
  ClientPace pace;
  pace.body_timeout = 300ms;
  pace.body_min_rate = 1000;
  pace.send_timeout = 300ms;
  return pace;
}

ServerLimits patient_limits() {
  ServerLimits limits;
  limits.idle_timeout = 10s;
  return limits;
}

// A loopback connection from another address of 127.0.0.0/8.
class SourcedClient {
 public:
  SourcedClient(unsigned short port, const std::string& source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  SourcedClient(SourcedClient&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ~SourcedClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // True when the server closed within `timeout`.
  bool closed_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return true;
    }
  }
  // Sends `request` and reads until `text` came, within `timeout`.
  bool ask(std::string_view request, std::string_view text, std::chrono::milliseconds timeout = 5s) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      received.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// Opens a stream whose request never ends: HEADERS without END_STREAM, then nothing.
std::int32_t open_endless(Http2Client& client, const std::string& path) {
  std::vector<std::pair<std::string, std::string>> fields{{":method", "POST"},
                                                          {":path", path},
                                                          {":scheme", "http"},
                                                          {":authority", "localhost"},
                                                          {"content-type", "text/plain"}};
  std::vector<nghttp2_nv> nva;
  for (auto& [name, value] : fields)
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                   name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider provider{};
  provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                              nghttp2_data_source*, void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
  const std::int32_t id = nghttp2_submit_request(static_cast<nghttp2_session*>(client.session), nullptr, nva.data(),
                                                 nva.size(), &provider, nullptr);
  client.answers[id];
  return id;
}

// Opens a stream whose body the test hands out piece by piece: what
// `pending` holds goes with the next run after `nghttp2_session_resume_data`.
std::int32_t open_paced(Http2Client& client, const std::string& path, std::string& pending) {
  std::vector<std::pair<std::string, std::string>> fields{
      {":method", "POST"}, {":path", path}, {":scheme", "http"}, {":authority", "localhost"}};
  std::vector<nghttp2_nv> nva;
  for (auto& [name, value] : fields)
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                   name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider provider{};
  provider.source.ptr = &pending;
  provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length, std::uint32_t*,
                              nghttp2_data_source* source, void*) -> ssize_t {
    auto& bytes = *static_cast<std::string*>(source->ptr);
    if (bytes.empty()) return NGHTTP2_ERR_DEFERRED;
    const std::size_t n = std::min(length, bytes.size());
    std::memcpy(buffer, bytes.data(), n);
    bytes.erase(0, n);
    return static_cast<ssize_t>(n);
  };
  const std::int32_t id = nghttp2_submit_request(static_cast<nghttp2_session*>(client.session), nullptr, nva.data(),
                                                 nva.size(), &provider, nullptr);
  client.answers[id];
  return id;
}

// The client takes no answer bytes: its streams' windows start at 0.
void close_window(Http2Client& client) {
  const nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0};
  nghttp2_submit_settings(static_cast<nghttp2_session*>(client.session), NGHTTP2_FLAG_NONE, &window, 1);
}

// A loopback client with a 4 KiB receive buffer that reads only when told:
// its kernel takes a few KiB of an answer, then nothing more.
class NonReadingClient {
 public:
  explicit NonReadingClient(unsigned short port) : fd_(connect_loopback(port, 4096)) {}
  ~NonReadingClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  NonReadingClient(const NonReadingClient&) = delete;
  NonReadingClient& operator=(const NonReadingClient&) = delete;
  bool send(std::string_view bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads what came, at most `most` bytes, without waiting.
  std::size_t take(std::size_t most) {
    std::string chunk(most, '\0');
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

 private:
  int fd_ = -1;
};

// One HTTP/2 GET with prior knowledge from a client that opens its windows
// as wide as they go, so that the server may send all it likes.
std::string wide_open_http2_get(const std::string& path) {
  const std::string block =
      http2_header_block({{":method", "GET"}, {":path", path}, {":scheme", "http"}, {":authority", "localhost"}});
  const std::uint32_t widest = 0x7fffffff;
  return std::string(http2_preface) + http2_frame(0x4, 0, 0, std::string("\0\x04", 2) + http2_number(widest)) +
         http2_frame(0x8, 0, 0, http2_number(widest - 65535)) + http2_frame(0x1, 0x5, 1, block);
}

// ---------------------------------------------------------------- request bodies

TEST(SlowBodies, AnHttp1BodyMustKeepItsMinimumRate) {
  PaceForTest pace(slow_pace());
  LocalServer server(hostile_router(std::make_shared<Seen>()), patient_limits());
  {
    // A byte every 100 ms: each read moves, but the body falls behind.
    RawClient client(server.port());
    client.send(post_head("/echo", "Content-Length: 100\r\n"));
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) closed = !client.send("x") || client.closed_within(100ms);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  {
    // 2,000 bytes a second over 1.5 s: past the body's first time, within its rate.
    RawClient client(server.port());
    client.send(post_head("/echo", "Content-Length: 3000\r\n"));
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(client.send(std::string(100, 'x'))) << i;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(client.read_until("bytes=3000")) << client.received();
  }
}

// Fast enough for the rate, a body still has an end: 2,000 bytes a second
// keep well ahead of 1,000, and the body is cut off at its overall limit:
// the HTTP/1.1 connection is closed, the HTTP/2 stream reset.
TEST(SlowBodies, ABodyFastEnoughForTheRateStillHasAnOverallLimit) {
  ClientPace paced = slow_pace();
  paced.body_time_limit = 1s;
  PaceForTest pace(paced);
  LocalServer server(hostile_router(std::make_shared<Seen>()), patient_limits());
  {
    RawClient client(server.port());
    client.send(post_head("/echo", "Content-Length: 10000\r\n"));
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) closed = !client.send(std::string(100, 'x')) || client.closed_within(50ms);
    EXPECT_TRUE(closed) << client.received();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(client.received().find("bytes="), std::string::npos);
  }
  Http2Client client(server.port());
  std::string pending;
  const auto id = open_paced(client, "/echo", pending);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100 && !client.answers[id].ended && !client.server_closed; ++i) {
    pending += std::string(100, 'x');
    nghttp2_session_resume_data(static_cast<nghttp2_session*>(client.session), id);
    client.pump(50ms);
  }
  EXPECT_TRUE(client.answers[id].ended);
  EXPECT_EQ(client.answers[id].reset_code, std::uint32_t{NGHTTP2_CANCEL});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(client.answers[id].body.find("bytes="), std::string::npos);
}

TEST(SlowBodies, ARouteWorkingAfterItsBodyIsNotCutOff) {
  ServerLimits limits;
  limits.idle_timeout = 300ms;
  LocalServer server(hostile_router(std::make_shared<Seen>()), limits);
  RawClient client(server.port());
  client.send(post_head("/work", "Content-Length: 5\r\n") + "hello");
  EXPECT_TRUE(client.read_until("bytes=5", 3s)) << client.received();
}

TEST(SlowBodies, AnHttp2RequestThatNeverEndsDoesNotHoldItsConnection) {
  PaceForTest pace(slow_pace());
  ServerLimits limits;
  limits.idle_timeout = 400ms;
  LocalServer server(hostile_router(std::make_shared<Seen>()), limits);
  Http2Client client(server.port());
  const auto id = open_endless(client, "/echo");
  client.run(5s, [&] { return client.server_closed; });
  EXPECT_TRUE(client.answers[id].ended);
  EXPECT_EQ(client.answers[id].reset_code, std::uint32_t{NGHTTP2_CANCEL});
  EXPECT_TRUE(client.goaway);
  EXPECT_TRUE(client.server_closed);
}

// A body is let in as the route asks for it: a route that refuses on the
// head alone has taken no more than the stream's first window.
TEST(SlowBodies, AnHttp2BodyComesInOnlyOnceTheRouteReadsIt) {
  LocalServer server(hostile_router(std::make_shared<Seen>()));
  Http2Client client(server.port());
  const std::string body(1024 * 1024, 'x');
  const auto id = client.request("POST", "/hold", {}, body);
  client.pump(150ms);
  EXPECT_GE(client.bodies_to_send[id].size(), body.size() - 64 * 1024);
  ASSERT_TRUE(client.run(5s));
  EXPECT_EQ(client.answers[id].body, "bytes=" + std::to_string(body.size()));
}

// ---------------------------------------------------------------- answers nobody takes

TEST(SlowAnswers, AStreamedHttp1AnswerNobodyReadsIsGivenUp) {
  auto seen = std::make_shared<Seen>();
  PaceForTest pace(slow_pace());
  LocalServer server(hostile_router(seen), patient_limits());
  RawClient client(server.port());
  client.send("GET /flood HTTP/1.1\r\nHost: a\r\n\r\n");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!seen->flood_ended && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(seen->flood_ended);
}

// The socket's buffer takes megabytes of an answer after its client stopped
// reading, and every keep-alive after that: only bytes the client's side
// acknowledges are progress. One that keeps taking, however slowly, is served.
// The server's giving up shows as the producer's end: its reset may not reach
// a client whose buffer is full.
TEST(SlowAnswers, AnAnswerIsGivenUpWhenItsClientTakesNothingWhateverTheSocketBuffers) {
  struct Case {
    std::string name;
    bool http2;
    std::string path;
    bool reads;
  } cases[] = {
      {"HTTP/1.1 pieces", false, "/trickle", false},
      {"HTTP/1.1 keep-alive comments", false, "/quiet", false},
      {"HTTP/2 pieces", true, "/trickle", false},
      {"HTTP/2 keep-alive comments", true, "/quiet", false},
      {"HTTP/1.1 read slowly", false, "/trickle", true},
      {"HTTP/2 read slowly", true, "/trickle", true},
  };
  ClientPace pace = slow_pace();
  pace.send_timeout = 500ms;
  PaceForTest paced(pace);
  for (const auto& c : cases) {
    auto seen = std::make_shared<Seen>();
    LocalServer server(hostile_router(seen), patient_limits());
    NonReadingClient client(server.port());
    ASSERT_TRUE(client.send(c.http2 ? wide_open_http2_get(c.path) : "GET " + c.path + " HTTP/1.1\r\nHost: a\r\n\r\n"))
        << c.name;
    const auto start = std::chrono::steady_clock::now();
    // The client's kernel takes a few KiB first, a keep-alive at a time.
    const auto watched = c.reads ? 2s : 8s;
    std::size_t taken = 0;
    while (!seen->trickle_ended && std::chrono::steady_clock::now() - start < watched) {
      if (c.reads) taken += client.take(512);
      std::this_thread::sleep_for(20ms);
    }
    if (c.reads) {
      EXPECT_FALSE(seen->trickle_ended) << c.name << ": " << taken << " bytes taken";
      EXPECT_GT(taken, std::size_t{8 * 1024}) << c.name;
    } else {
      EXPECT_TRUE(seen->trickle_ended) << c.name;
    }
  }
}

TEST(SlowAnswers, AnHttp2ClientWithAClosedWindowHoldsLittleAndIsClosed) {
  auto seen = std::make_shared<Seen>();
  ClientPace slow = slow_pace();
  slow.send_timeout = 500ms;
  slow.http2_answer_buffer_bytes = 2 * 1024 * 1024;
  PaceForTest pace(slow);
  LocalServer server(hostile_router(seen), patient_limits());
  Http2Client client(server.port());
  close_window(client);
  for (int i = 0; i < 20; ++i) client.request("GET", "/big", {});
  client.pump(300ms);
  // Two answers fill what the connection may hold; the others wait unbuilt.
  EXPECT_LE(seen->big_calls.load(), 3);
  client.run(5s, [&] { return client.server_closed; });
  EXPECT_TRUE(client.server_closed);
  // A client that reads gets its answers.
  Http2Client reader(server.port());
  const auto id = reader.request("GET", "/big", {});
  ASSERT_TRUE(reader.run(5s));
  EXPECT_EQ(reader.answers[id].body.size(), std::size_t{1024 * 1024});
}

// ---------------------------------------------------------------- connections

// Past its share, an address's connection that has waited longest for its
// client alone gives way to its new one: one program holding its share with
// requests it never finishes, or idle, cannot lock out another program on
// the same address. Connections at work for their client never give way.
TEST(ConnectionShares, PastItsShareAnAddresssLongestWaitingConnectionGivesWay) {
  ClientPace three;
  three.max_connections_per_peer = 3;
  PaceForTest pace(three);
  LocalServer server(hostile_router(std::make_shared<Seen>()), patient_limits());
  // A body that never comes, on each of the first two; the third is idle.
  std::vector<std::unique_ptr<Http2Client>> endless;
  for (int i = 0; i < 2; ++i) {
    endless.push_back(std::make_unique<Http2Client>(server.port()));
    open_endless(*endless.back(), "/echo");
    endless.back()->pump(50ms);
  }
  RawClient idle(server.port());
  std::this_thread::sleep_for(100ms);
  std::vector<std::unique_ptr<RawClient>> others;
  for (int round = 0; round < 3; ++round) {
    others.push_back(std::make_unique<RawClient>(server.port()));
    others.back()->send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(others.back()->read_until("bytes=0")) << round;
  }
  // Oldest first: both endless requests and the idle connection gave way.
  for (auto& client : endless) EXPECT_FALSE(client->pump(300ms));
  EXPECT_TRUE(idle.closed_within(1s));
  // A share of connections at work for their client is kept whole.
  std::vector<std::unique_ptr<RawClient>> working;
  for (int i = 0; i < 3; ++i) {
    working.push_back(std::make_unique<RawClient>(server.port()));
    working.back()->send(post_head("/work", "Content-Length: 2\r\n") + "ok");
  }
  std::this_thread::sleep_for(200ms);
  RawClient refused(server.port());
  EXPECT_TRUE(refused.closed_within(1s));
  for (auto& client : working) EXPECT_TRUE(client->read_until("bytes=2"));
  // Another address has a share of its own.
  SourcedClient other(server.port(), "127.0.0.2");
  EXPECT_TRUE(other.ask("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n", "bytes=0"));
}

// An event stream that waits for its job's next event only waits: past its
// address's share it gives way to a new connection as an idle one does, over
// either protocol. Its client resumes it with Last-Event-ID.
TEST(ConnectionShares, AnEventStreamWaitingForItsJobGivesWay) {
  ClientPace one;
  one.max_connections_per_peer = 1;
  PaceForTest pace(one);
  AppState state = make_test_state(temp_folder("waiting-stream"));
  Job job;
  job.metadata.id = "j1";
  job.metadata.owner = "key:other";
  job.metadata.status = JobStatus::queued;
  job.metadata.receipt_hash = sha256_hex("receipt");
  state.shared->value.jobs.push_back(std::move(job));
  LocalServer server(build_router(state), patient_limits());
  const std::string health = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  {
    RawClient stream(server.port());
    stream.send("GET /api/v1/jobs/j1/events HTTP/1.1\r\nHost: localhost\r\nx-job-receipt: receipt\r\n\r\n");
    ASSERT_TRUE(stream.read_until("event: state")) << stream.received();
    RawClient fresh(server.port());
    EXPECT_TRUE(fresh.send(health) && fresh.read_until("HTTP/1.1 200 ")) << fresh.received();
    EXPECT_TRUE(stream.closed_within(1s));
  }
  Http2Client stream(server.port());
  const auto id = stream.request("GET", "/api/v1/jobs/j1/events", {{"x-job-receipt", "receipt"}});
  for (int i = 0; i < 100 && stream.answers[id].body.find("event: state") == std::string::npos; ++i) stream.pump(50ms);
  ASSERT_NE(stream.answers[id].body.find("event: state"), std::string::npos) << stream.answers[id].body;
  RawClient fresh(server.port());
  EXPECT_TRUE(fresh.send(health) && fresh.read_until("HTTP/1.1 200 ")) << fresh.received();
  for (int i = 0; i < 40 && stream.pump(50ms); ++i) {
  }
  EXPECT_TRUE(stream.server_closed);
}

// With every connection the server may hold taken, the busiest address's
// longest-waiting one gives way to a new client from anywhere.
TEST(ConnectionShares, AFullServerTakesFromTheBusiestAddress) {
  ServerLimits limits = patient_limits();
  limits.max_connections = 3;
  LocalServer server(hostile_router(std::make_shared<Seen>()), limits);
  SourcedClient busy_first(server.port(), "127.0.0.2");
  std::this_thread::sleep_for(50ms);
  SourcedClient quiet(server.port(), "127.0.0.3");
  std::this_thread::sleep_for(50ms);
  SourcedClient busy_second(server.port(), "127.0.0.2");
  std::this_thread::sleep_for(100ms);
  SourcedClient fresh(server.port(), "127.0.0.4");
  EXPECT_TRUE(fresh.ask("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n", "bytes=0"));
  EXPECT_TRUE(busy_first.closed_within(1s));
  EXPECT_TRUE(quiet.ask("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n", "bytes=0"));
  EXPECT_TRUE(busy_second.ask("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n", "bytes=0"));
}

// The connection cap comes from the descriptors the process has, not a
// fixed 4,096: past that many, a new client is still served at once.
TEST(ConnectionShares, MoreThan4096ConnectionsLeaveRoomForANewClient) {
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  if (saved.rlim_max < 10'000) GTEST_SKIP() << "descriptor limit " << saved.rlim_max;
  rlimit raised = saved;
  raised.rlim_cur = saved.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &raised);
  {
    ServerLimits limits;
    limits.max_connections = connection_limit_for_descriptors();
    LocalServer server(hostile_router(std::make_shared<Seen>()), limits);
    std::vector<SourcedClient> clients;
    clients.reserve(4100);
    for (int i = 0; i < 4100; ++i) {
      clients.emplace_back(server.port(), "127.0.0." + std::to_string(2 + i % 5));
      ASSERT_TRUE(clients.back().connected()) << i;
    }
    RawClient fresh(server.port());
    fresh.send("GET /echo HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(fresh.read_until("bytes=0", 3s));
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// ---------------------------------------------------------------- callers refused on their head

// Sends `prefix`, then `filler` until the server stops taking bytes or the
// announced body has gone; the bytes sent.
std::size_t send_body(RawClient& client, std::string_view prefix, std::size_t length) {
  if (!client.send(prefix)) return 0;
  const std::string block(64 * 1024, ' ');
  std::size_t sent = 0;
  while (sent < length && client.send(block)) sent += block.size();
  return sent;
}

// A keyless caller on a route that needs a key, the routes that take no
// body, the login route that takes a small one, and the job route that
// checks its caller in its handler: a 31 MB body sent to each costs no
// memory, and the answer closes the connection.
TEST(RefusedCallers, NoRouteReadsABodyItDoesNotTake) {
  AppState state = make_test_state(temp_folder("bodiless"));
  Settings settings = state.settings();
  settings.require_client_keys = true;
  state.shared->value.settings.replace(settings);
  LocalServer server(build_router(state));
  ASSERT_EQ(run_curl({server.url("/health")}).status, 200u);
  struct Case {
    std::string method;
    std::string path;
    std::string status;
  } cases[] = {
      {"POST", "/v1/chat/completions", "401"},
      {"POST", "/api/v1/jobs", "401"},
      {"POST", "/api/v1/security/login", "413"},
      {"GET", "/health", "200"},
  };
  const std::size_t length = 31 * 1024 * 1024;
  for (const auto& c : cases) {
    reset_peak_resident();
    const std::size_t before = resident_kib();
    RawClient client(server.port());
    const std::string head = c.method + " " + c.path + " HTTP/1.1\r\nHost: localhost\r\n" +
                             "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    const std::size_t sent = send_body(client, head, length);
    EXPECT_LT(peak_resident_kib(), before + 8 * 1024) << c.path << ": " << sent << " bytes sent";
    ASSERT_TRUE(client.read_until("\r\n\r\n")) << c.path;
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 " + c.status + " ")) << c.path << ": " << client.received().substr(0, 40);
    EXPECT_NE(client.received().find("Connection: close\r\n"), std::string::npos) << c.path;
    EXPECT_TRUE(client.closed_within(3s)) << c.path;
  }
}

// ---------------------------------------------------------------- the server's budget of body bytes

// The server's budget and line for a test; the defaults again at its end.
class BodyBudgetForTest {
 public:
  explicit BodyBudgetForTest(std::size_t bytes, BodyLine line = {}) {
    set_body_budget_bytes(bytes);
    server_body_budget().set_line(line);
  }
  ~BodyBudgetForTest() {
    set_body_budget_bytes(default_body_budget_bytes());
    server_body_budget().set_line(BodyLine{});
  }
};

const BodyCaller keyed_caller{true, "key:a"};
const BodyCaller keyless_caller{false, "account:0"};
const BodyCaller other_account{false, "account:1000"};

// Bodies asking one budget for their turns on a runtime the test runs a
// little at a time.
class BudgetBodies {
 public:
  explicit BudgetBodies(std::size_t budget, BodyLine line = {}) : budget(budget, line) {}

  struct Body {
    std::optional<BodyBudget::Turn> turn;
    bool held() const { return turn && turn->hold; }
    bool refused() const { return turn && !turn->hold; }
    bool waiting() const { return !turn; }
  };

  std::shared_ptr<Body> take(std::size_t bytes, BodyCaller caller) {
    auto body = std::make_shared<Body>();
    asio::co_spawn(
        io,
        [this, body, bytes, caller]() -> asio::awaitable<void> {
          auto taking = budget.take(bytes, caller);
          body->turn = co_await std::move(taking);
        },
        asio::detached);
    run(5ms);
    return body;
  }

  void run(std::chrono::milliseconds period) {
    io.restart();
    io.run_for(period);
  }

  // The runtime goes first: a body still waiting leaves the budget's line as its frame goes.
  BodyBudget budget;
  asio::io_context io;
};

// A body passes alone whatever its size, any other within the budget and
// its caller's part: small ones too, so that the budget bounds them all; a
// small one within its part goes at once, before those that wait.
TEST(BodyBudget, ABodyPassesAloneOthersWithinTheBudgetSmallOnesFirst) {
  constexpr std::size_t mib = 1024 * 1024;
  BudgetBodies bodies(4 * mib);
  auto alone = bodies.take(8 * mib, keyed_caller);
  EXPECT_TRUE(alone->held()) << "a body on its own passes whatever its size";
  auto large = bodies.take(small_body_bytes + 1, keyed_caller);
  auto small = bodies.take(small_body_bytes, BodyCaller{true, "key:b"});
  EXPECT_TRUE(large->waiting());
  EXPECT_TRUE(small->waiting()) << "the budget holds small bodies too";
  EXPECT_EQ(bodies.budget.held(), 8 * mib);
  alone->turn.reset();
  bodies.run(50ms);
  EXPECT_TRUE(large->held() && small->held()) << "their turns come as the room does";
  EXPECT_EQ(bodies.budget.held(), 2 * small_body_bytes + 1);
  // Growing takes its share as a new body does, without waiting.
  auto another = bodies.take(small_body_bytes + 1, BodyCaller{true, "key:c"});
  ASSERT_TRUE(another->held());
  EXPECT_TRUE(large->turn->hold->grow_to(256 * 1024));
  EXPECT_FALSE(large->turn->hold->grow_to(4 * mib));
  EXPECT_EQ(large->turn->hold->bytes(), 256 * 1024);
  another->turn.reset();
  small->turn.reset();
  EXPECT_TRUE(large->turn->hold->grow_to(4 * mib)) << "alone in the budget";
  large->turn.reset();
  EXPECT_EQ(bodies.budget.held(), 0u);

  BudgetBodies first(4 * mib);
  auto holder = first.take(3 * mib + 512 * 1024, BodyCaller{true, "key:b"});
  auto waits = first.take(600 * 1024, keyed_caller);
  ASSERT_TRUE(holder->held() && waits->waiting());
  EXPECT_TRUE(first.take(small_body_bytes, BodyCaller{true, "key:c"})->held()) << "before the one that waits";
}

// One key's small bodies hold its part of the budget at most, however many
// it sends: the next ones wait their turn, while another key's and a keyless
// caller's go at once.
TEST(BodyBudget, OneKeysSmallBodiesHoldItsPartAtMost) {
  BudgetBodies bodies(4 * 1024 * 1024);
  std::vector<std::shared_ptr<BudgetBodies::Body>> flood;
  for (int i = 0; i < 80; ++i) flood.push_back(bodies.take(small_body_bytes, keyed_caller));
  const auto held = std::count_if(flood.begin(), flood.end(), [](const auto& body) { return body->held(); });
  EXPECT_EQ(static_cast<std::size_t>(held) * small_body_bytes, bodies.budget.caller_held(keyed_caller.name));
  EXPECT_LE(bodies.budget.caller_held(keyed_caller.name), bodies.budget.caller_part(keyed_caller));
  EXPECT_LT(held, 80) << "past its part they wait";
  EXPECT_TRUE(flood.back()->waiting() || flood.back()->refused());
  EXPECT_TRUE(bodies.take(small_body_bytes, BodyCaller{true, "key:b"})->held());
  EXPECT_TRUE(bodies.take(small_body_bytes, keyless_caller)->held());
  EXPECT_LE(bodies.budget.held(), bodies.budget.bytes());
}

// The fair-share rule's shrunk case of units above one: twelve keys hold
// one body of 16 MiB and eleven of 128 KiB to 2.8 MiB, taken while the
// budget was larger and left as it fell to 32 MiB, 4.2 MiB free: a
// thirteenth key's 1 MiB body, a unit of the budget, is read at once.
TEST(BodyBudget, ANewKeysUnitIsReadWhateverTheHoldersHold) {
  constexpr std::size_t kib = 1024;
  BudgetBodies bodies(64 * 1024 * kib);
  std::vector<std::shared_ptr<BudgetBodies::Body>> held;
  const std::size_t sizes[] = {16 * 1024 * kib, 2'867 * kib, 2'867 * kib, 2'867 * kib, 2'586 * kib, 128 * kib,
                               128 * kib,       128 * kib,   128 * kib,   128 * kib,   128 * kib,   128 * kib};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    held.push_back(bodies.take(sizes[i], BodyCaller{true, "key:" + std::to_string(i)}));
    ASSERT_TRUE(held.back()->held()) << i;
  }
  bodies.budget.set_bytes(32 * 1024 * kib);
  ASSERT_EQ(bodies.budget.bytes() - bodies.budget.held(), 4'301 * kib);
  EXPECT_TRUE(bodies.take(1024 * kib, BodyCaller{true, "key:new"})->held());
}

// Keyless callers share a quarter of the budget by the fair-share rule,
// which keeps a unit (a thirty-second of it) for each of the next callers up
// to 16: one alone holds all but those units, each newcomer takes one, and a
// keyed body finds the rest free beside them. Room given back goes to a
// caller holding nothing, past the one that holds the most.
TEST(BodyBudget, KeylessCallersHoldTheirPartOfTheirQuarterAtMost) {
  BudgetBodies bodies(2 * 1024 * 1024);
  ASSERT_EQ(bodies.budget.keyless_share(), 512 * 1024);
  constexpr std::size_t unit = 16 * 1024;
  std::vector<std::shared_ptr<BudgetBodies::Body>> held;
  // Takes unit bodies of `caller` until one is not held: how many were, and
  // the one that waits.
  auto fill = [&](const BodyCaller& caller) {
    for (std::size_t count = 0;; ++count) {
      auto body = bodies.take(unit, caller);
      if (!body->held() || count == 64) return std::pair{count, body};
      held.push_back(body);
    }
  };
  const auto [first_held, first_waits] = fill(other_account);
  EXPECT_EQ(first_held, 17u) << "alone, all but the next fifteen callers' units";
  for (int caller = 0; caller < 15; ++caller) {
    held.push_back(bodies.take(unit, BodyCaller{false, "account:" + std::to_string(2000 + caller)}));
    EXPECT_TRUE(held.back()->held()) << "newcomer " << caller;
  }
  EXPECT_EQ(bodies.budget.keyless_held(), 512 * 1024);
  const auto seventeenth = bodies.take(unit, BodyCaller{false, "account:1001"});
  EXPECT_TRUE(seventeenth->waiting()) << "sixteen callers hold it all";
  auto chat = bodies.take(512 * 1024, keyed_caller);
  EXPECT_TRUE(chat->held());
  held.front()->turn.reset();  // one of the first caller's
  bodies.run(50ms);
  EXPECT_TRUE(seventeenth->held()) << "it holds nothing";
  EXPECT_TRUE(first_waits->waiting()) << "over its level";
}

// Keys taking bodies in turn, each until one of its own is not held, leave
// a unit of the budget (a thirty-second of it) for each of the next keys up
// to sixteen: four of them, or fifteen.
TEST(BodyBudget, KeysAtTheirPartLeaveANewKeysBodyItsRoom) {
  const struct {
    std::size_t keys;
    std::size_t budget;
  } cases[] = {{4, 4 * 1024 * 1024}, {15, 64 * 1024 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    BudgetBodies bodies(c.budget);
    const std::size_t unit = c.budget / 32;
    std::vector<std::shared_ptr<BudgetBodies::Body>> taken;
    std::vector<bool> done(c.keys, false);
    for (std::size_t left = c.keys; left > 0;)
      for (std::size_t key = 0; key < c.keys; ++key) {
        if (done[key]) continue;
        taken.push_back(bodies.take(unit + 1, BodyCaller{true, "key:" + std::to_string(key)}));
        if (!taken.back()->held()) done[key] = true, --left;
      }
    for (std::size_t key = c.keys; key < 16; ++key) {
      taken.push_back(bodies.take(unit, BodyCaller{true, "key:new" + std::to_string(key)}));
      EXPECT_TRUE(taken.back()->held()) << key;
    }
  }
}

// One caller's keyless bodies hold the keyless share but the next callers'
// units at most, and no more than its level beside another caller, so that a
// flood from one account, whatever addresses it takes, leaves another's
// their room; a body of the full caller waiting in line holds up no other
// caller's, nor takes more than half the line's places.
TEST(BodyBudget, OneCallersKeylessBodiesLeaveAnothersTheirRoom) {
  BudgetBodies bodies(2 * 1024 * 1024, BodyLine{std::chrono::seconds(5), 8});
  constexpr std::size_t unit = 16 * 1024;
  const BodyCaller flooder{false, "account:65534"};
  std::vector<std::shared_ptr<BudgetBodies::Body>> flood;
  for (int i = 0; i < 17; ++i) flood.push_back(bodies.take(unit, flooder));
  for (const auto& body : flood) EXPECT_TRUE(body->held());
  EXPECT_EQ(bodies.budget.caller_held(flooder.name), 17 * unit);
  std::vector<std::shared_ptr<BudgetBodies::Body>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(bodies.take(unit, flooder));
  for (const auto& body : waiting) EXPECT_TRUE(body->waiting());
  EXPECT_TRUE(bodies.take(unit, flooder)->refused()) << "half the line's places are the caller's";
  auto other = bodies.take(unit, other_account);
  EXPECT_TRUE(other->held()) << "another caller's body goes past those of the full one";
  flood.front()->turn.reset();
  bodies.run(50ms);
  EXPECT_TRUE(waiting.front()->waiting()) << "beside another caller, the flood is at its level";
  other->turn.reset();
  bodies.run(50ms);
  EXPECT_TRUE(waiting.front()->held()) << "alone again, within its part";
  EXPECT_TRUE(waiting.back()->waiting());
}

// A keyless caller's login-sized bodies pass at once, up to a few at a
// time, however full the budget, the keyless share and the lines are; its
// larger bodies wait as any do, and logins past those few take the room of
// any body, within its part.
TEST(BodyBudget, AKeylessLoginIsNeverRefusedForWhatOthersHold) {
  BudgetBodies bodies(1024 * 1024, BodyLine{std::chrono::seconds(5), 4});
  auto keyed = bodies.take(768 * 1024, keyed_caller);
  auto first = bodies.take(128 * 1024, other_account);
  auto second = bodies.take(16 * 1024, BodyCaller{false, "account:1001"});
  ASSERT_TRUE(keyed->held() && first->held() && second->held());
  std::vector<std::shared_ptr<BudgetBodies::Body>> lines;
  for (const BodyCaller& waiting : {BodyCaller{true, "key:b"}, BodyCaller{false, "account:1002"}})
    for (int i = 0; i < 2; ++i) lines.push_back(bodies.take(200 * 1024, waiting));
  for (const auto& body : lines) EXPECT_TRUE(body->waiting());
  std::vector<std::shared_ptr<BudgetBodies::Body>> logins;
  for (std::size_t taken = 0; taken < small_body_bytes; taken += keyless_small_body_bytes)
    logins.push_back(bodies.take(keyless_small_body_bytes, keyless_caller));
  for (const auto& login : logins) EXPECT_TRUE(login->held());
  EXPECT_TRUE(bodies.take(keyless_small_body_bytes, keyless_caller)->held()) << "past its own few, within its part";
  EXPECT_TRUE(bodies.take(keyless_small_body_bytes + 1, other_account)->waiting()) << "larger than a login";
  EXPECT_TRUE(bodies.take(1024, BodyCaller{false, "account:1003"})->held()) << "another caller's own few";
}

TEST(BodyBudget, ALoneKeylessBodyPassesTheShare) {
  BudgetBodies bodies(1024 * 1024);
  EXPECT_TRUE(bodies.take(512 * 1024, keyless_caller)->held());
}

// A body within its caller's part is not held up by a larger one that came
// before it and is past its own caller's, and that one has its turn once
// the room has come.
TEST(BodyBudget, ALargeBodyPastItsPartHoldsUpNoSmallerOneThatCameAfter) {
  BudgetBodies bodies(4 * 1024 * 1024);
  auto first = bodies.take(3 * 1024 * 1024, BodyCaller{true, "key:b"});
  ASSERT_TRUE(first->held());
  auto large = bodies.take(2 * 1024 * 1024, keyed_caller);
  auto unit = bodies.take(128 * 1024, BodyCaller{true, "key:c"});
  EXPECT_TRUE(large->waiting()) << "past the units kept for the next callers";
  EXPECT_TRUE(unit->held()) << "a newcomer's unit";
  first->turn.reset();
  bodies.run(50ms);
  EXPECT_TRUE(large->held());
}

// A keyed body goes before keyless ones, whenever it came; while it waits
// for room, keyless logins still pass within their caller's few, and the
// keyless bodies then go in the order they came.
TEST(BodyBudget, KeyedBodiesGoBeforeKeylessOnes) {
  BudgetBodies bodies(1024 * 1024);
  auto first = bodies.take(1024 * 1024, BodyCaller{true, "key:b"});
  auto keyless_body = bodies.take(200 * 1024, keyless_caller);
  auto keyed_body = bodies.take(900 * 1024, keyed_caller);
  std::vector<std::shared_ptr<BudgetBodies::Body>> logins;
  for (std::size_t taken = 0; taken < small_body_bytes; taken += keyless_small_body_bytes)
    logins.push_back(bodies.take(keyless_small_body_bytes, other_account));
  for (const auto& login : logins) EXPECT_TRUE(login->held());
  auto past_its_few = bodies.take(keyless_small_body_bytes, other_account);
  EXPECT_TRUE(past_its_few->waiting());
  first->turn.reset();
  bodies.run(50ms);
  EXPECT_TRUE(keyed_body->held());
  // The logins take no room: past their few, a login is a body like any.
  EXPECT_TRUE(keyless_body->waiting()) << "no room beside the keyed body";
  EXPECT_TRUE(past_its_few->waiting()) << "behind it, first come first served";
  keyed_body->turn.reset();
  bodies.run(50ms);
  EXPECT_TRUE(keyless_body->held());
  EXPECT_TRUE(past_its_few->held());
}

// One key's bodies hold the budget but the next callers' units at most, and
// those of it that wait hold up neither another key's body nor keyless ones.
TEST(BodyBudget, OneKeysBodiesLeaveOtherKeysAndKeylessOnesTheirTurn) {
  BudgetBodies bodies(4 * 1024 * 1024);
  std::vector<std::shared_ptr<BudgetBodies::Body>> held_open;
  for (int i = 0; i < 10; ++i) held_open.push_back(bodies.take(512 * 1024, keyed_caller));
  EXPECT_EQ(std::count_if(held_open.begin(), held_open.end(), [](const auto& body) { return body->held(); }), 4);
  EXPECT_LE(bodies.budget.caller_held(keyed_caller.name), bodies.budget.caller_part(keyed_caller));
  EXPECT_GT(bodies.budget.caller_held(keyed_caller.name) + 512 * 1024, bodies.budget.caller_part(keyed_caller));
  EXPECT_TRUE(bodies.take(128 * 1024, BodyCaller{true, "key:b"})->held()) << "a unit";
  EXPECT_TRUE(bodies.take(keyless_small_body_bytes, keyless_caller)->held());
  EXPECT_TRUE(bodies.take(100 * 1024, other_account)->held());
  held_open.front()->turn.reset();
  bodies.run(50ms);
  EXPECT_EQ(std::count_if(held_open.begin(), held_open.end(), [](const auto& body) { return body->held(); }), 4)
      << "the key's next body has its turn";
}

// A body refused for a full line, or whose time in line ran out, keeps its
// place: coming again in time it goes before those who came after it.
TEST(BodyBudget, ARefusedBodyKeepsItsPlaceForItsNextTry) {
  BudgetBodies bodies(1024 * 1024, BodyLine{300ms, 1});
  const BodyCaller other{true, "key:b"};
  const BodyCaller third{true, "key:c"};
  auto holder = bodies.take(1024 * 1024, other);
  auto waiting = bodies.take(512 * 1024, other);
  auto refused = bodies.take(512 * 1024, keyed_caller);
  ASSERT_TRUE(refused->refused()) << "the line is full";
  EXPECT_EQ(refused->turn->retry_after, 1s) << "the line's time, in whole seconds";
  bodies.run(400ms);
  ASSERT_TRUE(waiting->refused()) << "its time in line is up";
  EXPECT_EQ(waiting->turn->retry_after, 1s);

  auto later = bodies.take(600 * 1024, third);
  ASSERT_TRUE(later->waiting());
  auto again = bodies.take(512 * 1024, keyed_caller);
  EXPECT_TRUE(again->waiting()) << "its kept place lets it in line, full as it is";
  holder->turn.reset();
  bodies.run(50ms);
  EXPECT_TRUE(again->held()) << "it came before the later one";
  EXPECT_TRUE(later->waiting());
  // Another size from the same caller is another body: it has no place kept.
  auto other_size = bodies.take(100 * 1024, other);
  EXPECT_TRUE(other_size->refused());
}

// The programs of one caller redeem each other's kept places: a line still
// holds no more than its places and as many kept ones, and one caller's
// bodies no more than half of that, however many come.
TEST(BodyBudget, KeptPlacesLengthenALineByItsPlacesAtMost) {
  const struct {
    const char* label;
    BodyCaller caller;
    std::size_t most;
  } cases[] = {
      {"keyed", {true, "key:a"}, 4},
      {"keyless", {false, "10.0.0.0/24"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BudgetBodies bodies(64 * 1024 * 1024, BodyLine{10s, 4});
    auto holder = bodies.take(64 * 1024 * 1024, {true, "key:holder"});
    ASSERT_TRUE(holder->held());
    std::vector<std::shared_ptr<BudgetBodies::Body>> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(bodies.take(1024 * 1024, c.caller));
    const auto waiting = std::count_if(flood.begin(), flood.end(), [](const auto& body) { return body->waiting(); });
    EXPECT_EQ(static_cast<std::size_t>(waiting), c.most);
    for (const auto& body : flood) {
      if (body->refused()) {
        EXPECT_GT(body->turn->retry_after, 0s);
      }
    }
  }
}

// A body that goes while it waits leaves the line, and a turn given it that
// it never took goes back.
TEST(BodyBudget, ABodyThatGoesWhileWaitingLeavesNothingBehind) {
  BodyBudget budget(1024 * 1024);
  {
    asio::io_context io;
    auto holder = std::make_shared<BodyBudget::Turn>();
    asio::co_spawn(
        io, [&budget, holder]() -> asio::awaitable<void> { *holder = co_await budget.take(1024 * 1024, keyed_caller); },
        asio::detached);
    asio::co_spawn(
        io, [&budget]() -> asio::awaitable<void> { co_await budget.take(512 * 1024, keyed_caller); }, asio::detached);
    io.run_for(30ms);
    holder->hold.reset();
    EXPECT_EQ(budget.held(), 512 * 1024) << "the waiting body has its turn, not taken yet";
  }
  EXPECT_EQ(budget.held(), 0u);
  asio::io_context io;
  auto next = std::make_shared<BodyBudget::Turn>();
  asio::co_spawn(
      io, [&budget, next]() -> asio::awaitable<void> { *next = co_await budget.take(1024 * 1024, keyed_caller); },
      asio::detached);
  io.run_for(5ms);
  EXPECT_TRUE(next->hold) << "nobody is left in line before it";
}

// Large bodies past the budget wait, unread, for their turn, over either
// protocol, and are read once the bodies before them are done; the budget
// is whole again once their requests are. These keyed ones go one at a
// time: beside one, the next callers' units leave no room for another.
TEST(BodyBudget, LargeBodiesPastTheBudgetWaitTheirTurn) {
  BodyBudgetForTest budget(8 * 1024 * 1024);
  LocalServer server(hostile_router(std::make_shared<Seen>()));
  const std::string body(4 * 1024 * 1024, 'x');
  const std::string whole = "bytes=" + std::to_string(body.size());
  for (const bool http2 : {false, true}) {
    const char* protocol = http2 ? "HTTP/2" : "HTTP/1.1";
    std::vector<std::string> answers;
    if (http2) {
      Http2Client client(server.port());
      std::vector<std::int32_t> ids;
      // Announced, as a body that waits must be: one of unknown length takes
      // its share as it grows, and is refused where it finds no more.
      for (int i = 0; i < 4; ++i)
        ids.push_back(client.request("POST", "/work", {{"content-length", std::to_string(body.size())}, {"x-key", i % 2 ? "a" : "b"}}, body));
      ASSERT_TRUE(client.run(10s)) << protocol;
      for (auto id : ids) answers.push_back(client.answers[id].body);
    } else {
      std::vector<std::unique_ptr<RawClient>> clients;
      for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        clients.back()->send(post_head("/work", std::string("x-key: ") + (i % 2 ? "a" : "b") +
                                                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
      }
      std::vector<std::thread> senders;
      for (auto& client : clients) senders.emplace_back([&client, &body] { client->send(body); });
      for (auto& client : clients) {
        client->read_until(whole, 10s);
        answers.push_back(client->received().substr(client->received().rfind("\r\n\r\n") + 4));
      }
      for (auto& sender : senders) sender.join();
    }
    EXPECT_EQ(answers, std::vector<std::string>(4, whole)) << protocol;
    EXPECT_EQ(body_bytes_held(), 0u) << protocol;
  }
}

// A body whose turn does not come within the line's time is answered 503
// REQUEST_BODIES_BUSY with Retry-After on its head, over either protocol; the
// HTTP/1.1 answer closes the connection, since the body stays unread.
TEST(BodyBudget, TheRoutesAnswerABodyWhoseTurnDoesNotComeBusyOnItsHead) {
  BodyBudgetForTest budget(1024 * 1024, BodyLine{300ms, 64});
  LocalServer server(build_router(make_test_state(temp_folder("budget"))));
  const auto taken = run_sync(server_body_budget().take(1024 * 1024, BodyCaller{true, "key:holder"}));
  ASSERT_TRUE(taken.hold);
  const std::string length = std::to_string(512 * 1024);
  RawClient client(server.port());
  client.send(post_head("/v1/chat/completions", "Content-Type: application/json\r\nContent-Length: " + length + "\r\n"));
  ASSERT_TRUE(client.read_until("REQUEST_BODIES_BUSY")) << client.received();
  EXPECT_TRUE(client.received().starts_with("HTTP/1.1 503 ")) << client.received();
  std::string head = client.received();
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(head.find("\r\nretry-after: 1\r\n"), std::string::npos) << client.received();
  EXPECT_NE(head.find("\r\nconnection: close\r\n"), std::string::npos) << client.received();
  EXPECT_TRUE(client.closed_within(3s));
  Http2Client http2(server.port());
  const auto id = http2.request("POST", "/v1/chat/completions", {{"content-type", "application/json"}},
                                std::string(512 * 1024, ' '));
  ASSERT_TRUE(http2.run(10s));
  EXPECT_EQ(http2.answers[id].status, 503u);
  EXPECT_NE(http2.answers[id].body.find("REQUEST_BODIES_BUSY"), std::string::npos) << http2.answers[id].body;
  EXPECT_EQ(http2.answers[id].headers["retry-after"], "1");
  EXPECT_EQ(body_bytes_held(), 1024u * 1024);
}

// Callers without a key that announce login bodies and never finish them
// hold their share of the budget at most: a keyed chat beside them is read.
TEST(BodyBudget, KeylessBodiesHeldOpenLeaveAKeyedChatItsRoom) {
  BodyBudgetForTest budget(1024 * 1024, BodyLine{2s, 64});
  AppState state = make_test_state(temp_folder("keyless-share"));
  Security security = *state.security_snapshot();
  ASSERT_TRUE(insert_client_key(security, make_client_key("chat", "chat", "chat-key", {"inference"}, 1)));
  state.shared->value.security.replace(security);
  LocalServer server(build_router(state));
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 160; ++i) {
    holders.push_back(std::make_unique<RawClient>(server.port()));
    holders.back()->send(post_head("/api/v1/security/login", "Content-Type: application/json\r\nContent-Length: 8192\r\n") +
                         std::string(8190, ' '));
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(server_body_budget().keyless_held(), 256u * 1024);
  const std::string chat = R"({"model":"m1","messages":[{"role":"user","content":")" + std::string(512 * 1024, 'a') + R"("}]})";
  RawClient client(server.port());
  client.send(post_head("/v1/chat/completions", "Content-Type: application/json\r\nAuthorization: Bearer chat-key\r\n"
                                                "Content-Length: " + std::to_string(chat.size()) + "\r\n") + chat);
  ASSERT_TRUE(client.read_until("\r\n\r\n")) << client.received();
  EXPECT_FALSE(client.received().starts_with("HTTP/1.1 503 ")) << client.received().substr(0, 200);
  ASSERT_TRUE(client.read_until("}}")) << client.received();
  EXPECT_EQ(client.received().find("REQUEST_BODIES_BUSY"), std::string::npos) << client.received().substr(0, 400);
}

// Another local account holds keyless login bodies open from addresses of
// its own, as many as it likes: over either protocol, a login of the
// administrator's account from 127.0.0.1 is read and answered at once all
// the same, and so is one of a peer whose account cannot be read, while one
// more of that account's, from yet another address, waits behind its own.
TEST(BodyBudget, AnotherAccountsHeldLoginsLeaveTheAdministratorsLoginAlone) {
  BodyBudgetForTest budget(1024 * 1024, BodyLine{1s, 64});
  const PeerAccountsForTest accounts({{"127.0.0.1", 0},
                                      {"127.0.7.1", 65534},
                                      {"127.0.7.2", 65534},
                                      {"127.0.7.3", 65534},
                                      {"127.0.7.4", 65534},
                                      {"127.0.1.3", 65534}});
  LocalServer server(build_router(make_test_state(temp_folder("held-logins"))));
  const std::string login_head =
      post_head("/api/v1/security/login", "Content-Type: application/json\r\nContent-Length: 8192\r\n");
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 200; ++i) {
    const std::string source = "127.0.7." + std::to_string(1 + i % 4);
    holders.push_back(std::make_unique<RawClient>(server.port(), source.c_str()));
    holders.back()->send(login_head + std::string(8190, ' '));
  }
  for (int waited = 0; server_body_budget().caller_held("account:65534") <
                           server_body_budget().caller_part(BodyCaller{false, "account:65534"});
       ++waited) {
    ASSERT_LT(waited, 500) << "the holders' bodies are not held";
    std::this_thread::sleep_for(10ms);
  }
  const std::string login = R"({"username":"admin","password":"wrong-password"})";
  for (const auto& [source, status] : {std::pair{"127.0.0.1", 401u}, {"127.0.2.1", 401u}, {"127.0.1.3", 503u}}) {
    RawClient client(server.port(), source);
    client.send(post_head("/api/v1/security/login", "Content-Type: application/json\r\nContent-Length: " +
                                                        std::to_string(login.size()) + "\r\n") +
                login);
    ASSERT_TRUE(client.read_until("\r\n\r\n")) << source;
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 " + std::to_string(status) + " "))
        << source << ": " << client.received().substr(0, 200);
    Http2Client http2(server.port(), source);
    const auto id = http2.request("POST", "/api/v1/security/login", {{"content-type", "application/json"}}, login);
    ASSERT_TRUE(http2.run(10s)) << source;
    EXPECT_EQ(http2.answers[id].status, status) << source << " over HTTP/2: " << http2.answers[id].body;
  }
  EXPECT_EQ(server_body_budget().caller_held("account:0"), 0u);
}

// ---------------------------------------------------------------- memory after a large body

// 64 MiB of heap in 64 KiB blocks, every other one freed: 32 MiB of holes
// between live blocks, which the heap's end cannot give back, so they stay
// resident until the allocator is told to return them. The live blocks are kept.
std::vector<std::unique_ptr<char[]>> heap_with_holes() {
  std::vector<std::unique_ptr<char[]>> blocks(1024);
  for (auto& block : blocks) {
    block.reset(new char[64 * 1024]);
    std::memset(block.get(), 1, 64 * 1024);
  }
  for (std::size_t i = 0; i < blocks.size(); i += 2) blocks[i].reset();
  return blocks;
}

bool resident_falls_below(std::size_t kib, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (resident_kib() >= kib) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Once a large body is done, freed heap memory goes back to the system, over
// either protocol: the holes left by this test's own blocks go with it.
TEST(LargeBodies, FreedMemoryGoesBackToTheSystemOnceOneIsDone) {
  LocalServer server(hostile_router(std::make_shared<Seen>()));
  const std::string body(2 * 1024 * 1024, 'x');
  for (const bool http2 : {false, true}) {
    const auto kept = heap_with_holes();
    const std::size_t with_holes = resident_kib();
    if (http2) {
      Http2Client client(server.port());
      const auto id = client.request("POST", "/echo", {}, body);
      ASSERT_TRUE(client.run(5s));
      EXPECT_EQ(client.answers[id].body, "bytes=" + std::to_string(body.size()));
    } else {
      RawClient client(server.port());
      client.send(post_head("/echo", "Content-Length: " + std::to_string(body.size()) + "\r\n") + body);
      EXPECT_TRUE(client.read_until("bytes=" + std::to_string(body.size())));
    }
    // Of the 32 MiB of holes, most pages go.
    EXPECT_TRUE(resident_falls_below(with_holes - 24 * 1024, 3s))
        << (http2 ? "HTTP/2" : "HTTP/1.1") << ": " << with_holes << " KiB before, " << resident_kib() << " KiB now";
  }
}

// Many connections that each freed less than any large body, a flood of
// aborted uploads say, give their memory back all the same: the holes left
// by this test's own blocks go with it.
TEST(MemoryAfterFloods, ManySmallBuffersAreGivenBack) {
  LocalServer server(hostile_router(std::make_shared<Seen>()));
  const auto kept = heap_with_holes();
  const std::size_t with_holes = resident_kib();
  const std::string part(48 * 1024, 'u');
  for (int i = 0; i < 64; ++i) {
    RawClient client(server.port());
    client.send(post_head("/echo", "Content-Length: 1048576\r\n") + part);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(resident_falls_below(with_holes - 24 * 1024, 3s))
      << with_holes << " KiB before, " << resident_kib() << " KiB now";
}

// Whether glibc mapped the block on its own: the IS_MMAPPED bit of the
// size word before it.
bool mapped_on_its_own(void* block) { return (static_cast<std::size_t*>(block)[-1] & 2) != 0; }

// Once a large block has been freed, glibc serves later ones below its size
// from the heap, where a burst of them stays resident: with the thresholds
// fixed, every block from 256 KiB on is mapped, and unmapped when freed.
TEST(MemoryAfterFloods, LargeBlocksAreMappedWhateverWasFreedBefore) {
  fix_allocator_thresholds();
  std::free(std::malloc(16 * 1024 * 1024));
  void* body = std::malloc(1024 * 1024);
  const bool mapped = mapped_on_its_own(body);
  std::free(body);
  EXPECT_TRUE(mapped);
  void* buffer = std::malloc(64 * 1024);
  EXPECT_FALSE(mapped_on_its_own(buffer));
  std::free(buffer);
}

// ---------------------------------------------------------------- HTTP conformance

TEST(Conformance, BareLineFeedsAreRefusedWith400) {
  LocalServer server(hostile_router(std::make_shared<Seen>()));
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"request line", "GET /echo HTTP/1.1\nHost: a\r\n\r\n"},
      {"field line", "GET /echo HTTP/1.1\r\nHost: a\n\r\n"},
      {"end of head", "GET /echo HTTP/1.1\r\nHost: a\r\n\n"},
      {"chunk line", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n"},
      {"last chunk", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\n\n"},
  };
  for (const auto& c : cases) {
    RawClient client(server.port());
    client.send(c.bytes);
    EXPECT_TRUE(client.read_until("\r\n\r\n", 2s)) << c.name;
    EXPECT_TRUE(client.received().starts_with("HTTP/1.1 400 ")) << c.name << ": " << client.received().substr(0, 40);
    EXPECT_TRUE(client.closed_within(2s)) << c.name;
  }
  // A body may hold bare line feeds of its own.
  RawClient client(server.port());
  client.send(post_head("/echo", "Content-Length: 4\r\n") + "a\nb\n");
  EXPECT_TRUE(client.read_until("bytes=4"));
}

TEST(Conformance, Http2HeadsPastTheLimitsAreAnsweredNotRefused) {
  LocalServer server(hostile_router(std::make_shared<Seen>()));
  Http2Client client(server.port());
  // Small fields that count past the list's limit (each counts 32 bytes
  // besides its text), in a block the client may still send.
  Headers many;
  for (int i = 0; i < 2000; ++i) many.emplace_back("x-f", "v");
  const auto long_path = client.request("GET", "/" + std::string(9000, 'a'), {});
  const auto long_list = client.request("GET", "/echo", many);
  const auto fine = client.request("GET", "/echo", {});
  ASSERT_TRUE(client.run(5s));
  EXPECT_EQ(client.answers[long_path].status, 414u);
  EXPECT_EQ(client.answers[long_list].status, 431u);
  EXPECT_EQ(client.answers[long_path].reset_code, 0u);
  EXPECT_EQ(client.answers[long_list].reset_code, 0u);
  EXPECT_EQ(client.answers[fine].body, "bytes=0");
}

TEST(Conformance, TheHostRulesJudgeOneHost) {
  GuardedRoute route(make_test_state(temp_folder("one-host")));
  struct Case {
    std::string name;
    std::string target;
    Headers headers;
    unsigned status;
  } cases[] = {
      {"two Host fields", "/x", {{"Host", "localhost:32180"}, {"Host", "localhost:32180"}}, 400},
      {"absolute form, unknown authority", "http://evil.example/x", {{"Host", "localhost:32180"}}, 400},
      {"absolute form, known authority", "http://localhost:32180/x", {{"Host", "evil.example"}}, 200},
      {"absolute form, empty authority", "http:///x", {{"Host", "localhost:32180"}}, 400},
  };
  for (const auto& c : cases) {
    const auto answer = route.send(make_request("GET", c.target, c.headers));
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(error_code(answer), "INVALID_HOST") << c.name;
    }
  }
  // An absolute-form target does not stand in for the field HTTP/1.1 requires; HTTP/1.0 has none to require.
  for (const auto& [version, status] : {std::pair{11u, 400u}, std::pair{10u, 200u}}) {
    HttpRequest request = make_request("GET", "http://localhost:32180/x");
    std::erase_if(request.headers, [](const auto& field) { return ascii_iequals(field.first, "host"); });
    request.version = version;
    const auto answer = route.send(std::move(request));
    EXPECT_EQ(answer.status, status) << version;
    if (status == 400) {
      EXPECT_EQ(error_code(answer), "INVALID_HOST") << version;
    }
  }
}

}  // namespace
