/*
 * Runs the HTTP server in process against real clients and checks what arrives over HTTP/1.1 and
 * HTTP/2. Most of the tests share streaming_router, whose /events route is stepped by the flags in
 * StreamControl and whose /echo route writes the request back as text. The parameterised tests
 * drive curl once per protocol. The others use a raw or an nghttp2 client, where flow-control
 * windows or the threads serving a connection have to be observed.
 */
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ai-core/front_door/body_decoding.hpp"
#include "ai-core/unicode.hpp"
#include "ai-server/front_door/event_stream.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/front_door/transport.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::server;
using namespace tavrin::testing;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The test and the route run on different threads, hence the atomics. The test sets send_second;
// the route sets the other two, client_gone before write_refused.
struct StreamControl {
  std::atomic<bool> send_second = false;
  std::atomic<bool> client_gone = false;
  std::atomic<bool> write_refused = false;
};

// /events: "one", then "two" once the test says so, then a pause far longer
// than any test that only a departing client cuts short. /echo: what the
// request was.
Router streaming_router(std::shared_ptr<StreamControl> control) {
  // The captures of a coroutine lambda live in the closure, not in the coroutine frame, so the
  // router has to outlive the requests it is serving.
  return [control](HttpRequest request) -> asio::awaitable<HttpResponse> {
    if (request.path() == "/events") {
      co_return event_stream_response([control](BodyWriter& writer) -> asio::awaitable<void> {
        if (!co_await send_event(writer, "one")) co_return;
        // pause returns false once the client has left, so this polling loop also ends if the test
        // gives up before asking for the second event.
        while (!control->send_second) {
          if (!co_await writer.pause(5ms)) co_return;
        }
        if (!co_await send_event(writer, "two", "second")) co_return;
        while (co_await writer.pause(600s)) {
        }
        control->client_gone = writer.closed();
        std::string late = "late";
        // A write after the departure must report failure, which tells a producer to stop.
        control->write_refused = !co_await writer.write(std::move(late));
      });
    }
    // The body has to be read before its size is reported. A body over the limit still counts as a
    // successful read: it comes back empty with body_too_large set, which the text shows as
    // "bytes=0 too-large".
    if (!co_await request.read_body()) co_return internal_error_response();
    std::string text = request.method + " " + request.target + " v" + std::to_string(request.version) + " bytes=" +
                       std::to_string(request.body.size()) + (request.body_too_large ? " too-large" : "") +
                       " authority=" + request.authority + " peer=" + (request.peer ? "known" : "none");
    HttpResponse response;
    response.status = 200;
    response.set_header("Content-Type", "text/plain");
    response.set_header("X-Answer", "yes");
    response.body = std::move(text);
    co_return response;
  };
}

// The name serves as the test's suffix, so it may hold only letters, digits and underscores.
// WholeAnswersHeadAndBodies also compares it with "h2" to choose the expected text.
struct Protocol {
  std::string name;
  std::vector<std::string> flags;
  std::string line;
};

class BothProtocols : public ::testing::TestWithParam<Protocol> {};

