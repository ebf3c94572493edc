/*
 * Runs the HTTPS listeners and replaces them when the certificate, port or access mode changes. A
 * reload checks the certificate and builds the TLS context, takes the network configuration lock,
 * binds sockets if the present ones do not fit, saves the new state and only then switches over.
 * Each socket gets a server and a task of its own, while the servers of one set share a context
 * slot, so a new certificate can be put in place without touching the sockets. The active flag in
 * the application state follows the slot: cleared when listeners are taken away, set after a
 * reload.
 */
#include "ai-server/tls/https_listener.hpp"

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>

#include "ai-core/tls/tls_timing.hpp"
#include "ai-platform/blocking_pool.hpp"
#include "ai-platform/tls/certificate_chain.hpp"
#include "ai-server/front_door/client_pace.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/network/network_configuration.hpp"
#include "ai-server/tls/tls_state_store.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr int https_backlog = 128;

Result<void> io_failure(const boost::system::error_code& ec) {
  return std::unexpected(storage_io_error(std::error_code(ec.value(), std::generic_category())));
}

// The task of one socket: serves until the server ends, and shuts it down
// gracefully when the server's token is cancelled first.
asio::awaitable<void> https_listener_task(std::shared_ptr<HttpServer> server, platform::ShutdownToken shutdown) {
  // The callback holds only a weak pointer, so a registration with the shutdown token does not
  // keep the server alive.
  std::weak_ptr<HttpServer> weak = server;
  const std::size_t watch = shutdown.on_cancel([weak] {
    if (auto running = weak.lock()) running->shutdown(https_shutdown_grace);
  });
  const boost::system::error_code ended = co_await server->serve();
  // The server has ended, so its callback is taken off the token, which outlives this listener.
  shutdown.remove(watch);
  if (ended) {
    std::fputs("HTTPS_LISTENER_FAILED\n", stderr);
    std::fflush(stderr);
  }
}

}  // namespace

// Only asks the servers to stop and does not wait. Each task owns a share of its server, so the
// server lasts until its serve call returns. After retire_https_listeners this is a second
// shutdown request to the same servers.
HttpsListeners::~HttpsListeners() {
  for (auto& server : servers) server->shutdown(https_shutdown_grace);
}

// Returns one or two listening sockets, IPv4 first. IPv4 must bind; an IPv6 address that cannot be
// bound is left out. Other errors fail the call for either family, and the sockets opened so far
// close with the vector.
Result<std::vector<tcp::acceptor>> bind_https_listeners(const asio::any_io_executor& executor, std::uint16_t port,
                                                        bool network) {
  const asio::ip::address addresses[] = {
      network ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address(asio::ip::address_v4::loopback()),
      network ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v6::loopback())};
  std::vector<tcp::acceptor> sockets;
  for (const auto& address : addresses) {
    const tcp::endpoint endpoint(address, port);
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return std::unexpected(io_failure(ec).error());
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    // Lingering connections of an earlier socket do not hold the port; a
    // listening socket of any program still does.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return std::unexpected(io_failure(ec).error());
    // Without this the IPv6 wildcard socket could also claim IPv4 on the port and collide with the
    // IPv4 socket bound just before.
    if (address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) {
      if (address.is_v4()) return fail(409, "HTTPS_PORT_UNAVAILABLE");
      continue;
    }
    acceptor.listen(https_backlog, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (ec) return std::unexpected(io_failure(ec).error());
    sockets.push_back(std::move(acceptor));
  }
  return sockets;
}

std::shared_ptr<HttpsListeners> spawn_https_listeners(const AppState& state, std::vector<tcp::acceptor> sockets,
                                                      platform::ServerContext context, std::uint16_t port,
                                                      bool network) {
  auto listeners = std::make_shared<HttpsListeners>();
  listeners->context = std::make_shared<platform::ServerContextSlot>(std::move(context));
  listeners->port = port;
  listeners->network = network;
  for (auto& socket : sockets) {
    // Taken before the socket is moved into the server; the task runs on the same executor as its
    // acceptor.
    const auto executor = socket.get_executor();
    ServerLimits limits;
    limits.max_connections = connection_limit_for_descriptors();
    auto server = std::make_shared<HttpServer>(std::move(socket), build_router(state), listeners->context, limits,
                                               state.https_listeners->connection_executors);
    listeners->servers.push_back(server);
    listeners->tasks.push_back(platform::TaskHandle::spawn(executor, https_listener_task(server, state.shutdown)));
  }
  return listeners;
}

