#pragma once
// One accepted connection: its socket, or the TLS session over it that reads
// and writes then go through; a cheap deadline; how a connection is given up.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "ai-platform/peer_account.hpp"
#include "ai-platform/tls/server_context.hpp"

namespace tavrin::server {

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
  // A loopback peer's account, for each of its requests.
  std::shared_ptr<const platform::PeerAccount> peer_account;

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

// Reads what the socket holds, waiting only when it holds nothing: the read
// is tried at once, and an empty socket waits in the reactor without a change
// to its registration.
boost::asio::awaitable<std::size_t> read_some(Connection& connection, boost::beast::flat_buffer& buffer,
                                              std::size_t most, boost::system::error_code& ec);

// The TLS session of a new connection, with the context the slot holds now;
// false without one, or when the handshake fails.
boost::asio::awaitable<bool> start_tls_session(Connection& connection, const platform::ServerContextSlot& slot);

}  // namespace tavrin::server
