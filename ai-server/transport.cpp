/*
 * Runs an HTTP/1 server on coroutines: serve() accepts sockets, and each connection gets its own
 * strand and a session that reads a request, awaits the router and writes the response. Sessions,
 * serve() and stop() share the connection table and the flags in Impl, guarded by one mutex that
 * is released before each co_await. Stopping sets `draining` first and closes sockets afterwards,
 * so the errors this causes are taken for a normal end. serve() returns once the accept loop has
 * ended and the table is empty.
 */
#include "ai-server/transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <map>
#include <mutex>

#include "ai-core/api_error.hpp"
#include "ai-core/body_decoding.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, by adding 32 ('A' 65 becomes 'a' 97); other bytes must match
    // exactly, whatever the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

// 65536 bytes. A longer header makes the read fail, and the session then closes without a
// response.
constexpr std::uint32_t header_limit_bytes = 64 * 1024;

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

void HttpResponse::set_header(std::string name, std::string value) {
  // Replaces the value of the first match and keeps the spelling of its name; later duplicates
  // stay as they are.
  for (auto& [key, existing] : headers) {
    if (iequals(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// The socket belongs to the strand it was accepted on. `busy` is guarded by Impl's mutex and tells
// stop() whether a request is being handled.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  bool busy = false;
};

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(tcp::acceptor a, Router r) : acceptor(std::move(a)), router(std::move(r)) {}

  tcp::acceptor acceptor;
  Router router;
  std::mutex mutex;
  bool draining = false;
  bool accepting = true;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;
  std::shared_ptr<asio::steady_timer> idle_waiter;
  std::shared_ptr<asio::steady_timer> deadline;

  // Posted to the socket's strand, because the session may be using the socket there. The close
  // makes its pending read or write fail, which leads the session to its own cleanup.
  static void close_on_strand(const std::shared_ptr<Connection>& connection) {
    asio::post(connection->socket.get_executor(), [connection] {
      boost::system::error_code ignored;
      connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
      connection->socket.close(ignored);
    });
  }

  // Wakes serve() once draining has emptied the connection table.
  void notify_if_drained() {
    std::shared_ptr<asio::steady_timer> waiter;
    {
      std::lock_guard lock(mutex);
      // While the accept loop still runs, another connection could be entered, so an empty table
      // is not yet the end.
      if (!draining || !connections.empty() || accepting) return;
      waiter = idle_waiter;
    }
    // The timer is cancelled on its own executor and outside the mutex. It is null until serve()
    // has begun to wait.
    if (waiter) asio::post(waiter->get_executor(), [waiter] { waiter->cancel(); });
  }

  // With a grace period, idle connections are closed and busy ones may finish; without one, all
  // are closed. Entries stay in the table until their sessions remove them.
  void stop(std::optional<std::chrono::milliseconds> grace) {
    std::vector<std::shared_ptr<Connection>> to_close;
    {
      std::lock_guard lock(mutex);
      draining = true;
      for (auto& [id, connection] : connections)
        if (!grace || !connection->busy) to_close.push_back(connection);
    }
    auto self = shared_from_this();
    // Closing the acceptor fails the pending accept. `draining` is already set by then, so serve()
    // does not report that failure as an error.
    asio::post(acceptor.get_executor(), [self] {
      boost::system::error_code ignored;
      self->acceptor.close(ignored);
    });
    for (auto& connection : to_close) close_on_strand(connection);
    if (grace) {
      auto timer = std::make_shared<asio::steady_timer>(acceptor.get_executor(), *grace);
      {
        std::lock_guard lock(mutex);
        deadline = timer;
      }
      // When the grace period runs out, a second stop without grace closes what is still busy. A
      // cancelled timer reports an error and does nothing. The handler holds `self`, which keeps
      // Impl alive until then.
      timer->async_wait([self](boost::system::error_code ec) {
        if (!ec) self->stop(std::nullopt);
      });
    }
    notify_if_drained();
  }

  asio::awaitable<void> session(std::shared_ptr<Connection> connection, std::uint64_t id) {
    auto self = shared_from_this();
    // The buffer outlives a single request: it may already hold the first bytes of the next one on
    // the same connection.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (true) {
      {
        std::lock_guard lock(mutex);
        // Going idle and checking `draining` share one lock. Either stop() sees this connection
        // idle and closes it, or the session sees `draining` and leaves.
        connection->busy = false;
        if (draining) break;
      }
      http::request_parser<http::string_body> parser;
      parser.header_limit(header_limit_bytes);
      parser.body_limit(body_limit_bytes);
      co_await http::async_read_header(connection->socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      {
        std::lock_guard lock(mutex);
        connection->busy = true;
      }
      // A request without a body is complete after its header, so there is nothing more to read.
      if (!parser.is_done())
        co_await http::async_read(connection->socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      HttpResponse response;
      bool keep_alive = false;
      // An oversized body still gets an answer, but keep_alive stays false: the rest of that body
      // may be unread and would be taken for the next request.
      if (ec == http::error::body_limit) {
        ApiError too_large{"BODY_TOO_LARGE", 413};
        response.status = too_large.status;
        response.set_header("content-type", "application/json");
        response.body = api_error_body(too_large);
      } else if (ec) {
        break;
      } else {
        auto& message = parser.get();
        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.version = message.version();
        for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
        request.body = std::move(message.body());
        // If the peer has already gone, the endpoint stays empty and the request is handled all
        // the same.
        request.peer = connection->socket.remote_endpoint(ec);
        ec.clear();
        keep_alive = message.keep_alive();
        try {
          response = co_await router(std::move(request));
        } catch (...) {
          // Leaves the loop without a response. An exception let out of the coroutine would skip
          // the cleanup below, and the entry left in the table would keep serve() waiting.
          break;
        }
      }
      {
        std::lock_guard lock(mutex);
        // Checked again after the router, as a drain may have begun while the request was being
        // handled.
        if (draining) keep_alive = false;
      }
      http::response<http::string_body> out;
      out.result(response.status);
      out.version(11);
      // insert keeps repeated names as separate fields, for example two set-cookie headers, where
      // set would keep one.
      for (auto& [name, value] : response.headers) out.insert(name, value);
      out.body() = std::move(response.body);
      out.keep_alive(keep_alive);
      out.prepare_payload();
      co_await http::async_write(connection->socket, out, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep_alive) break;
    }
    boost::system::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection->socket.close(ignored);
    {
      // The entry is removed after the socket is closed, so an empty table means that no
      // connection is left open.
      std::lock_guard lock(mutex);
      connections.erase(id);
    }
    notify_if_drained();
  }
};

HttpServer::HttpServer(tcp::acceptor acceptor, Router router)
    : impl_(std::make_shared<Impl>(std::move(acceptor), std::move(router))) {}

// Destroying the handle does not stop the server: serve() and the sessions hold Impl themselves.
HttpServer::~HttpServer() = default;

asio::awaitable<boost::system::error_code> HttpServer::serve() {
  auto impl = impl_;
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code result;
  while (true) {
    auto strand = asio::make_strand(executor);
    boost::system::error_code ec;
    tcp::socket socket = co_await impl->acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::lock_guard lock(impl->mutex);
      if (!impl->draining) result = ec;
      break;
    }
    // Small responses go out without waiting to be merged with later data. A failure here is
    // ignored, since the connection works without the option.
    socket.set_option(tcp::no_delay(true), ec);
    auto connection = std::make_shared<Connection>(std::move(socket));
    std::uint64_t id = 0;
    {
      std::lock_guard lock(impl->mutex);
      // A socket accepted just as the drain began is closed by its destructor and never entered in
      // the table.
      if (impl->draining) continue;
      id = impl->next_id++;
      impl->connections.emplace(id, connection);
    }
    asio::co_spawn(strand, impl->session(connection, id), asio::detached);
  }
  // After a genuine accept error the open connections are closed too, or the wait below would last
  // as long as they do.
  if (result) {
    impl->stop(std::nullopt);
  }
  auto waiter = std::make_shared<asio::steady_timer>(executor);
  {
    std::lock_guard lock(impl->mutex);
    impl->accepting = false;
    impl->idle_waiter = waiter;
  }
  while (true) {
    {
      std::lock_guard lock(impl->mutex);
      if (impl->connections.empty()) break;
    }
    // A short period as well as the wake-up: a wake-up posted just before the
    // wait began is not lost.
    waiter->expires_after(std::chrono::milliseconds(50));
    boost::system::error_code ignored;
    co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  std::shared_ptr<asio::steady_timer> deadline;
  {
    std::lock_guard lock(impl->mutex);
    deadline = impl->deadline;
  }
  // The grace timer would otherwise hold Impl, and keep its executor busy, until the whole period
  // had passed.
  if (deadline) asio::post(deadline->get_executor(), [deadline] { deadline->cancel(); });
  co_return result;
}

void HttpServer::shutdown(std::chrono::milliseconds deadline) { impl_->stop(deadline); }

void HttpServer::abort() { impl_->stop(std::nullopt); }

}  // namespace tavrin::server
