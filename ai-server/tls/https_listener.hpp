#pragma once
// The HTTPS listeners: the sockets of one port and access mode, one server
// task per socket sharing one TLS context that a reload replaces in place,
// and the activation that checks a certificate, binds or keeps the sockets,
// records the state and starts serving.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/tls/tls_state.hpp"
#include "ai-platform/task_handle.hpp"
#include "ai-platform/tls/server_context.hpp"
#include "ai-server/front_door/transport.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

inline constexpr std::chrono::milliseconds https_shutdown_grace = std::chrono::seconds(2);

struct HttpsListeners {
  std::vector<std::shared_ptr<HttpServer>> servers;
  std::vector<platform::TaskHandle> tasks;
  std::shared_ptr<platform::ServerContextSlot> context;
  std::uint16_t port = 0;
  bool network = false;

  HttpsListeners() = default;
  HttpsListeners(const HttpsListeners&) = delete;
  HttpsListeners& operator=(const HttpsListeners&) = delete;
  // Each server gets a graceful shutdown of two seconds; the tasks end by themselves.
  ~HttpsListeners();
};

// 127.0.0.1 then ::1 (local), or 0.0.0.0 then :: (network); address reuse
// for lingering connections only, never a shared port; close-on-exec.
// HTTPS_PORT_UNAVAILABLE (409) when the IPv4 address cannot be bound; an
// IPv6 address that cannot be bound is left out.
Result<std::vector<boost::asio::ip::tcp::acceptor>> bind_https_listeners(const boost::asio::any_io_executor& executor,
                                                                         std::uint16_t port, bool network);

std::shared_ptr<HttpsListeners> spawn_https_listeners(const AppState& state,
                                                      std::vector<boost::asio::ip::tcp::acceptor> sockets,
                                                      platform::ServerContext context, std::uint16_t port,
                                                      bool network);

// Checks the material for the state's configuration, takes the network
// configuration lock, binds or keeps the sockets, saves the state with the
// new certificate and only then serves it. Another port is bound before the
// old sockets go; the same port for the other access mode only once they
// are closed. Every failure leaves the state file as it was, and the running
// listeners too unless they had to go for that bind. `slot` is held by the
// caller.
boost::asio::awaitable<Result<void>> reload_https_listener(AppState state, HttpsListenerSlot& slot, TlsState current,
                                                           Material material);

// Takes the running set out of the held slot; it shuts down as it goes.
void take_down_https_listeners(const AppState& state, HttpsListenerSlot& slot);

// Takes the running set out of the held slot and waits, each task within its
// grace, until its sockets are closed.
boost::asio::awaitable<void> retire_https_listeners(const AppState& state, HttpsListenerSlot& slot);

}  // namespace tavrin::server
