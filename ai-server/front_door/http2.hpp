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
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai-platform/tls/server_context.hpp"
#include "ai-server/front_door/client_pace.hpp"
#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

using Clock = std::chrono::steady_clock;

// One accepted connection. Everything but the atomics is touched only on the
// connection's executor (the socket's), which runs one handler at a time.
struct Connection {
  Connection(boost::asio::ip::tcp::socket s, const std::atomic<bool>& server_draining)
      : socket(std::move(s)), draining(server_draining), started(Clock::now()),
        waiting_since(started.time_since_epoch().count()) {}

  boost::asio::ip::tcp::socket socket;
  // Over TLS: the session on `socket` and the context it was made from.
  // Reads and writes then go through it; `socket` still cancels and closes.
  platform::ServerContext tls_context;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls;
  const std::atomic<bool>& draining;
  Clock::time_point started;
  // A request is open: a graceful shutdown waits for it.
  std::atomic<bool> busy = false;
  // Handlers at work for it that do not wait for its client (`AtWork`,
  // `ClientWait`); while there are none, the connection only waits for its
  // client, as it has since `waiting_since` (a steady-clock count), and
  // under pressure it may give way to a new one (`ConnectionShares`).
  std::atomic<int> working = 0;
  std::atomic<Clock::rep> waiting_since;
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
  boost::asio::awaitable<std::size_t> write_some(const Buffers& buffers, boost::system::error_code& ec) {
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    if (tls) co_return co_await tls->async_write_some(buffers, token);
    co_return co_await socket.async_write_some(buffers, token);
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

// A connection given up with answer bytes its client never took ends with
// a reset: a FIN would wait behind them, and the kernel would keep them.
void reset_if_unsent(boost::asio::ip::tcp::socket& socket);

// Ends a connection whose client stopped taking part: a reset when answer
// bytes wait for it, and every wait on the socket cancelled.
void give_up_connection(boost::asio::ip::tcp::socket& socket);

// Whether a client takes what its connection sends. Progress is the peer
// acknowledging bytes, as the kernel counts them: a write the kernel takes
// into the socket's buffer is none, since that buffer (megabytes on
// loopback) and the system's TCP memory fill and free for reasons of their
// own, and a client that reads nothing takes no keep-alive either.
class PeerProgress {
 public:
  // Looks at the socket: true when bytes have waited for the peer and it
  // acknowledged none of them for longer than `limit`.
  bool stalled(boost::asio::ip::tcp::socket& socket, Clock::time_point now, Clock::duration limit);
  // At the last look, bytes waited for the peer.
  bool owed() const { return owed_; }
  // The next look starts the count afresh.
  void restart() { moved_at_.reset(); }

 private:
  std::uint64_t acked_ = 0;
  std::optional<Clock::time_point> moved_at_;
  bool owed_ = false;
};

// How often a connection that owes its client bytes looks at its socket.
Clock::duration progress_period(std::chrono::milliseconds limit);

// A request body's time (`ClientPace::body_timeout`, `body_min_rate`, and
// each wait within the idle time): what is left of it, given the bytes that
// came and the time already waited.
class BodyClock {
 public:
  BodyClock(const ServerLimits& limits, const ClientPace& pace) : limits_(&limits), pace_(&pace) {}
  void reset() {
    bytes_ = 0;
    waited_ = Clock::duration::zero();
  }
  // How long the next wait for the client may last.
  Clock::duration next_wait() const;
  // A wait that began at `started` ended with `bytes` more.
  void waited(Clock::time_point started, std::size_t bytes) {
    waited_ += Clock::now() - started;
    bytes_ += bytes;
  }
  std::size_t bytes() const { return bytes_; }

 private:
  const ServerLimits* limits_;
  const ClientPace* pace_;
  std::size_t bytes_ = 0;
  Clock::duration waited_ = Clock::duration::zero();
};

// Serves until the client or the server ends the connection. `received`
// holds the bytes already read, the preface first. Handlers still running
// when the connection ends find their stream closed.
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection, std::string received,
                                         std::shared_ptr<const Router> router,
                                         std::optional<boost::asio::ip::tcp::endpoint> peer,
                                         const ServerLimits& limits, const ClientPace& pace);

}  // namespace tavrin::server
