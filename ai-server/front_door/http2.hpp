#pragma once
// What the connections of one server share: the connection record, a cheap
// deadline, and HTTP/2 over a plain socket, chosen by the client's connection
// preface (the same requests, router and streamed answers as HTTP/1.1).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai-platform/tls/server_context.hpp"
#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

using Clock = std::chrono::steady_clock;

// One accepted connection. Everything but the atomics is touched only on the
// connection's executor (the socket's), which runs one handler at a time.
struct Connection {
  Connection(boost::asio::ip::tcp::socket s, const std::atomic<bool>& server_draining)
      : socket(std::move(s)), draining(server_draining), started(Clock::now()) {}

  boost::asio::ip::tcp::socket socket;
  // Over TLS: the session on `socket` and the context it was made from.
  // Reads and writes then go through it; `socket` still cancels and closes.
  platform::ServerContext tls_context;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls;
  const std::atomic<bool>& draining;
  Clock::time_point started;
  // A request is open: a graceful shutdown waits for it.
  std::atomic<bool> busy = false;
  // Set by an HTTP/2 session: winds it down with GOAWAY.
  std::function<void()> drain;

  bool secure() const { return tls != nullptr; }

  template <class Buffers>
  boost::asio::awaitable<std::size_t> read_some(const Buffers& buffers, boost::system::error_code& ec) {
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    if (tls) co_return co_await tls->async_read_some(buffers, token);
    co_return co_await socket.async_read_some(buffers, token);
  }

  template <class Buffers>
  boost::asio::awaitable<void> write(const Buffers& buffers, boost::system::error_code& ec) {
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    if (tls) {
      co_await boost::asio::async_write(*tls, buffers, token);
      co_return;
    }
    co_await boost::asio::async_write(socket, buffers, token);
  }
};

// Calls `on_expiry` on the connection's executor once the deadline passes.
// Moving the deadline later costs no timer operation: the timer wakes at the
// old time and waits again, so a request's phases can each set one cheaply.
class Deadline {
 public:
  Deadline(const boost::asio::any_io_executor& executor, std::function<void()> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void at(Clock::time_point when);
  void after(std::chrono::milliseconds period) { at(Clock::now() + period); }
  void clear() { at(Clock::time_point::max()); }
  Clock::time_point when() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Serves until the client or the server ends the connection. `received`
// holds the bytes already read, the preface first. Handlers still running
// when the connection ends find their stream closed.
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection, std::string received,
                                         std::shared_ptr<const Router> router,
                                         std::optional<boost::asio::ip::tcp::endpoint> peer,
                                         const ServerLimits& limits);

}  // namespace tavrin::server
