// The chat program's front end for a browser: the embedded table served on
// loopback, chat_command carried over HTTP and events as server-sent events,
// on the real backend. Only the window's dialog, link handler and exit are
// fakes, which the test drives and reads under /host/.
//
//   tavrin-chat-test-host --data-dir DIR
//
// prints "CHAT_HOST_READY port=N" once it listens.
//   POST /chat_command      body: the request; 200 with the reply, 422 with the ChatError, 400 when not JSON
//   GET  /events            text/event-stream of every event
//   POST /host/dialog       body: the paths the next dialog answers, or null for a cancel
//   GET  /host/state        {"links":[..],"dialogs":[{title,filter_name,extensions}],"exits":n}
//   POST /host/event        body: the name of one of the window's own events to the page
//                           ("chat:close-requested", "chat:update-requested", "chat:update-finished"),
//                           sent with the payload {} as the window sends it
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <iostream>
#include <list>
#include <mutex>
#include <thread>

#include "ai-chat/main/command_bridge.hpp"
#include "ai-chat/main/front_end_assets.hpp"
#include "ai-platform/wake_signal.hpp"
#include "embedded/chat_front_end.hpp"

namespace {

using namespace tavrin;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

// One reader of /events: its queue and the signal that wakes it. An event
// queued while the reader is between its last read and its wait is kept.
struct Subscriber {
  // Guarded by HostShell's mutex_, not by a lock of its own; read it through HostShell::next.
  std::deque<std::string> queue;
  platform::WakeSignal wake;
};

// Backend threads and HTTP sessions call into this object at the same time, so mutex_ guards all
// its fields and the queues of its subscribers.
class HostShell final : public chat::ShellPort {
 public:
  void pick_files(chat::FileDialogRequest request, chat::FileDialogDone done) override {
    // Stays empty when no answer was queued, so an unprepared dialog ends as a cancel.
    std::optional<std::vector<fs::path>> answer;
    {
      std::lock_guard lock(mutex_);
      json::Object seen{{"title", request.title}, {"filter_name", request.filter_name}};
      json::Array extensions;
      for (auto& extension : request.extensions) extensions.emplace_back(extension);
      seen["extensions"] = std::move(extensions);
      dialogs_.emplace_back(std::move(seen));
      if (!answers_.empty()) {
        // Answers are used in the order they were posted, one per dialog.
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    // Called after the lock is released: the callback may lead back into this shell, for instance
    // to emit, and std::mutex cannot be locked twice by one thread.
    done(std::move(answer));
  }
  bool open_link(const std::string& url) override {
    std::lock_guard lock(mutex_);
    links_.emplace_back(url);
    return true;
  }
  void present_main() override {}
  // Only counted, so the process lives on and the test can still read the number from /host/state.
  void exit_app() override {
    std::lock_guard lock(mutex_);
    ++exits_;
  }
  void emit(std::string_view event, const json::Value& payload) override {
    // One server-sent event ends at the blank line. JSON escapes line breaks inside strings, so
    // compact output fits a single data line.
    const std::string text = "event: " + std::string(event) + "\ndata: " + json::write_compact(payload) + "\n\n";
    std::lock_guard lock(mutex_);
    // The text is queued before the wake-up, so a woken reader finds it. With no subscriber the
    // event is dropped, so a test must open /events first.
    for (auto* subscriber : subscribers_) {
      subscriber->queue.push_back(text);
      subscriber->wake.raise();
    }
  }

  // An empty optional is a queued cancel and uses up one dialog like any other answer.
  void answer_next_dialog(std::optional<std::vector<fs::path>> paths) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(paths));
  }
  // Links, dialogs and exits add up over the life of the process and are not cleared by reading
  // them.
  json::Value state() {
    std::lock_guard lock(mutex_);
    return json::Object{{"links", links_}, {"dialogs", dialogs_}, {"exits", exits_}};
  }
  // Keeps the bare pointer, so the subscriber must be unsubscribed before it is destroyed.
  void subscribe(Subscriber* subscriber) {
    std::lock_guard lock(mutex_);
    subscribers_.push_back(subscriber);
  }
  void unsubscribe(Subscriber* subscriber) {
    std::lock_guard lock(mutex_);
    subscribers_.remove(subscriber);
  }
  // Hands out one event by value, so the caller can write it to the socket without holding the
  // lock.
  std::optional<std::string> next(Subscriber& subscriber) {
    std::lock_guard lock(mutex_);
    if (subscriber.queue.empty()) return std::nullopt;
    auto text = std::move(subscriber.queue.front());
    subscriber.queue.pop_front();
    return text;
  }

