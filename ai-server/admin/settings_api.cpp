#include "ai-server/admin/settings_api.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>

#include "ai-core/tls/tls_rules.hpp"
#include "ai-server/network/network_configuration.hpp"
#include "ai-server/startup/diagnostics.hpp"
#include "ai-server/startup/storage.hpp"
#include "ai-server/tls/https_rules.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

using ConfigurationLock = std::optional<platform::UniqueFd>;

// Tries without blocking a runtime thread; a lock still busy at the deadline
// is answered as busy. The deadline is on the monotonic clock: whole Unix
// seconds would cut the wait short by up to one, and a clock step would move it.
asio::awaitable<Result<ConfigurationLock>> wait_for_configuration_lock(const AppState& state) {
  const auto deadline = std::chrono::steady_clock::now() + settings_lock_wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    auto lock = lock_network_configuration(state.data_dir());
    if (lock || lock.error().code != "NETWORK_CONFIGURATION_BUSY" ||
        std::chrono::steady_clock::now() >= deadline)
      co_return std::move(lock);
    timer.expires_after(settings_lock_retry);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The stored HTTPS configuration is consulted while it is in force, and a
// reverse proxy's even while the server's own HTTPS is off.
Result<void> check_against_https(const AppState& state, const Settings& settings) {
  auto tls = read_tls_state(state);
  if (!tls) return std::unexpected(tls.error());
  const auto& config = (*tls)->config;
  if (!config || !((*tls)->enabled || config->mode == "reverse_proxy")) return {};
  if (auto valid = validate_tls_config(*config, settings.port); !valid) return valid;
  return validate_network_configuration(settings, *config);
}

bool is_installed_model(const std::vector<Offer>& installed, std::string_view id) {
  return std::any_of(installed.begin(), installed.end(),
                     [&](const Offer& offer) { return offer.kind == "model" && offer.id == id; });
}

// Under the shared-data lock: checked, saved, then put in force.
Result<Settings> replace_settings(const AppState& state, Settings settings) {
  std::lock_guard lock(state.shared->mutex);
  SharedData& shared = state.shared->value;
  const std::uint64_t live = shared.settings->revision;
  if (settings.revision != live) return fail(409, "REVISION_CONFLICT");
  if (settings.default_model && !is_installed_model(shared.installed, *settings.default_model))
    return fail(400, "MODEL_NOT_INSTALLED");
  // A revision that cannot grow cannot tell this save from the last one.
  if (live == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(storage_unavailable_error());
  settings.revision = live + 1;
  if (auto saved = save_state_file(state.data_dir(), "settings.json", settings); !saved)
    return std::unexpected(saved.error());
  shared.settings.replace(settings);
  return settings;
}

}  // namespace

asio::awaitable<HttpResponse> get_settings(RouteInput input) {
  const std::shared_ptr<const Settings> settings = input.state.settings_snapshot();
  co_return json_record_response(200, *settings);
}

asio::awaitable<HttpResponse> save_settings(RouteInput input, Settings body) {
  const AppState& state = input.state;
  if (auto valid = validate_settings(body); !valid)
    co_return api_error_response(api_error_from_validation(std::move(valid.error())));
  // Held until the settings are saved: nobody changes the network configuration meanwhile.
  auto lock = co_await wait_for_configuration_lock(state);
  if (!lock) co_return api_error_response(lock.error());
  if (auto compatible = check_against_https(state, body); !compatible) co_return api_error_response(compatible.error());
  auto saved = replace_settings(state, std::move(body));
  if (!saved) co_return api_error_response(saved.error());

  write_diagnostic_event(state, "settings_saved");
  // Let go before the notice: the updater that it sends for takes the same lock.
  lock->reset();
  state.network_change->raise();
  json::Object answer;
  answer.emplace("settings", json::to_value(*saved));
  answer.emplace("listener_change", "applied_after_response");
  co_return json_response(200, json::write_compact(answer));
}

}  // namespace tavrin::server
