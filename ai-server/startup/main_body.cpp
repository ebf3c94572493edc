#include "ai-server/startup/main_body.hpp"

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <atomic>
#include <cstdio>

#include <fmt/format.h>

#include "ai-core/tls/tls_state.hpp"
#include "ai-platform/stop_signals.hpp"
#include "ai-platform/wake_signal.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/startup/storage.hpp"
#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

void write_line(FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// The plain-HTTP listeners of one binding and their serving tasks.
struct ServingGroup {
  std::vector<std::shared_ptr<HttpServer>> servers;
  std::shared_ptr<std::atomic<std::size_t>> running = std::make_shared<std::atomic<std::size_t>>(0);
  // Set when a task ended without being asked to: the server must stop.
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> retiring = std::make_shared<std::atomic<bool>>(false);
  std::string key;
  std::uint16_t port = 0;

  bool empty() const { return servers.empty(); }
};

asio::awaitable<void> wait_until_ended(const ServingGroup& group) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (group.running->load() > 0) {
    timer.expires_after(10ms);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// Re-binding: a short graceful request, then the tasks are stopped and
// waited for.
asio::awaitable<void> retire(ServingGroup& group) {
  group.retiring->store(true);
  for (auto& server : group.servers) server->shutdown(1000ms);
  for (auto& server : group.servers) server->abort();
  co_await wait_until_ended(group);
  group = ServingGroup{};
}

std::expected<tcp::acceptor, std::string> open_listener(asio::any_io_executor executor, const tcp::endpoint& endpoint,
                                                        bool& skipped) {
  skipped = false;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return std::unexpected("LISTENER_UNAVAILABLE");
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  // Only lets a restart bind while old connections linger; no other program
  // can share the port.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    if (endpoint.address().is_v4()) return std::unexpected("PORT_UNAVAILABLE");
    write_line(stderr, "IPV6_UNAVAILABLE");
    skipped = true;
    return std::unexpected("");
  }
  acceptor.listen(128, ec);
  if (ec) return std::unexpected("LISTENER_UNAVAILABLE");
  acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected("LISTENER_UNAVAILABLE");
  return acceptor;
}

std::expected<ServingGroup, std::string> bind_listeners(asio::any_io_executor executor, const AppState& state,
                                                        const Settings& settings, platform::WakeSignal& wake) {
  const bool network = settings.access == AccessMode::network;
  const asio::ip::address addresses[] = {
      network ? asio::ip::address(asio::ip::address_v4::any()) : asio::ip::address(asio::ip::address_v4::loopback()),
      network ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v6::loopback())};
  ServingGroup group;
  group.port = settings.port;
  std::vector<tcp::acceptor> acceptors;
  for (const auto& address : addresses) {
    bool skipped = false;
    auto acceptor = open_listener(executor, tcp::endpoint(address, settings.port), skipped);
    if (skipped) continue;
    if (!acceptor) return std::unexpected(acceptor.error());
    acceptors.push_back(std::move(*acceptor));
  }
  if (acceptors.empty()) return std::unexpected("LISTENER_UNAVAILABLE");
  for (auto& acceptor : acceptors) {
    auto server = std::make_shared<HttpServer>(std::move(acceptor), build_router(state));
    group.servers.push_back(server);
    group.running->fetch_add(1);
    asio::co_spawn(executor, server->serve(),
                   [running = group.running, failed = group.failed, retiring = group.retiring, &wake](
                       std::exception_ptr, boost::system::error_code) {
                     if (!retiring->load()) failed->store(true);
                     running->fetch_sub(1);
                     wake.raise();
                   });
  }
  return group;
}

std::string listener_key(const Settings& settings) {
  return fmt::format("{}:{}", settings.access == AccessMode::network ? "network" : "local", settings.port);
}

// Keeps the plain-HTTP port in line with the settings until the token is
// cancelled. A failure of the first binding ends the server; a later port
// change that cannot be bound keeps the sockets in force.
asio::awaitable<std::expected<void, std::string>> listener_loop(AppState& state, ServingGroup& group,
                                                                platform::WakeSignal& wake) {
  auto executor = co_await asio::this_coro::executor;
  std::string failed_key;
  while (true) {
    if (state.shutdown.cancelled()) co_return std::expected<void, std::string>{};
    const Settings settings = state.settings();
    const std::string key = listener_key(settings);
    if (key != group.key && key != failed_key) {
      // The same port on other addresses cannot be bound beside the old sockets.
      if (!group.empty() && settings.port == group.port) co_await retire(group);
      auto bound = bind_listeners(executor, state, settings, wake);
      if (!bound) {
        if (group.empty()) co_return std::unexpected(bound.error());
        write_line(stderr, bound.error());
        failed_key = key;
      } else {
        if (!group.empty()) co_await retire(group);
        group = std::move(*bound);
        group.key = key;
        failed_key.clear();
        write_line(stdout, fmt::format("SERVER_READY port={} transport=http", settings.port));
      }
    }
    co_await wake.wait_for(500ms);
    if (!group.empty() && group.failed->load()) state.shutdown.cancel();
  }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> serve_async_main(AppState state) {
  auto executor = co_await asio::this_coro::executor;
  // HTTPS starts from the stored TLS state; only a state that cannot be read
  // stops the start. Serving HTTPS joins with the TLS subsystem.
  auto tls = load_state_file<TlsState>(state.data_dir(), "tls/state.json");
  if (!tls) co_return std::unexpected(tls.error().code);

  // Background tasks join here as their subsystems are built.
  platform::ctrl_c_watcher(state.shutdown);

  platform::WakeSignal wake;
  const std::size_t wake_id = state.shutdown.on_cancel([&wake] { wake.raise(); });
  ServingGroup group;
  auto loop = co_await listener_loop(state, group, wake);
  if (!loop) {
    state.shutdown.remove(wake_id);
    group.retiring->store(true);
    for (auto& server : group.servers) server->abort();
    co_await wait_until_ended(group);
    co_return loop;
  }
  group.retiring->store(true);
  for (auto& server : group.servers) server->shutdown(2000ms);
  co_await wait_until_ended(group);
  state.shutdown.remove(wake_id);
  co_return std::expected<void, std::string>{};
}

}  // namespace tavrin::server
