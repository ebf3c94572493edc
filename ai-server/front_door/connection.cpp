// One accepted connection's reads into its buffer, its TLS handshake, its
// deadline, and how it is given up.
#include "ai-server/front_door/connection.hpp"

#include <boost/asio/steady_timer.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace tavrin::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

asio::awaitable<std::size_t> read_some(Connection& connection, beast::flat_buffer& buffer, std::size_t most,
                                       error_code& ec) {
  // May move the bytes already in the buffer, so views into them taken before this call no longer
  // hold.
  auto space = buffer.prepare(most);
  const std::size_t n = co_await connection.read_some(space, ec);
  // Nothing is committed on an error: the buffer's readable bytes stay as they were.
  if (ec) co_return 0;
  buffer.commit(n);
  co_return n;
}

asio::awaitable<bool> start_tls_session(Connection& connection, const platform::ServerContextSlot& slot) {
  connection.tls_context = slot.current();
  if (!connection.tls_context) co_return false;
  // Set before the handshake, so `secure()` is true from here on, even when the handshake fails.
  connection.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(connection.socket, *connection.tls_context);
  error_code ec;
  co_await connection.tls->async_handshake(asio::ssl::stream_base::server,
                                           asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

void reset_if_unsent(tcp::socket& socket) {
  int queued = 0;
  if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 || queued <= 0) return;
  error_code ignored;
  // Zero linger takes effect only when the socket is closed: the kernel then drops the queue and
  // sends a reset.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
}

void give_up_connection(tcp::socket& socket) {
  error_code ignored;
  reset_if_unsent(socket);
  socket.cancel(ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// ---------------------------------------------------------------- the deadline

struct Deadline::State {
  State(const asio::any_io_executor& executor, std::function<void()> expiry)
      : timer(executor), on_expiry(std::move(expiry)) {}
  asio::steady_timer timer;
  std::function<void()> on_expiry;
  Clock::time_point deadline = Clock::time_point::max();
  // When the pending wait ends; it may be earlier than `deadline`, which `at` moves later without
  // touching the timer.
  Clock::time_point armed_for = Clock::time_point::max();
  bool waiting = false;
  bool stopped = false;

  static void arm(const std::shared_ptr<State>& self) {
    self->waiting = true;
    self->armed_for = self->deadline;
    self->timer.expires_at(self->deadline);
    // Expiry and cancellation take the same path, and the state alone decides. Armed for second 10
    // and moved to 30 meanwhile, the handler wakes at 10, finds the deadline ahead and arms for
    // 30.
    self->timer.async_wait([self](error_code) {
      self->waiting = false;
      if (self->stopped || self->deadline == Clock::time_point::max()) return;
      if (Clock::now() >= self->deadline) {
        // Cleared before the call, so that a new deadline set by `on_expiry` stands.
        self->deadline = Clock::time_point::max();
        if (self->on_expiry) self->on_expiry();
        return;
      }
      arm(self);
    });
  }
};

Deadline::Deadline(const asio::any_io_executor& executor, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(executor, std::move(on_expiry))) {}

Deadline::~Deadline() {
  // A pending handler shares the state and can run after this object is gone; the flag makes it
  // return without arming again.
  state_->stopped = true;
  state_->on_expiry = nullptr;
  state_->timer.cancel();
}

void Deadline::at(Clock::time_point when) {
  state_->deadline = when;
  // Clearing leaves a pending wait alone; its handler finds no deadline and ends.
  if (when == Clock::time_point::max() || state_->stopped) return;
  if (!state_->waiting) State::arm(state_);
  else if (when < state_->armed_for) state_->timer.cancel();  // the handler arms again, earlier
}

Clock::time_point Deadline::when() const { return state_->deadline; }

}  // namespace tavrin::server
