/*
 * Brings up the engine process for a target, or keeps the one that already serves the same
 * identity. A start stops the old engine, resolves the command's paths, picks a loopback port,
 * writes a fresh API key to a file, spawns the process and probes it until it is ready, exits,
 * runs out of time or the server shuts down. Reader tasks meanwhile parse the engine's output into
 * a log state shared under its own lock; the cause of an early exit and the observed backend come
 * from there. The identity key is set only after readiness, so a half-started process is never
 * mistaken for a usable one.
 */
#include "ai-server/engine/engine_start.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/engine/engine_arguments.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/unicode.hpp"
#include "ai-platform/cpu_allowance.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/interval_timer.hpp"
#include "ai-platform/listening_sockets.hpp"
#include "ai-platform/wake_signal.hpp"
#include "ai-server/engine/engine_client.hpp"
#include "ai-server/engine/engine_output.hpp"
#include "ai-server/engine/engine_stop.hpp"
#include "ai-server/startup/diagnostics.hpp"
#include "ai-server/startup/path_containment.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A single health request may take 2 s, and up to 100 ms pass between probes.
constexpr auto probe_limit = 2000ms;
constexpr auto probe_pause = 100ms;
// 50 looks with 10 ms between them bound the wait for the offload report at about half a second.
constexpr int offload_looks = 50;
constexpr auto offload_pause = 10ms;

// The port the system picks for a loopback listener closed again at once:
// the engine binds it a moment later.
std::expected<std::uint16_t, std::error_code> reserve_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // The zeroed struct leaves the port at 0, which makes bind choose a free one; getsockname then
  // writes the chosen port back into the same struct.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::expected<std::uint16_t, std::error_code> port;
  // The error is taken from errno before the close below, which could overwrite it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    port = std::unexpected(std::error_code(errno, std::generic_category()));
  else
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.string()); }

// No configured path gives an empty optional, which is not an error; a configured path that does
// not resolve under the folder is one, so a broken projector or template stops the start instead
// of being left out.
Result<std::optional<std::string>> optional_file(const fs::path& folder, const std::optional<std::string>& relative) {
  if (!relative) return std::optional<std::string>{};
  auto resolved = resolve_path_under_root(folder, *relative);
  if (!resolved) return std::unexpected(resolved.error());
  return std::optional<std::string>(path_text(*resolved));
}

// The executable stays a path for the spawn, while the input is turned into arguments later.
// start_engine still has to fill in the port and the key file.
struct Command {
  fs::path executable;
  EngineCommandInput input;
};

// Executable and weights are required and give a 400 when the target names none; projector and
// chat template are optional. The executable is resolved under the engine's folder, the other
// files under the model's.
Result<Command> engine_command(const AppState& state, const InferenceTarget& target) {
  const fs::path engine_dir = installed_component_dir(*state.paths, target.engine);
  const fs::path model_dir = installed_component_dir(*state.paths, target.model);
  if (!target.engine.executable) return fail(400, "INVALID_ENGINE");
  auto executable = resolve_path_under_root(engine_dir, *target.engine.executable);
  if (!executable) return std::unexpected(executable.error());
  if (!target.model.weights) return fail(400, "INVALID_MODEL");
  auto weights = resolve_path_under_root(model_dir, *target.model.weights);
  if (!weights) return std::unexpected(weights.error());
  auto projector = optional_file(model_dir, target.model.projector);
  if (!projector) return std::unexpected(projector.error());
  auto chat_template = optional_file(model_dir, target.model.chat_template);
  if (!chat_template) return std::unexpected(chat_template.error());

  Command command;
  command.executable = std::move(*executable);
  command.input.weights = path_text(*weights);
  command.input.alias = target.model.id;
  command.input.profile = target.profile;
  command.input.usable_cpus = platform::usable_cpu_count();
  // An engine package without a known backend is passed on as empty text. start_engine compares
  // the resulting argument with "0" to decide whether to look for an offload report.
  command.input.gpu_layers = gpu_layers_argument(target.profile, engine_package_backend(target.engine).value_or(""));
  command.input.projector = std::move(*projector);
  command.input.chat_template = std::move(*chat_template);
  return command;
}