// Does not wait: dropping the last reference runs the destructor, which starts the graceful
// shutdown. Use retire_https_listeners when the port has to be free afterwards.
void take_down_https_listeners(const AppState& state, HttpsListenerSlot& slot) {
  slot.listeners.reset();
  state.https_active->store(false);
}

asio::awaitable<void> retire_https_listeners(const AppState& state, HttpsListenerSlot& slot) {
  // Moved out before the first suspension, so nobody finds the retiring listeners in the slot
  // during the wait.
  std::shared_ptr<HttpsListeners> old = std::move(slot.listeners);
  state.https_active->store(false);
  if (!old) co_return;
  for (auto& server : old->servers) server->shutdown(https_shutdown_grace);
  // The servers were all told to stop first, so their grace periods overlap. The waits run one
  // after another, each with its own limit.
  for (const auto& task : old->tasks) co_await task.wait_for(https_shutdown_grace);
}

asio::awaitable<Result<void>> reload_https_listener(AppState state, HttpsListenerSlot& slot, TlsState current,
                                                    Material material) {
  if (!current.config) co_return fail(400, "TLS_CONFIGURATION_REQUIRED");
  // Copied because `current` is moved into the next state further down.
  const TlsConfig config = *current.config;
  // The chain must be valid for the configured domain now. Its dates are used later for the expiry
  // and the renewal time.
  auto validity = platform::verify_certificate_chain(material.certificate, config.domain,
                                                     *state.tls_environment->roots, state.clock());
  if (!validity) co_return std::unexpected(validity.error());

  // Named first: g++ 12 miscompiles a capturing lambda awaited in place.
  auto build = [certificate = material.certificate, key = material.key] {
    return platform::build_server_context(certificate, key);
  };
  auto building = platform::run_blocking(std::move(build));
  auto built = co_await std::move(building);
  // A failed pool run and a rejected certificate or key give the same code.
  if (!built || !*built) co_return fail(400, "CERTIFICATE_KEY_MISMATCH");
  platform::ServerContext context = std::move(**built);

  // Held in `lock` until the coroutine returns, so the settings read below still apply when the
  // state is saved and the listeners are switched.
  auto locking = acquire_network_configuration_lock(state.data_dir());
  auto lock = co_await std::move(locking);
  if (!lock) co_return std::unexpected(lock.error());

  bool network = false;
  {
    // Confined to this block because a mutex must not be held across a co_await.
    std::lock_guard guard(state.shared->mutex);
    const Settings& settings = *state.shared->value.settings;
    if (auto valid = validate_network_configuration(settings, config); !valid) co_return std::unexpected(valid.error());
    network = settings.access == AccessMode::network;
  }

  // Sockets are kept only if port and access mode both match. On port 443 a new certificate alone
  // reuses them; going from loopback to network access does not.
  const bool reuse = slot.listeners && slot.listeners->port == config.https_port && slot.listeners->network == network;
  std::vector<tcp::acceptor> sockets;
  if (!reuse) {
    // The same port for the other access mode cannot be bound beside the old
    // sockets, which close on their own executors: they are gone before the bind.
    if (slot.listeners && slot.listeners->port == config.https_port) {
      auto retiring = retire_https_listeners(state, slot);
      co_await std::move(retiring);
    }
    // With a different port the old listeners are still serving here, and a failed bind leaves
    // them as they are.
    auto bound = bind_https_listeners(co_await asio::this_coro::executor, config.https_port, network);
    if (!bound) co_return std::unexpected(bound.error());
    sockets = std::move(*bound);
  }

  TlsState next = std::move(current);
  next.enabled = true;
  next.domain = config.domain;
  next.expires_at = validity->not_after;
  next.material = std::move(material);
  next.last_error.reset();
  next.failures = 0;
  next.retry_at.reset();
  // A renewal time already present is kept; one is computed only when Let's Encrypt mode has none.
  if (config.mode == "letsencrypt" && !next.renew_at)
    next.renew_at = tls_renew_at(validity->not_before, validity->not_after, state.clock());
  // Saved before the switch: if saving fails, newly bound sockets close unused and the new
  // certificate is not served.
  if (auto saved = save_tls_state(state, next); !saved) co_return std::unexpected(saved.error());

  // With reuse only the context changes. Otherwise the assignment drops the old set, and its
  // destructor shuts those servers down if nothing else holds it.
  if (reuse) slot.listeners->context->replace(std::move(context));
  else slot.listeners = spawn_https_listeners(state, std::move(sockets), std::move(context), config.https_port, network);
  state.https_active->store(true);
  co_return Result<void>{};
}

}  // namespace tavrin::server
