#include "ai-server/startup/startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <thread>

#include "ai-core/tls/tls_state.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-server/startup/main_body.hpp"
#include "ai-server/startup/program.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view tls_state_file = "tls/state.json";

Result<void> disable_https(const std::filesystem::path& data_dir) {
  auto loaded = load_state_file<TlsState>(data_dir, tls_state_file);
  if (!loaded) return std::unexpected(loaded.error());
  TlsState state = loaded->value_or(TlsState{});
  state.enabled = false;
  state.config.reset();
  state.pending_config.reset();
  state.last_error.reset();
  if (auto saved = save_state_file(data_dir, tls_state_file, state); !saved) return saved;
  std::fputs("HTTPS_DISABLED_EXPLICITLY\n", stdout);
  std::fflush(stdout);
  return {};
}

Result<void> apply_overrides(AppState& state, const ServerOptions& options) {
  std::lock_guard lock(state.shared->mutex);
  Settings settings = *state.shared->value.settings;
  if (options.port) settings.port = *options.port;
  if (options.local && options.network) return std::unexpected(ApiError{"CONFLICTING_ACCESS_OPTIONS", 400});
  if (options.network) settings.access = AccessMode::network;
  if (options.local) settings.access = AccessMode::local;
  if (auto valid = validate_settings(settings); !valid) return std::unexpected(api_error_from_validation(valid.error()));
  if (auto saved = save_state_file(state.data_dir(), "settings.json", settings); !saved) return saved;
  state.shared->value.settings.replace(std::move(settings));
  return {};
}

Result<void> run_main_body(AppState state) {
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  asio::io_context runtime(static_cast<int>(threads));
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> workers;
  try {
    for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&runtime] { runtime.run(); });
  } catch (...) {
    runtime.stop();
    for (auto& worker : workers) worker.join();
    return std::unexpected(ApiError{"RUNTIME_UNAVAILABLE", 500});
  }
  auto result = asio::co_spawn(runtime, serve_async_main(std::move(state)), asio::use_future).get();
  work.reset();
  runtime.stop();
  for (auto& worker : workers) worker.join();
  if (!result) return std::unexpected(ApiError{result.error(), 500});
  return {};
}

}  // namespace

Result<void> start_server(const ServerOptions& options, std::optional<platform::ShutdownToken> token) {
  const std::filesystem::path data_dir(options.data_directory);
  auto lock = platform::lock_instance(data_dir);
  if (!lock) return std::unexpected(ApiError{"DATA_DIRECTORY_LOCKED_OR_UNAVAILABLE", 503});
  auto paths = prepare_data_directory(data_dir);
  if (!paths) return std::unexpected(paths.error());
  if (options.disable_https) return disable_https(data_dir);
  auto state = load_app_state(std::move(*paths));
  if (!state) return std::unexpected(state.error());
  if (token) state->shutdown = *token;
  if (auto applied = apply_overrides(*state, options); !applied) return applied;
  return run_main_body(std::move(*state));
}

std::expected<void, std::string> run_firewall_command(std::optional<std::string>, bool) {
  // The firewall layer is not part of this build yet.
  return std::unexpected("FIREWALL_UNAVAILABLE");
}

}  // namespace tavrin::server
