/*
 * Carries out a request to turn HTTPS off or to change its configuration. Turning it off is
 * finished inside the request; a new configuration is checked there, answered with 202 and an
 * operation id, and applied by a detached task. That task takes the maintenance gate, then the
 * listener slot's mutex, which a maintenance pass needs too, so the two do not work on the
 * listeners at once. It obtains certificate material, hands it to the listener reload and closes
 * the operation with the outcome.
 */
#include "ai-server/tls/tls_change.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "ai-core/tls/tls_rules.hpp"
#include "ai-server/network/network_configuration.hpp"
#include "ai-server/startup/operations.hpp"
#include "ai-server/tls/acme/acme_renewal.hpp"
#include "ai-server/tls/http_challenge/http01_challenges.hpp"
#include "ai-server/tls/https_listener.hpp"
#include "ai-server/tls/tls_files.hpp"
#include "ai-server/tls/tls_state_store.hpp"
#include "ai-server/tls/tls_status.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

// Returns a copy made under the mutex, so a caller can keep using it across a co_await while the
// shared settings are replaced.
Settings current_settings(const AppState& state) {
  std::lock_guard lock(state.shared->mutex);
  return *state.shared->value.settings;
}

bool is_updating(const AppState& state) {
  std::lock_guard lock(state.shared->mutex);
  return state.shared->value.updating;
}

// Equal once the new configuration takes the stored public port and HSTS
// settings, but not equal as it stands.
bool only_hsts_or_public_port_changed(const std::optional<TlsConfig>& stored, const TlsConfig& next) {
  // An identical configuration gives false, as does having none stored. With 443 stored and 8443
  // asked for, `aligned` takes 443 and equals the stored one: true. If the domain differs as well,
  // it stays unequal: false.
  if (!stored || *stored == next) return false;
  TlsConfig aligned = next;
  aligned.public_https_port = stored->public_https_port;
  aligned.hsts_enabled = stored->hsts_enabled;
  aligned.hsts_max_age_seconds = stored->hsts_max_age_seconds;
  return aligned == *stored;
}

json::Value change_result(const TlsConfig& config) {
  json::Object result;
  result.emplace("canonical_url", canonical_url(config));
  result.emplace("mode", config.mode);
  return result;
}

HttpResponse operation_reference(const std::string& id) {
  json::Object body;
  body.emplace("id", id);
  return json_response(202, json::write_compact(body));
}

asio::awaitable<HttpResponse> switch_https_off_now(const AppState& state) {
  auto locking = acquire_network_configuration_lock(state.data_dir());
  auto network_lock = co_await std::move(locking);
  if (!network_lock) co_return api_error_response(network_lock.error());
  HttpsListenerSlot& slot = *state.https_listeners;
  auto held = co_await slot.mutex->lock();
  // Read again under the lock: a change that ended meanwhile saved its own state.
  auto tls = read_tls_state_copy(state);
  if (!tls) co_return api_error_response(tls.error());
  switch_https_off(*tls);
  // Saved before the listeners go: when the save fails, the request ends with its error and HTTPS
  // keeps running as stored.
  if (auto saved = save_tls_state(state, *tls); !saved) co_return api_error_response(saved.error());
  take_down_https_listeners(state, slot);
  held.release();
  // The updater that the notice sends for takes the same lock.
  network_lock->reset();
  state.network_change->raise();
  json::Object body;
  body.emplace("enabled", false);
  co_return json_response(200, json::write_compact(body));
}

}  // namespace

