#include "ai-server/tls/tls_maintenance.hpp"

#include "ai-platform/wake_signal.hpp"
#include "ai-server/tls/https_listener.hpp"
#include "ai-server/tls/tls_files.hpp"
#include "ai-server/tls/tls_state_store.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

bool network_access(const AppState& state) {
  std::lock_guard lock(state.shared->mutex);
  return state.shared->value.settings->access == AccessMode::network;
}

// The running set goes first, each task given its grace, then the
// listeners are bound again for the access mode now in force.
asio::awaitable<Result<void>> rebind_for_access_mode(const AppState& state, HttpsListenerSlot& slot,
                                                     const TlsState& tls) {
  std::shared_ptr<HttpsListeners> old = std::move(slot.listeners);
  state.https_active->store(false);
  for (auto& server : old->servers) server->shutdown(https_shutdown_grace);
  for (const auto& task : old->tasks) co_await task.wait_for(https_shutdown_grace);
  old.reset();
  if (!tls.material) co_return Result<void>{};
  auto reloading = reload_https_listener(state, slot, tls, *tls.material);
  co_return co_await std::move(reloading);
}

// The files are read on every pass; a change of certificate or key is
// served, an unchanged pair clears an earlier failure.
asio::awaitable<Result<void>> external_check(const AppState& state, HttpsListenerSlot& slot, TlsState tls) {
  auto material = load_tls_material(*tls.config);
  if (!material) co_return std::unexpected(material.error());
  if (slot.listeners && tls.material && material_fingerprint(*tls.material) == material_fingerprint(*material)) {
    if (!tls.last_error) co_return Result<void>{};
    tls.last_error.reset();
    tls.retry_at.reset();
    tls.failures = 0;
    co_return save_tls_state(state, tls);
  }
  auto reloading = reload_https_listener(state, slot, std::move(tls), std::move(*material));
  co_return co_await std::move(reloading);
}

}  // namespace

asio::awaitable<void> tls_maintenance_pass(AppState state) {
  auto gate = co_await state.maintenance_gate->read();
  {
    std::lock_guard lock(state.shared->mutex);
    if (state.shared->value.updating) co_return;
  }
  HttpsListenerSlot& slot = *state.https_listeners;
  auto held = slot.mutex->try_lock();
  if (!held) co_return;
  auto tls = read_tls_state_copy(state);
  if (!tls) co_return;
  // A pending change is retried by certificate orders alone; nothing else
  // runs until it has been applied.
  if (tls->pending_config) co_return;
  if (!tls->enabled || !tls->config) co_return;

  if (slot.listeners && slot.listeners->network != network_access(state)) {
    auto rebinding = rebind_for_access_mode(state, slot, *tls);
    auto rebound = co_await std::move(rebinding);
    if (!rebound) {
      record_tls_failure(state, rebound.error().code);
      co_return;
    }
    // The reload saved a newer state; the checks start from it.
    tls = read_tls_state_copy(state);
    if (!tls || !tls->enabled || !tls->config) co_return;
  }
  if (tls->config->mode == "external") {
    auto checking = external_check(state, slot, std::move(*tls));
    auto checked = co_await std::move(checking);
    if (!checked) record_tls_failure(state, checked.error().code);
  }
}

asio::awaitable<void> tls_maintenance_task(AppState state) {
  auto wake = std::make_shared<platform::WakeSignal>();
  const std::size_t watch = state.shutdown.on_cancel([wake] { wake->raise(); });
  while (!state.shutdown.cancelled()) {
    // Measured from the end of the last pass.
    co_await wake->wait_for(state.tls_environment->maintenance_pause);
    if (state.shutdown.cancelled()) break;
    auto pass = tls_maintenance_pass(state);
    co_await std::move(pass);
  }
  state.shutdown.remove(watch);
}

asio::awaitable<Result<void>> start_tls(AppState state) {
  auto tls = read_tls_state_copy(state);
  if (!tls) co_return std::unexpected(tls.error());
  if (!tls->enabled) co_return Result<void>{};
  HttpsListenerSlot& slot = *state.https_listeners;
  auto held = co_await slot.mutex->lock();
  Result<void> activated = fail(503, "TLS_LOCAL_CONFIGURATION_REQUIRED");
  if (tls->material) {
    Material material = *tls->material;
    auto reloading = reload_https_listener(state, slot, std::move(*tls), std::move(material));
    activated = co_await std::move(reloading);
  }
  if (!activated) record_tls_failure(state, activated.error().code);
  co_return Result<void>{};
}

}  // namespace tavrin::server
