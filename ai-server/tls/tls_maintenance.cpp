/*
 * Keeps HTTPS running after start: a loop runs one pass after each pause until shutdown. A pass
 * takes the maintenance gate and the listener slot, reads the stored state and then does what that
 * state calls for: retry a pending change, bind again after a change of access mode, reload
 * changed files or renew a certificate. New material goes live through the listener reload, and
 * failures are recorded in the TLS state, whose `retry_at` holds back later orders. Startup uses
 * the same reload for the stored certificate.
 */
#include "ai-server/tls/tls_maintenance.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ai-platform/wake_signal.hpp"
#include "ai-server/startup/operations.hpp"
#include "ai-server/tls/acme/acme_renewal.hpp"
#include "ai-server/tls/acme/renewal_info.hpp"
#include "ai-server/tls/https_listener.hpp"
#include "ai-server/tls/tls_files.hpp"
#include "ai-server/tls/tls_state_store.hpp"
#include "ai-server/tls/tls_status.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::uint64_t renewal_check_default = 21'600;
constexpr auto renewal_check_limit = std::chrono::seconds(30);

bool network_access(const AppState& state) {
  std::lock_guard lock(state.shared->mutex);
  return state.shared->value.settings->access == AccessMode::network;
}

// The running set goes first, each task given its grace, then the
// listeners are bound again for the access mode now in force.
asio::awaitable<Result<void>> rebind_for_access_mode(const AppState& state, HttpsListenerSlot& slot,
                                                     const TlsState& tls) {
  // Retiring comes before the check for material, so with nothing to serve the old listeners are
  // still gone and the call succeeds.
  auto retiring = retire_https_listeners(state, slot);
  co_await std::move(retiring);
  if (!tls.material) co_return Result<void>{};
  auto reloading = reload_https_listener(state, slot, tls, *tls.material);
  co_return co_await std::move(reloading);
}

// The files are read on every pass; a change of certificate or key is
// served, an unchanged pair clears an earlier failure.
asio::awaitable<Result<void>> external_check(const AppState& state, HttpsListenerSlot& slot, TlsState tls) {
  // The caller must have checked that `config` is set.
  auto material = load_tls_material(*tls.config);
  if (!material) co_return std::unexpected(material.error());
  // Equal files count as unchanged only while listeners exist; without them the pair is loaded
  // again, which brings a stopped listener back.
  if (slot.listeners && tls.material && material_fingerprint(*tls.material) == material_fingerprint(*material)) {
    // With no failure to clear, nothing is written, which spares a save on every quiet pass.
    if (!tls.last_error) co_return Result<void>{};
    tls.last_error.reset();
    tls.retry_at.reset();
    tls.failures = 0;
    co_return save_tls_state(state, tls);
  }
  auto reloading = reload_https_listener(state, slot, std::move(tls), std::move(*material));
  co_return co_await std::move(reloading);
}

json::Value renewal_result(const TlsConfig& config) {
  json::Object result;
  result.emplace("canonical_url", canonical_url(config));
  return result;
}

// A change that was accepted but not activated, once its back-off allows;
// recorded first, then finished.
asio::awaitable<void> retry_pending_change(AppState state, HttpsListenerSlot& slot, const TlsState& tls,
                                           std::uint64_t now) {
  // A retry time equal to `now` is already due. Without one, the change is tried at once.
  if (tls.retry_at && *tls.retry_at > now) co_return;
  auto started = start_operation(state, "tls", "certificate", 0);
  if (!started) co_return;
  const TlsConfig config = *tls.pending_config;
  auto renewing = run_acme_renewal(state, config, *started);
  auto material = co_await std::move(renewing);
  Result<void> activated = material ? Result<void>{} : std::unexpected(material.error());
  if (material) {
    // Starts from a blank state, so the one handed to the reload no longer carries the pending
    // configuration or its failures.
    TlsState fresh;
    fresh.config = config;
    auto reloading = reload_https_listener(state, slot, std::move(fresh), std::move(*material));
    activated = co_await std::move(reloading);
  }
  if (!activated) {
    record_tls_failure(state, activated.error().code);
    finish_operation(state, *started, std::unexpected(activated.error()));
    co_return;
  }
  finish_operation(state, *started, renewal_result(config));
}

// Renewal information when it is due, within its limit; its failure keeps
// the six-hour default. The state is saved either way.
asio::awaitable<void> check_renewal_info(const AppState& state, TlsState& work, std::uint64_t now) {
  if (work.ari_check_at && *work.ari_check_at > now) co_return;
  // Set before the attempt, so a failed check also waits its turn: at 1,000,000 the next one falls
  // at 1,021,600.
  work.ari_check_at = now + renewal_check_default;
  std::optional<std::uint64_t> renew_at = work.renew_at;
  std::optional<std::uint64_t> ari_check_at = work.ari_check_at;
  const auto& timer = state.tls_environment->timer;
  // The check writes to local copies, not to `work`, so one that is cut off by the limit cannot
  // leave half-updated times there.
  auto checking = apply_renewal_info(state, work.material, renew_at, ari_check_at, now);
  auto limit = timer->wait_until(timer->now() + renewal_check_limit);
  auto raced = co_await (std::move(checking) || std::move(limit));
  // Index 0 means the check ended before the timer; its times are taken over only if it also
  // reports success.
  if (raced.index() == 0 && std::get<0>(raced)) {
    work.renew_at = renew_at;
    work.ari_check_at = ari_check_at;
  }
  (void)save_tls_state(state, work);
}

