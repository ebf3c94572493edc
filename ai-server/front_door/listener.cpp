// The accept loop of one listening socket: each peer address's share and the
// server's cap, TLS and the protocol chosen per connection, and shutdown.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "ai-server/front_door/connection_shares.hpp"
#include "ai-server/front_door/http1_connection.hpp"
#include "ai-server/front_door/http2.hpp"
#include "ai-server/front_door/memory_trim.hpp"
#include "ai-server/front_door/security.hpp"
#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Reads until the bytes either are the HTTP/2 preface or cannot become it.
asio::awaitable<std::optional<bool>> opens_with_http2_preface(Connection& connection, beast::flat_buffer& buffer) {
  while (true) {
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t n = std::min(seen.size(), http2_preface.size());
    if (seen.substr(0, n) != http2_preface.substr(0, n)) co_return false;
    if (n == http2_preface.size()) co_return true;
    error_code ec;
    co_await read_some(connection, buffer, 4096, ec);
    if (ec) co_return std::nullopt;
  }
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(tcp::acceptor a, Router r, ServerLimits l, ConnectionExecutors executors)
      : acceptor_strand(asio::make_strand(a.get_executor())),
        acceptor(std::move(a)),
        router(std::make_shared<const Router>(std::move(r))),
        limits(l),
        pace(client_pace()),
        connection_executors(std::move(executors)),
        shares(pace.max_connections_per_peer) {}

  asio::strand<asio::any_io_executor> acceptor_strand;
  tcp::acceptor acceptor;  // touched only on `acceptor_strand`
  std::shared_ptr<const Router> router;
  const ServerLimits limits;
  const ClientPace pace;
  const ConnectionExecutors connection_executors;
  std::shared_ptr<const platform::ServerContextSlot> tls;  // none: plain HTTP
  std::size_t next_executor = 0;  // on `acceptor_strand`
  std::atomic<bool> draining = false;

  std::mutex mutex;  // guards what follows
  bool accepting = true;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections;  // every one until its session ends
  ConnectionShares shares;  // those counted against the limits, by peer address
  asio::steady_timer waiter{acceptor_strand};  // wakes serve(): a slot freed, the table emptied
  std::optional<Clock::time_point> forced_at;
  std::shared_ptr<asio::steady_timer> grace_timer;  // on `acceptor_strand`

  static void close_on_executor(const std::shared_ptr<Connection>& connection) {
    asio::post(connection->socket.get_executor(), [connection] {
      error_code ignored;
      connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
      connection->socket.close(ignored);
    });
  }

  // Idle HTTP/1.1 connections close; HTTP/2 ones get GOAWAY and end once
  // their open streams have.
  static void drain_on_executor(const std::shared_ptr<Connection>& connection) {
    asio::post(connection->socket.get_executor(), [connection] {
      if (connection->drain) {
        connection->drain();
      } else if (!connection->busy.load()) {
        error_code ignored;
        connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
        connection->socket.close(ignored);
      }
    });
  }

  void wake() {
    asio::post(acceptor_strand, [self = shared_from_this()] { self->waiter.cancel(); });
  }

  void stop(std::optional<std::chrono::milliseconds> grace) {
    draining.store(true);
    std::vector<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mutex);
      if (!grace && !forced_at) forced_at = Clock::now();
      for (auto& [id, connection] : connections) open.push_back(connection);
    }
    auto self = shared_from_this();
    asio::post(acceptor_strand, [self] {
      error_code ignored;
      self->acceptor.close(ignored);
    });
    for (auto& connection : open) {
      if (grace) drain_on_executor(connection);
      else close_on_executor(connection);
    }
    if (grace) {
      asio::post(acceptor_strand, [self, period = *grace] {
        self->grace_timer = std::make_shared<asio::steady_timer>(self->acceptor_strand, period);
        self->grace_timer->async_wait([self](error_code ec) {
          if (!ec) self->stop(std::nullopt);
        });
      });
    }
    wake();
  }

  // Ends a connection that gave way for a new one.
  static void give_way(const std::shared_ptr<Connection>& connection) {
    asio::post(connection->socket.get_executor(), [connection] { give_up_connection(connection->socket); });
  }

  asio::awaitable<void> session(std::shared_ptr<Connection> connection, std::uint64_t id,
                                std::optional<asio::ip::address> peer, [[maybe_unused]] ConnectionDescriptor counted) {
    // `counted` is held until the socket has closed.
    auto self = shared_from_this();
    try {
      co_await serve_connection(connection);
    } catch (...) {
      // Whatever went wrong ends this connection only.
    }
    error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
    connection->socket.close(ignored);
    connection->drain = nullptr;
    bool wake_serve = false;
    {
      std::lock_guard lock(mutex);
      connections.erase(id);
      shares.leave(peer, id);
      wake_serve = !accepting ? connections.empty() : shares.size() + 1 == limits.max_connections;
    }
    if (wake_serve) wake();
  }

  // What a connection held is noted for the trim once it ends.
  struct ConnectionMemory {
    Connection& connection;
    const beast::flat_buffer& buffer;
    ~ConnectionMemory() { note_connection_freed(connection.socket.get_executor(), connection.secure(), buffer.capacity()); }
  };

  asio::awaitable<void> serve_connection(const std::shared_ptr<Connection>& connection) {
    beast::flat_buffer buffer;
    const ConnectionMemory memory{*connection, buffer};
    error_code ec;
    std::optional<tcp::endpoint> peer;
    if (auto endpoint = connection->socket.remote_endpoint(ec); !ec) peer = endpoint;
    if (peer && is_loopback_peer(peer->address())) {
      if (auto local = connection->socket.local_endpoint(ec); !ec)
        connection->peer_account = std::make_shared<const platform::PeerAccount>(*peer, local);
    }
    Deadline deadline(connection->socket.get_executor(), [connection] { give_up_connection(connection->socket); });
    deadline.at(connection->started + std::min(limits.preface_timeout, limits.head_timeout));
    if (tls && !co_await start_tls_session(*connection, *tls)) co_return;
    const auto http2 = co_await opens_with_http2_preface(*connection, buffer);
    if (!http2) co_return;
    if (*http2) {
      deadline.clear();
      std::string received = beast::buffers_to_string(buffer.data());
      co_await serve_http2(connection, std::move(received), router, peer, limits, pace);
      co_return;
    }
    co_await serve_http1(*connection, buffer, *router, limits, pace, peer, deadline);
  }

  // Waits for a wake-up, or a short period: a wake-up posted just before the
  // wait began is not lost.
  asio::awaitable<void> nap(std::chrono::milliseconds period) {
    waiter.expires_after(period);
    error_code ignored;
    co_await waiter.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  // Accepts until stopped, then waits for the connections; on the acceptor's strand.
  asio::awaitable<error_code> run() {
    error_code result;
    try {
      result = co_await accept_loop();
    } catch (...) {
      result = asio::error::fault;
    }
    if (result) stop(std::nullopt);
    {
      std::lock_guard lock(mutex);
      accepting = false;
    }
    // Every connection ends, or is closed at the deadline; a handler that
    // does not return after that keeps only its own connection.
    constexpr auto margin = std::chrono::milliseconds(200);
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (connections.empty()) break;
        if (forced_at && Clock::now() >= *forced_at + margin) break;
      }
      co_await nap(std::chrono::milliseconds(20));
    }
    if (grace_timer) grace_timer->cancel();
    co_return result;
  }

  // Where the next connection is served; on `acceptor_strand`.
  asio::any_io_executor connection_executor() {
    if (connection_executors.empty()) return asio::make_strand(acceptor.get_executor());
    return connection_executors[next_executor++ % connection_executors.size()];
  }

  asio::awaitable<error_code> accept_loop() {
    // One episode of exhaustion is one line, however many accepts fail in it.
    std::optional<Clock::time_point> last_exhausted;
    constexpr auto quiet_period = std::chrono::seconds(1);
    asio::steady_timer backoff(acceptor_strand);
    while (true) {
      bool full = false;
      {
        std::lock_guard lock(mutex);
        full = !shares.room(limits.max_connections);
      }
      if (full) {
        if (draining.load()) co_return error_code{};
        co_await nap(std::chrono::milliseconds(50));
        continue;
      }
      const asio::any_io_executor executor = connection_executor();
      error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(executor, asio::redirect_error(asio::use_awaitable, ec));
      if (draining.load()) co_return error_code{};
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec.value() == ENFILE) {
        // Lack of descriptors or memory passes as connections close: say so
        // once, pause, and go on.
        const auto now = Clock::now();
        if (!last_exhausted || now - *last_exhausted > quiet_period) {
          std::fputs("ACCEPT_RESOURCES_EXHAUSTED\n", stderr);
          std::fflush(stderr);
        }
        last_exhausted = now;
        backoff.expires_after(limits.accept_backoff);
        error_code ignored;
        co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      if (ec == asio::error::connection_aborted) continue;
      if (ec) co_return ec;
      std::optional<asio::ip::address> peer;
      if (auto endpoint = socket.remote_endpoint(ec); !ec) peer = endpoint.address();
      socket.set_option(tcp::no_delay(true), ec);
      socket.non_blocking(true, ec);
      // A connection that would take a descriptor of the share kept for the
      // server's own work (its engine, its state files) is served only in
      // place of one that gives way or ends.
      ConnectionDescriptor counted;
      const bool spare = descriptors_spare_for_connections();
      auto connection = std::make_shared<Connection>(std::move(socket), draining);
      ConnectionShares::Admission admission;
      std::uint64_t id = 0;
      std::size_t most = limits.max_connections;
      {
        std::lock_guard lock(mutex);
        id = next_id++;
        if (!spare) most = std::min(most, std::max<std::size_t>(shares.size(), 1));
      }
      // A full server whose connections are all at work: this one waits,
      // as those not accepted yet do, until one may give way or ends.
      while (true) {
        {
          std::lock_guard lock(mutex);
          admission = shares.admit(peer, id, connection, most);
          if (admission.admitted) connections.emplace(id, connection);
        }
        if (!admission.server_full) break;
        if (draining.load()) co_return error_code{};
        co_await nap(std::chrono::milliseconds(50));
      }
      if (admission.gives_way) give_way(admission.gives_way);
      if (!admission.admitted) {
        // Its address holds its share, every one at work: closed unanswered, at no cost.
        connection->socket.close(ec);
        continue;
      }
      asio::co_spawn(executor, session(connection, id, peer, std::move(counted)), asio::detached);
    }
  }
};

HttpServer::HttpServer(tcp::acceptor acceptor, Router router, ServerLimits limits,
                       ConnectionExecutors connection_executors)
    : impl_(std::make_shared<Impl>(std::move(acceptor), std::move(router), limits, std::move(connection_executors))) {}

HttpServer::HttpServer(tcp::acceptor acceptor, Router router, std::shared_ptr<const platform::ServerContextSlot> tls,
                       ServerLimits limits, ConnectionExecutors connection_executors)
    : impl_(std::make_shared<Impl>(std::move(acceptor), std::move(router), limits, std::move(connection_executors))) {
  impl_->tls = std::move(tls);
}

HttpServer::~HttpServer() = default;

asio::awaitable<error_code> HttpServer::serve() {
  auto impl = impl_;
  error_code result;
  try {
    result = co_await asio::co_spawn(impl->acceptor_strand, impl->run(), asio::use_awaitable);
  } catch (...) {
    result = asio::error::fault;
  }
  co_return result;
}

void HttpServer::shutdown(std::chrono::milliseconds deadline) { impl_->stop(deadline); }

void HttpServer::abort() { impl_->stop(std::nullopt); }

}  // namespace tavrin::server
