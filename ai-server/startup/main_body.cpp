#include "ai-server/capabilities/capability_cache_startup.hpp"
#include "ai-server/capabilities/capability_refresh.hpp"
#include "ai-server/startup/main_body.hpp"

#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <atomic>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "ai-core/tls/tls_state.hpp"
#include "ai-platform/service_host.hpp"
#include "ai-platform/stop_signals.hpp"
#include "ai-platform/wake_signal.hpp"
#include "ai-server/admin/installation_resumption.hpp"
#include "ai-server/engine/engine_stop.hpp"
#include "ai-server/engine/resource_telemetry.hpp"
#include "ai-server/files/files_api.hpp"
#include "ai-server/network/network_configuration.hpp"
#include "ai-server/network/network_watcher.hpp"
#include "ai-server/front_door/client_pace.hpp"
#include "ai-server/front_door/router.hpp"
#include "ai-server/jobs/job_worker.hpp"
#include "ai-server/startup/operations.hpp"
#include "ai-server/startup/storage.hpp"
#include "ai-server/front_door/transport.hpp"
#include "ai-server/tls/https_listener.hpp"
#include "ai-server/tls/tls_maintenance.hpp"
#include "ai-server/updates/update_task.hpp"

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

// What the serving tasks of one binding share with the loop. The tasks hold
// it too: one that outlives its group or the loop touches nothing freed.
struct ServingWatch {
  std::atomic<std::size_t> running = 0;
  // Set when a task ended without being asked to: the server must stop.
  std::atomic<bool> failed = false;
  std::atomic<bool> retiring = false;
};

// The plain-HTTP listeners of one binding and their serving tasks.
struct ServingGroup {
  std::vector<std::shared_ptr<HttpServer>> servers;
  std::shared_ptr<ServingWatch> watch = std::make_shared<ServingWatch>();
  std::string key;
  std::uint16_t port = 0;

  bool empty() const { return servers.empty(); }
};

// True when every task has ended by `deadline`.
asio::awaitable<bool> wait_until_ended(std::shared_ptr<ServingWatch> watch,
                                       std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (watch->running.load() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    timer.expires_after(10ms);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return true;
}

// Stops accepting and gives open requests `grace` to finish before their
// connections are closed. The tasks are waited for until a little past the
// grace: a task stuck beyond that is left behind, never the loop.
asio::awaitable<void> stop_group(ServingGroup& group, std::chrono::milliseconds grace, const ListenerTimes& times) {
  group.watch->retiring.store(true);
  const auto deadline = std::chrono::steady_clock::now() + grace + times.wait_margin;
  for (auto& server : group.servers) server->shutdown(grace);
  co_await wait_until_ended(group.watch, deadline);
  for (auto& server : group.servers) server->abort();
  group = ServingGroup{};
}

// A line a person reads on the journal or the terminal: the code first, for
// scripts, then the port, what holds it and how to choose another.
std::string port_unavailable(std::uint16_t port, const boost::system::error_code& error) {
  const std::string cause = error == asio::error::address_in_use
                                ? std::string("another program holds this port. Stop it, or choose")
                                : fmt::format("the system refuses it ({}). Choose", error.message());
  return fmt::format(
      "PORT_UNAVAILABLE port={}: {} another port with --port <port> (kept for later starts) or with the HTTP port "
      "of the console's server settings.",
      port, cause);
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
    if (endpoint.address().is_v4()) return std::unexpected(port_unavailable(endpoint.port(), ec));
    write_line(stderr, "IPV6_UNAVAILABLE");
    skipped = true;
    return std::unexpected("");
  }
  // The kernel caps the backlog at its own maximum (net.core.somaxconn), so
  // asking for the largest value gets exactly that.
  acceptor.listen(std::numeric_limits<int>::max(), ec);
  if (ec) return std::unexpected("LISTENER_UNAVAILABLE");
  acceptor.non_blocking(true, ec);
  if (ec) return std::unexpected("LISTENER_UNAVAILABLE");
  return acceptor;
}