// Faults of the stored certificate itself: only these make a stopped
// listener order anew; a busy port or a held lock backs off instead.
bool is_certificate_fault(std::string_view code) {
  return code == "INVALID_CERTIFICATE" || code == "CERTIFICATE_NOT_PUBLICLY_TRUSTED" ||
         code == "CERTIFICATE_KEY_MISMATCH" || code == "INVALID_DOMAIN";
}

asio::awaitable<Result<void>> renewal_check(AppState state, HttpsListenerSlot& slot, TlsState work,
                                            std::uint64_t now) {
  // Has to run first, because it may move `renew_at`, which decides below whether a renewal is
  // due.
  auto informing = check_renewal_info(state, work, now);
  co_await std::move(informing);
  const bool renew_due = work.renew_at && *work.renew_at <= now;
  if (!renew_due && slot.listeners) co_return Result<void>{};
  if (!renew_due && work.material) {
    // No listener and nothing due: the stored certificate is served again
    // unless it is itself at fault.
    Material stored = *work.material;
    // `work` is passed as a copy, since it is needed again below when the stored certificate turns
    // out to be at fault.
    auto reloading = reload_https_listener(state, slot, work, std::move(stored));
    auto reloaded = co_await std::move(reloading);
    if (reloaded || !is_certificate_fault(reloaded.error().code)) co_return reloaded;
  }
  auto started = start_operation(state, "tls", "certificate", 0);
  if (!started) co_return std::unexpected(started.error());
  // Copied out because `work` is moved into the reload, while the result needs the configuration
  // afterwards.
  const TlsConfig config = *work.config;
  auto renewing = run_acme_renewal(state, config, *started);
  auto material = co_await std::move(renewing);
  Result<void> activated = material ? Result<void>{} : std::unexpected(material.error());
  if (material) {
    // These times belong to the certificate being replaced and must not be carried over to the new
    // one.
    work.renew_at.reset();
    work.ari_check_at.reset();
    auto reloading = reload_https_listener(state, slot, std::move(work), std::move(*material));
    activated = co_await std::move(reloading);
  }
  // Only the operation is closed here; the calling pass records the failure, whereas
  // retry_pending_change records its own.
  if (!activated) {
    finish_operation(state, *started, std::unexpected(activated.error()));
    co_return activated;
  }
  finish_operation(state, *started, renewal_result(config));
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<void> tls_maintenance_pass(AppState state) {
  auto gate = co_await state.maintenance_gate->read();
  {
    // The block ends the lock before the next co_await, so the mutex is not held while the
    // coroutine is suspended.
    std::lock_guard lock(state.shared->mutex);
    if (state.shared->value.updating) co_return;
  }
  HttpsListenerSlot& slot = *state.https_listeners;
  // Does not wait: a change may hold the slot for a whole certificate order, and the next pass
  // will come anyway.
  auto held = slot.mutex->try_lock();
  if (!held) co_return;
  auto tls = read_tls_state_copy(state);
  if (!tls) co_return;
  const std::uint64_t now = state.clock();
  // A pending change is retried alone; nothing else runs until it has been applied.
  if (tls->pending_config) {
    auto retrying = retry_pending_change(state, slot, *tls, now);
    co_await std::move(retrying);
    co_return;
  }
  if (!tls->enabled || !tls->config) co_return;

  // Compares the access the listeners were bound for with the current setting. This comes before
  // the back-off test, so a waiting retry does not delay it.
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
  } else if (tls->config->mode == "letsencrypt") {
    // The back-off holds only for orders; files of mode "external" are read again even after a
    // failure.
    if (tls->retry_at && *tls->retry_at > now) co_return;
    auto checking = renewal_check(state, slot, std::move(*tls), now);
    auto checked = co_await std::move(checking);
    if (!checked) record_tls_failure(state, checked.error().code);
  }
}

asio::awaitable<void> tls_maintenance_task(AppState state) {
  auto wake = std::make_shared<platform::WakeSignal>();
  // Shutdown raises the signal, so the loop need not sit out its pause. The callback shares
  // ownership of the signal.
  const std::size_t watch = state.shutdown.on_cancel([wake] { wake->raise(); });
  while (!state.shutdown.cancelled()) {
    // Measured from the end of the last pass.
    co_await wake->wait_for(state.tls_environment->maintenance_pause);
    // The wait may have ended because of shutdown, and then no further pass may begin.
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
  // Stands when HTTPS is enabled but no certificate material is stored.
  Result<void> activated = fail(503, "TLS_LOCAL_CONFIGURATION_REQUIRED");
  if (tls->material) {
    // Copied first, because the state that holds it is moved into the same call.
    Material material = *tls->material;
    auto reloading = reload_https_listener(state, slot, std::move(*tls), std::move(material));
    activated = co_await std::move(reloading);
  }
  // A failed activation is recorded but not returned, so startup goes on without HTTPS and later
  // passes can try again; only an unreadable state is an error.
  if (!activated) record_tls_failure(state, activated.error().code);
  co_return Result<void>{};
}

}  // namespace tavrin::server