 private:
  std::mutex mutex_;
  json::Array links_;
  json::Array dialogs_;
  std::int64_t exits_ = 0;
  std::deque<std::optional<std::vector<fs::path>>> answers_;
  std::list<Subscriber*> subscribers_;
};

// Borrows objects that live in main and must outlast every session.
struct Host {
  chat::ManagedState* state;
  HostShell* shell;
  const platform::EmbeddedFiles* files;
  std::string policy;
};

using Response = http::response<http::string_body>;

Response reply(unsigned status, std::string_view type, std::string body) {
  Response response{static_cast<http::status>(status), 11};
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(body);
  // Must follow the body, since it derives Content-Length from it.
  response.prepare_payload();
  return response;
}

asio::awaitable<Response> handle(Host& host, const http::request<http::string_body>& request) {
  // The fixed routes compare the whole target, so "/host/state?x" does not match and falls through
  // to the asset lookup.
  const std::string target(request.target());
  if (request.method() == http::verb::post && target == "/chat_command") {
    auto parsed = json::parse_value(request.body());
    if (!parsed) co_return reply(400, "text/plain", "chat_command needs a JSON request");
    auto running = chat::chat_command(*host.state, std::move(*parsed));
    auto result = co_await std::move(running);
    if (!result) co_return reply(422, "application/json", json::write_compact(chat::chat_error_json(result.error())));
    co_return reply(200, "application/json", json::write_compact(*result));
  }
  if (request.method() == http::verb::post && target == "/host/dialog") {
    auto parsed = json::parse_value(request.body());
    if (!parsed || (!parsed->is_null() && !parsed->is_array())) co_return reply(400, "text/plain", "paths or null");
    std::optional<std::vector<fs::path>> paths;
    if (parsed->is_array()) {
      // An empty array yields an engaged but empty list, which differs from null's cancel. Items
      // that are not strings are skipped: [1, "/a"] answers with "/a" alone.
      paths.emplace();
      for (const auto& path : parsed->as_array()) {
        if (path.is_string()) paths->emplace_back(std::string(path.as_string()));
      }
    }
    host.shell->answer_next_dialog(std::move(paths));
    co_return reply(200, "application/json", "null");
  }
  if (request.method() == http::verb::post && target == "/host/event") {
    auto parsed = json::parse_value(request.body());
    static constexpr std::string_view window_events[] = {"chat:close-requested", "chat:update-requested", "chat:update-finished"};
    // Bad JSON or a non-string becomes an empty name, which the table lacks, so it gets the same
    // 400. The view points into `parsed`, which has to stay alive until emit returns.
    const std::string_view name = parsed && parsed->is_string() ? std::string_view(parsed->as_string()) : std::string_view();
    if (std::ranges::find(window_events, name) == std::end(window_events))
      co_return reply(400, "text/plain", "one of the window's events");
    host.shell->emit(name, json::Object{});
    co_return reply(200, "application/json", "null");
  }
  if (request.method() == http::verb::get && target == "/host/state") {
    co_return reply(200, "application/json", json::write_compact(host.shell->state()));
  }
  // Tried after the fixed GET route, so an asset cannot hide it. Only assets carry the content
  // security policy.
  if (request.method() == http::verb::get) {
    if (const auto* file = chat::find_front_end_asset(*host.files, target)) {
      auto response = reply(200, file->content_type, std::string(file->bytes));
      response.set("Content-Security-Policy", host.policy);
      co_return response;
    }
  }
  co_return reply(404, "text/plain", "not found");
}

asio::awaitable<void> stream_events(Host& host, tcp::socket& socket) {
  Subscriber subscriber;
  // Subscribes before the head is sent, so an event emitted once the client has seen the stream
  // open is already being queued.
  host.shell->subscribe(&subscriber);
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n: open\n\n";
  boost::system::error_code error;
  co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, error));
  while (!error) {
    // Empties the queue before waiting, since several events may share one wake-up.
    while (auto text = host.shell->next(subscriber)) {
      co_await asio::async_write(socket, asio::buffer(*text), asio::redirect_error(asio::use_awaitable, error));
      if (error) break;
    }
    if (error) break;
    // A timeout merely checks the queue again. Nothing reads from the socket here, so a departed
    // client is noticed only when a write fails.
    co_await subscriber.wake.wait_for(std::chrono::hours(1));
  }
  // Write errors arrive in `error` instead of as exceptions, so a broken connection still reaches
  // this line before the subscriber goes out of scope.
  host.shell->unsubscribe(&subscriber);
}