// The key goes to the engine in a file only the service account can read: a
// command line is visible to every user of the machine. The file of the
// last engine, kept by its stop, takes the new key in place: it keeps its
// blocks, so that an engine still starts on a full disk for a chat.
Result<fs::path> write_key_file(const AppState& state, std::string_view key) {
  const fs::path file = state.data_dir() / "engine" / "api-key";
  // The in-place write fails when there is no file yet or it is not in the expected state; the
  // atomic write then puts a new file there.
  if (replace_engine_key(file, key)) return file;
  if (auto written = platform::write_file_atomically(file, key); !written)
    return std::unexpected(storage_io_error(written.error()));
  return file;
}

using platform::pause;

}  // namespace

bool replace_engine_key(const fs::path& file, std::string_view key) {
  // Without O_CREAT a missing file is a failure, and without O_TRUNC the old content stays until
  // the checks have passed. O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from
  // hanging on a FIFO that has no reader.
  const platform::UniqueFd kept(::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  // The checks run on the open descriptor, not the path, so they hold for the very file that is
  // written. It must be a regular file of this user, with one link and mode exactly 0600. Equal
  // size means the new key covers the old one with no tail left. The order matters: nothing is
  // written until each check has passed.
  return kept && ::fstat(kept.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
         info.st_nlink == 1 && (info.st_mode & 07777) == 0600 && static_cast<std::size_t>(info.st_size) == key.size() &&
         ::pwrite(kept.get(), key.data(), key.size(), 0) == static_cast<ssize_t>(key.size()) &&
         ::fdatasync(kept.get()) == 0;
}

namespace {

// A stop after a failed start (all such failures are 503); the stop's own error wins.
asio::awaitable<Result<void>> fail_after_stop(RunningEngine& engine, std::string_view code) {
  auto stopped = co_await stop_engine(engine);
  if (!stopped) co_return std::unexpected(stopped.error());
  co_return std::unexpected(ApiError{std::string(code), 503});
}

// How an engine that exited before it was ready ended, in the diagnostic
// log's words: an out-of-memory report in its output first (read to its end
// once the engine is stopped), else its exit status. The event also keeps
// the engine's last lines, which say why.
std::string start_exit_cause(const RunningEngine& engine, const std::optional<platform::ExitStatus>& status) {
  {
    std::lock_guard lock(engine.log_state->mutex);
    // The report wins over the exit status: an engine that logged it and then died of signal 9 is
    // given as ENGINE_OUT_OF_MEMORY, not SIGNAL_9.
    if (engine.log_state->value.out_of_memory) return "ENGINE_OUT_OF_MEMORY";
  }
  if (!status) return "ENGINE_START_FAILED";
  // A process ended by signal 11 gives SIGNAL_11; one that exited by itself with code 1 gives
  // EXIT_STATUS_1.
  if (status->signal != 0) return "SIGNAL_" + std::to_string(status->signal);
  return "EXIT_STATUS_" + std::to_string(status->code);
}

// check_failed means the look at the process itself failed and says nothing about the engine's
// state; waiting covers both a port not yet held and a health request without a 2xx answer.
enum class Readiness { ready, waiting, exited, check_failed };

asio::awaitable<Readiness> probe_once(RunningEngine& engine, std::uint16_t port, bool& owns_port,
                                      std::error_code& check_error) {
  // An exit status already recorded is used as it is; only without one is the process polled.
  auto exited = engine.process->exit_status() ? std::expected<std::optional<platform::ExitStatus>, std::error_code>(
                                                    engine.process->exit_status())
                                              : engine.process->try_wait();
  if (!exited) {
    check_error = exited.error();
    co_return Readiness::check_failed;
  }
  if (*exited) co_return Readiness::exited;
  // Whoever else took the reserved port would get the key and the prompts:
  // the engine, or a process of its group, must hold the listener before it
  // is spoken to.
  if (!owns_port) {
    // A failed lookup counts as not listening yet, so it is tried again until the start limit.
    // Once it succeeds, the caller's owns_port spares later probes the lookup.
    auto listening = platform::process_group_listens_on_loopback(engine.process->pid(), port);
    if (!listening || !*listening) co_return Readiness::waiting;
    owns_port = true;
  }
  EngineHttpRequest health;
  health.path = "/health";
  health.api_key = engine.api_key;
  health.time_limit = probe_limit;
  auto reply = co_await send_engine_request(engine.base_url, std::move(health));
  // A refused connection, a timeout and an answer such as 503 are alike here: not ready yet, try
  // again.
  if (reply && reply->status() >= 200 && reply->status() <= 299) co_return Readiness::ready;
  co_return Readiness::waiting;
}

// Gives up silently after the last look; the backend is then worked out from whatever the log
// holds.
asio::awaitable<void> wait_for_offload_line(const RunningEngine& engine) {
  for (int look = 0; look < offload_looks; ++look) {
    {
      // The lock ends with this block, before the pause: held across it, it would keep the readers
      // from recording the very line awaited.
      std::lock_guard lock(engine.log_state->mutex);
      if (engine.log_state->value.offload_reported) co_return;
    }
    co_await pause(offload_pause);
  }
}

}  // namespace

namespace {

// A process left by an unfinished start has an empty identity key, so it does not match a real key
// and is stopped.
bool engine_serves(RunningEngine& engine, std::string_view key) {
  if (!engine.process || engine.identity_key != key) return false;
  if (engine.process->exit_status()) return false;
  auto exited = engine.process->try_wait();
  return exited && !*exited;
}

}  // namespace

asio::awaitable<Result<bool>> keep_or_stop_engine(RunningEngine& engine, std::string_view key) {
  if (engine_serves(engine, key)) co_return true;
  auto stopped = co_await stop_engine(engine);
  if (!stopped) co_return std::unexpected(stopped.error());
  co_return false;
}


// Alias and observed backend must be in the slot before this is called, else they read as empty
// text and "unknown". Observed and configured values stand side by side because they can differ,
// as when a GPU profile ends up on the CPU.
json::Value engine_status_document(const RunningEngine& engine, const InferenceTarget& target,
                                   const std::optional<std::string>& device) {
  json::Object status;
  status["model"] = engine.model_alias.value_or("");
  status["engine"] = target.engine.id;
  status["profile_revision"] = target.profile.revision;
  status["context"] = target.profile.context;
  status["backend"] = engine.observed_backend.value_or("unknown");
  status["configured_backend"] = target.profile.backend;
  status["device"] = json::text_or_null(device);
  status["configured_device"] = json::text_or_null(target.profile.device);
  return status;
}

asio::awaitable<Result<void>> start_engine(RunningEngine& engine, const AppState& state,
                                           const InferenceTarget& target) {
  // Computed before anything is stopped, so a target without a valid key leaves a running engine
  // alone.
  auto key = engine_identity_key(target);
  if (!key) co_return std::unexpected(key.error());
  auto kept = co_await keep_or_stop_engine(engine, *key);
  if (!kept) co_return std::unexpected(kept.error());
  if (*kept) co_return Result<void>{};

  // The previous engine has left the slot by now, so a failure here leaves it without one.
  auto command = engine_command(state, target);
  if (!command) co_return std::unexpected(command.error());
  auto port = reserve_loopback_port();
  if (!port) co_return std::unexpected(storage_io_error(port.error()));
  engine.api_key = random_token();
  engine.base_url = "http://127.0.0.1:" + std::to_string(*port);
  auto key_file = write_key_file(state, engine.api_key);
  if (!key_file) co_return std::unexpected(key_file.error());
  // stop_engine overwrites the key in the file only when its path is recorded here, so this comes
  // before the spawn that may fail.
  engine.api_key_file = *key_file;
  command->input.port = *port;
  command->input.api_key_file = path_text(*key_file);
  const std::string gpu_layers = command->input.gpu_layers;

  // A new object rather than a cleared one: a late reader of the previous engine still holds the
  // old state, and its lines cannot mix with this engine's.
  engine.log_state = std::make_shared<Locked<EngineLogState>>();
  auto child = platform::spawn_in_job(command->executable, engine_command_arguments(command->input), true);
  if (!child) {
    auto stopped_again = co_await stop_engine(engine);  // removes the key file
    (void)stopped_again;
    co_return std::unexpected(storage_io_error(child.error()));
  }
  const auto executor = co_await asio::this_coro::executor;
  platform::UniqueFd streams[] = {child->take_stdout(), child->take_stderr()};
  for (platform::UniqueFd& stream : streams) {
    if (!stream) continue;
    // The log state is captured by shared pointer, so it outlives its replacement in the slot
    // while this reader runs.
    auto on_line = [log = engine.log_state](std::string_view line) {
      std::lock_guard lock(log->mutex);
      parse_engine_log_line(log->value, line);
    };
    engine.output_readers.push_back(
        platform::TaskHandle::spawn(executor, engine_log_reader(std::move(stream), std::move(on_line))));
  }
  engine.process = std::move(*child);
  write_diagnostic_event(state, "engine_start", target.model.id, target.engine.id, target.profile.backend);

  const auto started = std::chrono::steady_clock::now();
  const platform::ShutdownWake wake(state.shutdown);

  bool owns_port = false;
  for (;;) {
    if (state.shutdown.cancelled()) co_return co_await fail_after_stop(engine, "SERVER_STOPPING");
    std::error_code check_error;
    const Readiness readiness = co_await probe_once(engine, *port, owns_port, check_error);
    if (readiness == Readiness::ready) break;
    // The process stays in the slot with no identity: the next start stops it.
    if (readiness == Readiness::check_failed) co_return std::unexpected(storage_io_error(check_error));
    if (readiness == Readiness::exited) {
      // Read before the stop, which moves the process out of the slot.
      const std::optional<platform::ExitStatus> status = engine.process->exit_status();
      auto stopping = fail_after_stop(engine, "ENGINE_START_FAILED");
      auto failed = co_await std::move(stopping);
      // The log state stays in the slot after the stop, which has also given the readers time to
      // take in the last lines.
      const std::string cause = start_exit_cause(engine, status);
      std::string output;
      {
        std::lock_guard lock(engine.log_state->mutex);
        output = start_output_text(engine.log_state->value);
      }
      write_diagnostic_event(state, "engine_exited", target.model.id, target.engine.id, cause, output);
      co_return failed;
    }
    // Checked after the probe, so an engine that turns ready on its last probe still counts. With
    // the default 180 s, a check just under the limit allows one more pause and probe, ending near
    // 182 s.
    if (std::chrono::steady_clock::now() - started > state.engine->times.start_limit)
      co_return co_await fail_after_stop(engine, "ENGINE_START_TIMEOUT");
    // Waiting on the shutdown's wake signal lets a shutdown cut the pause short, and the check at
    // the top of the loop then ends the start.
    co_await wake.signal().wait_for(probe_pause);
  }

  engine.identity_key = std::move(*key);
  engine.model_alias = target.model.id;
  // With "0" layers no offload report is expected: the wait is skipped and the backend stays "cpu"
  // with no device.
  if (gpu_layers != "0") co_await wait_for_offload_line(engine);
  ObservedBackend observed{"cpu", std::nullopt};
  {
    std::lock_guard lock(engine.log_state->mutex);
    // Frozen and read under one hold of the lock, so no reader can change the state in between.
    engine.log_state->value.frozen = true;
    if (gpu_layers != "0") observed = observed_offload_backend(engine.log_state->value);
  }
  engine.observed_backend = observed.label;
  engine.last_used_at = std::chrono::steady_clock::now();
  json::Value status = engine_status_document(engine, target, observed.device);
  {
    std::lock_guard lock(engine.status->mutex);
    // Until this point readers of the status get the null left by the stop; the document is built
    // outside the lock and swapped in whole.
    engine.status->value = std::move(status);
  }
  write_diagnostic_event(state, "engine_ready", target.model.id, target.engine.id, observed.label);
  co_return Result<void>{};
}

}  // namespace tavrin::server