asio::awaitable<Result<json::Value>> apply_tls_change(AppState state, TlsConfig config, HttpsListenerSlot& slot,
                                                      std::string operation_id) {
  // The request's checks may be outdated by now, because the task first waited for the gate and
  // the slot; settings and port are therefore checked again.
  if (is_updating(state)) co_return fail(409, "SERVER_UPDATING");
  auto current = read_tls_state_copy(state);
  if (!current) co_return std::unexpected(current.error());
  const Settings settings = current_settings(state);
  if (auto valid = validate_network_configuration(settings, config); !valid) co_return std::unexpected(valid.error());
  if (auto probed = probe_https_port(state, config, settings.access); !probed) co_return std::unexpected(probed.error());

  const std::uint64_t now = state.clock();
  // Reuse needs a stored certificate that is still valid: with `expires_at` equal to `now` a new
  // one is ordered. Sending the stored configuration again unchanged also orders, since the
  // comparison is false for equal ones.
  const bool reuse = config.mode == "letsencrypt" && current->enabled && current->expires_at &&
                     *current->expires_at > now && current->material &&
                     only_hsts_or_public_port_changed(current->config, config);
  if (config.mode == "letsencrypt") {
    auto pending = read_tls_state_copy(state);
    if (!pending) co_return std::unexpected(pending.error());
    // Stored before the order begins, so that an order that fails leaves the configuration behind
    // for the maintenance pass to retry.
    pending->pending_config = config;
    if (auto saved = save_tls_state(state, *pending); !saved) co_return std::unexpected(saved.error());
  }
  // Reuse carries the stored certificate's state along; otherwise a blank state keeps the old
  // certificate's dates and failures out of the new one.
  TlsState next = reuse ? *current : TlsState{};
  next.config = config;
  next.pending_config.reset();

  if (config.mode == "reverse_proxy") {
    if (current_settings(state).access == AccessMode::network) co_return fail(400, "REVERSE_PROXY_REQUIRES_LOCAL");
    next.domain = config.domain;
    // Here too the state is saved first, so a failed save leaves the present listeners up.
    if (auto saved = save_tls_state(state, next); !saved) co_return std::unexpected(saved.error());
    take_down_https_listeners(state, slot);
    co_return change_result(config);
  }

  if (auto advanced = advance_operation_progress(state, operation_id, "validating", 0); !advanced)
    co_return std::unexpected(advanced.error());
  // Only a starting value, as Result has to hold something; each branch below replaces it.
  Result<Material> material = fail(500, "STORAGE_UNAVAILABLE");
  if (reuse) {
    material = *current->material;
  } else if (config.mode == "external") {
    material = load_tls_material(config);
  } else {
    auto ordering = run_acme_renewal(state, config, operation_id);
    material = co_await std::move(ordering);
  }
  if (!material) co_return std::unexpected(material.error());

  if (auto advanced = advance_operation_progress(state, operation_id, "activating", 0); !advanced)
    co_return std::unexpected(advanced.error());
  // `next` and the material are moved away here; the result below is built from `config`, which is
  // still whole.
  auto reloading = reload_https_listener(state, slot, std::move(next), std::move(*material));
  auto reloaded = co_await std::move(reloading);
  if (!reloaded) co_return std::unexpected(reloaded.error());
  co_return change_result(config);
}

// Takes its arguments by value because it is detached and outlives the request that spawned it.
asio::awaitable<void> tls_change_task(AppState state, TlsConfig config, std::string operation_id) {
  auto gate = co_await state.maintenance_gate->read();
  HttpsListenerSlot& slot = *state.https_listeners;
  auto held = co_await slot.mutex->lock();
  auto applying = apply_tls_change(state, config, slot, operation_id);
  auto outcome = co_await std::move(applying);
  // The failure is recorded and the notice raised before `outcome` is moved into the operation,
  // and the slot stays held until then, so the next change starts only after this one is closed.
  if (!outcome) record_tls_failure(state, outcome.error().code);
  // A new HTTPS configuration is in force: the firewall follows it.
  if (outcome) state.network_change->raise();
  finish_operation(state, operation_id, std::move(outcome));
  held.release();
  gate.release();
}

asio::awaitable<HttpResponse> change_tls(RouteInput input, TlsChange body) {
  AppState state = input.state;
  auto current = read_tls_state_copy(state);
  if (!current) co_return api_error_response(current.error());
  if (!body.enabled) {
    auto disabling = switch_https_off_now(state);
    co_return co_await std::move(disabling);
  }
  // Enabling without a configuration falls back to the stored one, so HTTPS can be switched on
  // again with `enabled` alone; with neither, the request is refused.
  std::optional<TlsConfig> config = body.config ? body.config : current->config;
  if (!config) co_return api_error_response(ApiError{"TLS_CONFIGURATION_REQUIRED", 400});
  const Settings settings = current_settings(state);
  // Refusals up to here reach the client directly and leave no operation behind.
  if (auto valid = validate_tls_config(*config, settings.port); !valid) co_return api_error_response(valid.error());
  if (auto valid = validate_network_configuration(settings, *config); !valid)
    co_return api_error_response(valid.error());
  if (auto probed = probe_https_port(state, *config, settings.access); !probed)
    co_return api_error_response(probed.error());
  auto started = start_operation(state, "tls", "certificate", 0);
  if (!started) co_return api_error_response(started.error());
  auto executor = co_await asio::this_coro::executor;
  // Nobody awaits the task, so its outcome is reported through the operation. The id is copied
  // into it, which leaves `started` usable for the answer.
  asio::co_spawn(executor, tls_change_task(state, std::move(*config), *started), asio::detached);
  co_return operation_reference(*started);
}

void add_tls_routes(std::vector<RouteBinding>& routes) {
  routes.push_back({"PUT", "/api/v1/tls", json_handler<TlsChange>(&change_tls)});
}

}  // namespace tavrin::server
