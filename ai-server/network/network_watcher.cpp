#include "ai-server/network/network_watcher.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

ReconcileSender updater_reconcile_sender() {
  return []() -> asio::awaitable<void> { co_return; };
}

asio::awaitable<void> network_watcher_task(AppState state, ReconcileSender send, bool service,
                                           std::chrono::steady_clock::duration interval) {
  if (!service) co_return;
  const auto notice = state.network_change;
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