TEST_P(BothProtocols, EventsArriveOneByOneAndADepartureIsNoticed) {
  auto control = std::make_shared<StreamControl>();
  LocalServer server(streaming_router(control));
  auto args = GetParam().flags;
  args.push_back(server.url("/events"));
  CurlStream client(args);
  ASSERT_TRUE(client.wait_for("data: one\n\n")) << client.output();
  // The first event reached the client before the second was produced.
  EXPECT_EQ(client.output(), "data: one\n\n");
  control->send_second = true;
  ASSERT_TRUE(client.wait_for("event: second\ndata: two\n\n")) << client.output();
  EXPECT_FALSE(control->client_gone);
  client.stop();
  // Waits at most about 20 seconds, far less than the 600-second pause in the route. The flag can
  // therefore rise in time only if the departure cuts the pause short.
  for (int i = 0; i < 2000 && !control->client_gone; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(control->client_gone);
  for (int i = 0; i < 2000 && !control->write_refused; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(control->write_refused);
}

TEST_P(BothProtocols, WholeAnswersHeadAndBodies) {
  auto control = std::make_shared<StreamControl>();
  LocalServer server(streaming_router(control));
  auto with = [&](std::vector<std::string> extra) {
    auto args = GetParam().flags;
    args.insert(args.end(), extra.begin(), extra.end());
    return run_curl(args);
  };

  const bool h2 = GetParam().name == "h2";
  // Builds the /echo text for a request without a body. Over HTTP/1.1, GET /echo?x=1 gives "GET
  // /echo?x=1 v11 bytes=0 authority= peer=known"; over HTTP/2 the version is v20 and the authority
  // is filled in.
  auto expected = [&](std::string method, std::string target) {
    std::string text = std::move(method);
    text.append(" ").append(target).append(h2 ? " v20" : " v11").append(" bytes=0 authority=");
    if (h2) text.append(server.authority());
    return text.append(" peer=known");
  };
  // Names are compared without case because HTTP/2 sends them in lower case, so the route's
  // X-Answer arrives as x-answer.
  auto header_of = [](const CurlResult& result, std::string_view name) {
    for (const auto& [key, value] : result.headers)
      if (ascii_iequals(key, name)) return value;
    return std::string("<absent>");
  };

  auto get = with({server.url("/echo?x=1")});
  EXPECT_EQ(get.protocol, GetParam().line);
  EXPECT_EQ(get.status, 200u);
  EXPECT_EQ(get.body, expected("GET", "/echo?x=1"));
  EXPECT_EQ(header_of(get, "x-answer"), "yes");

  // HEAD: the headers of the answer with its length, and no body.
  auto head = with({"-I", server.url("/echo")});
  EXPECT_EQ(head.status, 200u);
  EXPECT_TRUE(head.body.empty());
  // The length is that of the text the route built for HEAD itself, 44 bytes over HTTP/1.1,
  // although none of it is sent.
  EXPECT_EQ(header_of(head, "content-length"), std::to_string(expected("HEAD", "/echo").size()));

  // Bodies up to the limit arrive whole; one byte more is marked, not kept.
  const auto folder = temp_folder("bodies");
  write_file(folder / "limit", std::string(body_limit_bytes, 'a'));
  write_file(folder / "over", std::string(body_limit_bytes + 1, 'a'));
  auto file_argument = [&](const char* name) {
    // A leading @ makes curl read the body from the named file.
    std::string argument = "@";
    return argument.append((folder / name).string());
  };
  auto limit = with({"--data-binary", file_argument("limit"), server.url("/echo")});
  std::string whole = "bytes=";
  // The closing space ends the number, so a longer one that merely starts with the same digits
  // cannot match.
  whole.append(std::to_string(body_limit_bytes)).append(" ");
  EXPECT_NE(limit.body.find(whole), std::string::npos) << limit.body;
  EXPECT_EQ(limit.body.find("too-large"), std::string::npos);
  auto over = with({"--data-binary", file_argument("over"), server.url("/echo")});
  EXPECT_NE(over.body.find("bytes=0 too-large"), std::string::npos) << over.body;
}

// A body that the route reads whole may come at once: its stream's window
// opens as wide as the connection's, and the client does not wait for a
// window update every 64 KiB, a round trip each that a loaded machine makes
// slow enough to lose an upload at the body limit.
TEST(Http2Bodies, AWantedBodyComesWithoutAWaitForEachWindow) {
  LocalServer server(streaming_router(std::make_shared<StreamControl>()));
  Http2Client client(server.port());
  // At 4 MiB the body is about 64 times HTTP/2's default stream window of 65,535 bytes, so it
  // cannot be sent without the server granting more.
  const std::string body(4 * 1024 * 1024, 'a');
  const auto id = client.request("POST", "/echo", {}, body);
  auto* session = static_cast<nghttp2_session*>(client.session);
  std::int32_t widest = 0;
  for (int i = 0; i < 2000 && !client.answers[id].ended; ++i) {
    ASSERT_TRUE(client.pump(10ms));
    // The window shrinks as data is sent and is gone when the stream closes, so the widest value
    // seen after any pump is kept. This is the server's window as the client knows it, the amount
    // it may still send.
    widest = std::max(widest, nghttp2_session_get_stream_remote_window_size(session, id));
  }
  EXPECT_NE(client.answers[id].body.find("bytes=" + std::to_string(body.size()) + " "), std::string::npos)
      << client.answers[id].body;
  // A server that kept renewing the default window would still deliver the whole body, so the size
  // check alone would pass. Only a window above 1 MiB shows that it was opened wide.
  EXPECT_GT(widest, 1024 * 1024);
}

// Connections go to the executors given, one after the other, and each is
// served wholly on its own: every request of one connection, HTTP/1.1 or
// HTTP/2, runs on that executor's thread, never on the acceptor's.
TEST(ConnectionExecutors, EachConnectionIsServedWhollyOnTheNextExecutorInTurn) {
  // Each context is run by exactly one thread, so a thread id recorded in the router identifies
  // the executor that served the request.
  asio::io_context accepting{1};
  asio::io_context first{1};
  asio::io_context second{1};
  std::mutex mutex;
  std::map<std::string, std::set<std::thread::id>> threads_of;  // by the client's label
  Router router = [&](HttpRequest request) -> asio::awaitable<HttpResponse> {
    {
      // Requests are handled on two threads, and both write to this map.
      std::lock_guard lock(mutex);
      threads_of[std::string(request.header("x-connection").value_or("none"))].insert(std::this_thread::get_id());
    }
    HttpResponse response;
    response.body = "served";
    co_return response;
  };
  asio::ip::tcp::acceptor acceptor(accepting, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Port 0 lets the system choose a free port. It must be read here, before the acceptor is moved
  // into the server.
  const unsigned short port = acceptor.local_endpoint().port();
  auto server = std::make_shared<HttpServer>(std::move(acceptor), router, ServerLimits{},
                                             ConnectionExecutors{first.get_executor(), second.get_executor()});
  auto served = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(accepting, server->serve(), [served](std::exception_ptr, boost::system::error_code) { *served = true; });
  // Neither context has work until a connection is handed to it. Without the guards run() would
  // return at once and the connections would never be served.
  auto keep_first = asio::make_work_guard(first);
  auto keep_second = asio::make_work_guard(second);
  std::thread accepting_thread([&] { accepting.run(); });
  std::thread first_thread([&] { first.run(); });
  std::thread second_thread([&] { second.run(); });

  // One connection at a time, so the order of accepting is the order here.
  for (const std::string label : {"a", "b", "c"}) {
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    for (int i = 0; i < 3; ++i) {
      // Drops the previous answer. Otherwise read_until would find the old "served" and return
      // before the new answer came.
      client.clear();
      client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Connection: " + label + "\r\n\r\n");
      ASSERT_TRUE(client.read_until("served")) << label << " " << i;
    }
  }
  {
    Http2Client client(port);
    // Three streams share one connection, so all of them must land on the same thread. As the
    // fourth connection, it falls to the second executor.
    for (int i = 0; i < 3; ++i) client.request("GET", "/", {{"x-connection", "d"}});
    ASSERT_TRUE(client.run(5s));
    ASSERT_EQ(client.answers.size(), 3u);
    for (const auto& [id, answer] : client.answers) EXPECT_EQ(answer.body, "served") << id;
  }

  server->abort();
  // The accepting context must still be running here, because the handler that sets the flag runs
  // on it once serve() ends.
  for (int i = 0; i < 500 && !*served; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(*served);
  keep_first.reset();
  keep_second.reset();
  accepting.stop();
  first.stop();
  second.stop();
  // Read before join(), after which a thread object no longer holds the id of the thread it ran.
  const auto on_first = first_thread.get_id();
  const auto on_second = second_thread.get_id();
  accepting_thread.join();
  first_thread.join();
  second_thread.join();

  // Two executors in turn give a and c to the first, b and d to the second. A set with a single id
  // shows that no request strayed to another thread. The map is read without the lock because the
  // threads writing to it have been joined.
  const std::map<std::string, std::set<std::thread::id>> expected{
      {"a", {on_first}}, {"b", {on_second}}, {"c", {on_first}}, {"d", {on_second}}};
  EXPECT_EQ(threads_of, expected);
}

// The flag --http2-prior-knowledge makes curl speak HTTP/2 from the first byte, without an upgrade
// from HTTP/1.1.
INSTANTIATE_TEST_SUITE_P(Protocols, BothProtocols,
                         ::testing::Values(Protocol{"http1", {"--http1.1"}, "HTTP/1.1"},
                                           Protocol{"h2", {"--http2-prior-knowledge"}, "HTTP/2"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