std::expected<ServingGroup, std::string> bind_listeners(asio::any_io_executor executor, const AppState& state,
                                                        const Settings& settings,
                                                        const std::shared_ptr<platform::WakeSignal>& wake,
                                                        const ConnectionExecutors& connection_executors) {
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
  count_server_descriptors();
  for (auto& acceptor : acceptors) {
    ServerLimits limits;
    limits.max_connections = connection_limit_for_descriptors();
    auto server = std::make_shared<HttpServer>(std::move(acceptor), build_router(state), limits, connection_executors);
    group.servers.push_back(server);
    group.watch->running.fetch_add(1);
    asio::co_spawn(executor, server->serve(),
                   [server, watch = group.watch, wake](std::exception_ptr, boost::system::error_code) {
                     if (!watch->retiring.load()) watch->failed.store(true);
                     // Raised before the count drops: whoever sees the count
                     // reach zero may end at once.
                     wake->raise();
                     watch->running.fetch_sub(1);
                   });
  }
  return group;
}

// The HTTPS servers had their graceful shutdown from the token; their
// tasks are given its length to end.
asio::awaitable<void> stop_https_listeners(const AppState& state) {
  auto held = co_await state.https_listeners->mutex->lock();
  std::shared_ptr<HttpsListeners> running = std::move(state.https_listeners->listeners);
  held.release();
  if (!running) co_return;
  for (const auto& task : running->tasks) co_await task.wait_for(https_shutdown_grace);
}

std::string listener_key(const Settings& settings) {
  return fmt::format("{}:{}", settings.access == AccessMode::network ? "network" : "local", settings.port);
}

