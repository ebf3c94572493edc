#include "ai-server/startup/startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "ai-core/tls/tls_rules.hpp"
#include "ai-core/tls/tls_state.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-server/network/firewall_operation.hpp"
#include "ai-server/startup/corrupt_state_file.hpp"
#include "ai-server/startup/main_body.hpp"
#include "ai-server/startup/program.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

// --disable-https: the state file says HTTPS is off, for the next start.
Result<void> disable_https_for_next_start(const std::filesystem::path& data_dir) {
  auto loaded = noting_corrupt_file(load_state_file<TlsState>(data_dir, tls_state_path), data_dir / tls_state_path);
  if (!loaded) return std::unexpected(loaded.error());
  TlsState state = loaded->value_or(TlsState{});
  switch_https_off(state);
  if (auto saved = save_state_file(data_dir, tls_state_path, state); !saved) return saved;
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
  if (auto saved = rewrite_state_bytes(state.data_dir(), "settings.json", json::to_pretty(settings)); !saved)
    return saved;
  state.shared->value.settings.replace(std::move(settings));
  return {};
}

// One thread's io_context. Handlers still queued on one context at the end
// may own objects of another (a connection's socket, a server's acceptor), so
// every context is shut down before any is destroyed.
struct RuntimeContext : asio::io_context {
  RuntimeContext() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

// The runtime: one single-threaded io_context per thread. The main body and
// the tasks it starts run on the first; every accepted connection is served
// wholly on one of them in turn, so a request never passes between threads
// and no connection needs a strand. Each is an ordinary executor that any
// thread may post to. Half the cores: a thread with more connections to
// serve finds more of them ready at each wake-up.
Result<void> run_main_body(AppState state) {
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency() / 2);
  std::vector<std::unique_ptr<RuntimeContext>> contexts;
  ConnectionExecutors executors;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (unsigned i = 0; i < threads; ++i) {
    auto& context = contexts.emplace_back(std::make_unique<RuntimeContext>());
    executors.push_back(context->get_executor());
    work.push_back(asio::make_work_guard(*context));
    // Each opens its reactor now rather than at its first connection: the
    // descriptors a started server holds do not grow with its first clients.
    asio::steady_timer opens_reactor(*context);
  }
  std::vector<std::thread> workers;
  const auto stop = [&] {
    work.clear();
    for (auto& context : contexts) context->stop();
    for (auto& worker : workers) worker.join();
    for (auto& context : contexts) context->shutdown();
  };
  try {
    for (auto& context : contexts) workers.emplace_back([&runtime = *context] { runtime.run(); });
  } catch (...) {
    stop();
    return std::unexpected(ApiError{"RUNTIME_UNAVAILABLE", 500});
  }
  auto main_body = serve_async_main(std::move(state), ListenerTimes{}, executors);
  auto result = asio::co_spawn(*contexts.front(), std::move(main_body), asio::use_future).get();
  stop();
  if (!result) return std::unexpected(ApiError{result.error(), 500});
  return {};
}

}  // namespace

Result<void> start_server(const ServerOptions& options, std::optional<platform::ShutdownToken> token,
                          const StateAdjustment& adjust) {
  // Absolute once, here: the engine and every other child run in folders of
  // their own, where a relative path names something else.
  std::error_code absolute_error;
  const std::filesystem::path data_dir = options.data_directory.empty()
                                             ? std::filesystem::current_path(absolute_error)
                                             : std::filesystem::absolute(options.data_directory, absolute_error);
  if (absolute_error) return std::unexpected(ApiError{"DATA_DIRECTORY_LOCKED_OR_UNAVAILABLE", 503});
  auto lock = platform::lock_instance(data_dir);
  if (!lock) return std::unexpected(ApiError{"DATA_DIRECTORY_LOCKED_OR_UNAVAILABLE", 503});
  auto paths = prepare_data_directory(data_dir);
  if (!paths) return std::unexpected(paths.error());
  if (options.disable_https) return disable_https_for_next_start(data_dir);
  auto state = load_app_state(std::move(*paths));
  if (!state) return std::unexpected(state.error());
  if (token) state->shutdown = *token;
  if (adjust) {
    if (auto adjusted = adjust(*state); !adjusted) return std::unexpected(ApiError{adjusted.error(), 500});
  }
  if (auto applied = apply_overrides(*state, options); !applied) return applied;
  return run_main_body(std::move(*state));
}

std::expected<void, std::string> run_firewall_command(std::optional<std::string> plan_id, bool remove) {
  // A runtime of its own with I/O and timers; the operation runs to completion on it.
  asio::io_context runtime(2);
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> threads;
  try {
    for (int i = 0; i < 2; ++i) threads.emplace_back([&runtime] { runtime.run(); });
  } catch (...) {
    runtime.stop();
    for (auto& thread : threads) thread.join();
    return std::unexpected("RUNTIME_UNAVAILABLE");
  }
  auto operation = run_firewall_operation(std::move(plan_id), remove);
  auto result = asio::co_spawn(runtime, std::move(operation), asio::use_future).get();
  work.reset();
  runtime.stop();
  for (auto& thread : threads) thread.join();
  return result;
}

}  // namespace tavrin::server