asio::awaitable<void> session(Host& host, tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  // Outlives the single request because a read may already bring in bytes of the next one.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    boost::system::error_code error;
    co_await http::async_read(socket, buffer, request, asio::redirect_error(asio::use_awaitable, error));
    // Also the normal way out, when the client closes an idle connection.
    if (error) co_return;
    // The event stream takes over the connection for good; no further request is read from it.
    if (request.method() == http::verb::get && request.target() == "/events") {
      co_await stream_events(host, socket);
      co_return;
    }
    auto handling = handle(host, request);
    Response response = co_await std::move(handling);
    response.keep_alive(request.keep_alive());
    co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, error));
    if (error || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept(Host& host, tcp::acceptor& acceptor) {
  for (;;) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    // Each connection on its own strand: a wake-up posted from another thread cannot
    // run between an event stream's last read and the start of its wait.
    asio::co_spawn(asio::make_strand(acceptor.get_executor()), session(host, std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> data_directory;
  // Stops one short so that a value always follows the flag; a trailing --data-dir is ignored and
  // ends in the usage message. If repeated, the last one wins.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--data-dir") data_directory = argv[i + 1];
  }
  if (!data_directory) {
    std::cerr << "usage: tavrin-chat-test-host --data-dir DIR\n";
    return 2;
  }
  asio::io_context io;
  // Keeps io.run() from returning while nothing is queued yet. The threads must be running before
  // the get() below, which blocks main until they have created the backend.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });

  HostShell shell;
  auto events = [&shell](const json::Value& event) { shell.emit("chat:event", event); };
  auto created = asio::co_spawn(io, chat::create_backend(io.get_executor(), *data_directory, events), asio::use_future).get();
  if (!created) {
    std::cerr << created.error().code << "\n";
    // The threads must be joined before returning, because destroying a joinable std::thread
    // terminates the program.
    work.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    return 1;
  }
  chat::ManagedState state;
  state.backend = *created;
  state.shell = &shell;
  const auto& files = embedded::chat_front_end();
  Host host{&state, &shell, &files, chat::content_security_policy(files, "'self'")};

  // Port 0 lets the system pick a free one. The constructor already listens, so a client that
  // connects on reading the ready line waits in the backlog until accept runs.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("CHAT_HOST_READY port=%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  // Output to a pipe is buffered, so without the flush the waiting test would not see the port.
  std::fflush(stdout);
  asio::co_spawn(io, accept(host, acceptor), asio::detached);
  // The work guard is still held, so this blocks for as long as the host serves and keeps main's
  // locals alive for the sessions.
  for (auto& thread : threads) thread.join();
  return 0;
}
