/*
 * Asks the updater, when running as a service, to reconcile the network after each interval or
 * sooner when the shared notice is raised, one request at a time until shutdown.
 */
#include "ai-server/network/network_watcher.hpp"

#include "ai-server/updates/update_api.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

ReconcileSender updater_reconcile_sender(AppState state) {
  return [state = std::move(state)]() -> asio::awaitable<void> {
    // Whatever comes back, the next interval asks again.
    auto call = call_updater(state, updater::ReconcileNetwork{});
    (void)co_await std::move(call);
  };
}

asio::awaitable<void> network_watcher_task(AppState state, ReconcileSender send, bool service,
                                           std::chrono::steady_clock::duration interval) {
  if (!service) co_return;
  const auto notice = state.network_change;
  // Registered before the loop first tests cancelled(), so a shutdown either raises the notice or
  // is seen by that test.
  const std::size_t wake_id = state.shutdown.on_cancel([notice] { notice->raise(); });
  while (!state.shutdown.cancelled()) {
    co_await notice->wait_for(interval);
    if (state.shutdown.cancelled()) break;
    auto request = send();
    co_await std::move(request);
  }
  state.shutdown.remove(wake_id);
}

}  // namespace tavrin::server