// Keeps the plain-HTTP port in line with the settings until the token is
// cancelled. A failure of the first binding ends the server; a later port
// change that cannot be bound keeps the sockets in force, and is tried again
// once the settings change again.
asio::awaitable<std::expected<void, std::string>> listener_loop(AppState& state, ServingGroup& group,
                                                                const std::shared_ptr<platform::WakeSignal>& wake,
                                                                const ListenerTimes& times,
                                                                const ConnectionExecutors& connection_executors,
                                                                std::function<void()> first_ready) {
  auto executor = co_await asio::this_coro::executor;
  // The binding that could not be made, and the settings revision it was tried with.
  std::optional<std::pair<std::string, std::uint64_t>> failed;
  while (true) {
    if (state.shutdown.cancelled()) co_return std::expected<void, std::string>{};
    const Settings settings = state.settings();
    const std::string key = listener_key(settings);
    std::pair<std::string, std::uint64_t> attempt{key, settings.revision};
    if (key == group.key) {
      failed.reset();
    } else if (failed != attempt) {
      // The same port on other addresses cannot be bound beside the old sockets.
      if (!group.empty() && settings.port == group.port) co_await stop_group(group, times.rebind_grace, times);
      auto bound = bind_listeners(executor, state, settings, wake, connection_executors);
      if (!bound) {
        if (group.empty()) co_return std::unexpected(bound.error());
        write_line(stderr, bound.error());
        failed = std::move(attempt);
      } else {
        if (!group.empty()) co_await stop_group(group, times.rebind_grace, times);
        group = std::move(*bound);
        group.key = key;
        failed.reset();
        write_line(stdout, fmt::format("SERVER_READY port={} transport=http", settings.port));
        if (first_ready) std::exchange(first_ready, {})();
      }
    }
    co_await wake->wait_for(times.settings_period);
    if (!group.empty() && group.watch->failed.load()) state.shutdown.cancel();
  }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> serve_async_main(AppState state, ListenerTimes times,
                                                                   ConnectionExecutors connection_executors) {
  // HTTPS connections are served on the same threads as the plain port's.
  state.https_listeners->connection_executors = connection_executors;
  // Cached capability knowledge is checked again, offline, before anything runs.
  co_await load_capability_cache(state);
  // HTTPS starts from the stored TLS state before the plain port; only a
  // state that cannot be read stops the start.
  auto starting_tls = start_tls(state);
  auto tls = co_await std::move(starting_tls);
  if (!tls) co_return std::unexpected(tls.error().code);

  // Background tasks join here as their subsystems are built.
  platform::ctrl_c_watcher(state.shutdown);
  const auto executor = co_await asio::this_coro::executor;
  // Both started once the port is served (below): the refresh's first request
  // loads libcurl and the 22 libraries only it needs (15 % of a full start's
  // CPU), whose mappings and relocations held up the start's own page faults;
  // the sampler's first turn reads some twenty /proc and /sys files.
  platform::TaskHandle sampling;
  const platform::TaskHandle worker = platform::TaskHandle::spawn(executor, run_job_worker(state));
  platform::TaskHandle capability_refresh;
  // Ends at once when the token is cancelled, unless a sweep is under way.
  const platform::TaskHandle file_cleanup = state.files ? start_file_cleanup(executor, state) : platform::TaskHandle{};
  const platform::TaskHandle network_watch = platform::TaskHandle::spawn(
      executor, network_watcher_task(state, updater_reconcile_sender(state), is_service_process()));
  const platform::TaskHandle update_supervisor = platform::TaskHandle::spawn(executor, resume_pending_update(state));
  const platform::TaskHandle tls_maintenance = platform::TaskHandle::spawn(executor, tls_maintenance_task(state));

  // Shared with the serving tasks and the token, which may raise it after
  // this body has returned.
  auto wake = std::make_shared<platform::WakeSignal>();
  const std::size_t wake_id = state.shutdown.on_cancel([wake] { wake->raise(); });
  ServingGroup group;
  auto loop = co_await listener_loop(state, group, wake, times, connection_executors, [&] {
    // The port takes connections from here on: systemctl start may return.
    platform::report_service_ready();
    capability_refresh = platform::TaskHandle::spawn(executor, capability_refresh_task(state));
    sampling = start_resource_sampling(executor, state);
    // Detached as every installation is: a stop leaves them for the next start.
    asio::co_spawn(executor, resume_interrupted_installations(state), asio::detached);
  });
  state.shutdown.remove(wake_id);
  // A snapshot or save under way on the blocking pool resumes the task on
  // this runtime: the body ends only after the task has.
  sampling.abort();
  tls_maintenance.abort();
  network_watch.abort();
  update_supervisor.abort();
  for (bool ended = false; !ended;) ended = co_await sampling.wait_for(1s);
  // The worker ends on the token: its shutdown steps fail unfinished jobs.
  state.shutdown.cancel();
  for (bool ended = false; !ended;) ended = co_await worker.wait_for(1s);
  for (bool ended = false; !ended;) ended = co_await capability_refresh.wait_for(1s);
  if (state.files)
    for (bool ended = false; !ended;) ended = co_await file_cleanup.wait_for(1s);
  for (bool ended = false; !ended;) ended = co_await network_watch.wait_for(1s);
  for (bool ended = false; !ended;) ended = co_await update_supervisor.wait_for(1s);
  save_operations_at_stop(state);
  if (!loop) {
    group.watch->retiring.store(true);
    for (auto& server : group.servers) server->abort();
    co_await wait_until_ended(group.watch, std::chrono::steady_clock::now() + times.wait_margin);
    co_return loop;
  }
  co_await stop_group(group, times.shutdown_grace, times);
  co_await stop_https_listeners(state);
  // An engine left idle goes with the server; one still in use is ended by
  // its job, which the token stops, or else when its slot is released.
  if (auto slot = state.engine->mutex->try_lock()) {
    auto stopped = co_await stop_engine(state.engine->engine);
    if (!stopped) write_line(stderr, stopped.error().code);
  }
  // A background task that stopped the server makes it end as failed.
  if (auto fatal = fatal_stop_code(state)) co_return std::unexpected(std::move(*fatal));
  co_return std::expected<void, std::string>{};
}

}  // namespace tavrin::server
