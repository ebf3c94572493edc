/*
 * Runs the updater's service: it takes the storage lock, brings the journal back to a consistent
 * state, then serves commands on the socket while a timer watches the worker. The journal is the
 * state shared by the command handlers, the worker and the supervision step. The repair has to
 * come before the socket opens, so that no command meets a transaction left over from an earlier
 * run. Serving and supervision race each other, and whichever ends first decides the result.
 */
#include "ai-updater/helper/broker.hpp"

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai-platform/service_host.hpp"
#include "ai-platform/unique_fd.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-updater/contract/updater_config.hpp"
#include "ai-updater/helper/pipe_commands.hpp"
#include "ai-updater/ipc/pipe_server.hpp"
#include "ai-updater/platform/child_processes.hpp"
#include "ai-updater/platform/journal.hpp"
#include "ai-updater/platform/journal_transitions.hpp"
#include "ai-updater/platform/service_log.hpp"
#include "ai-updater/platform/safe_files.hpp"
#include "ai-updater/platform/updater_settings.hpp"

namespace tavrin::updater {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The pid goes into the journal because the liveness checks below read it from there. When
// recording fails, the error is returned although the worker has already been started.
CodeResult<void> replace_worker(const Transaction& transaction) {
  auto pid = spawn_worker(transaction.id, platform::storage_root());
  if (!pid) return std::unexpected(pid.error());
  if (auto recorded = record_worker_pid(transaction.id, *pid); !recorded) return std::unexpected(recorded.error());
  return {};
}

// Returns only when a step fails; that error then ends the whole service. The timer is set again
// after each step, so steps never overlap.
asio::awaitable<CodeResult<void>> supervise(const platform::ShutdownToken& stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(supervision_interval);
    co_await timer.async_wait(asio::use_awaitable);
    // After a stop request no step runs, so no worker is started during shutdown.
    if (stop.cancelled()) continue;  // the socket's end decides
    if (auto ticked = supervise_worker_tick(unix_now_seconds()); !ticked) co_return ticked;
  }
}

}  // namespace

CodeResult<void> repair_journal_at_start() {
  auto journal = read_journal();
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) return {};
  const Transaction& transaction = **journal;
  // The stage task is a thread of the service process, so a "downloading" phase found at start has
  // no task behind it. It is marked failed rather than resumed.
  if (transaction.phase == "downloading") {
    if (auto marked = mark_download_interrupted(transaction.id); !marked) return std::unexpected(marked.error());
    log_line("The update to " + transaction.version + " failed: the updater stopped while it staged the update "
             "(UPDATE_DOWNLOAD_INTERRUPTED); " + transaction.previous_version + " runs on.");
    return {};
  }
  // "ready" needs no live worker: the apply command starts one when it finds none.
  if (is_terminal_phase(transaction) || transaction.phase == "ready") return {};
  if (worker_process_alive(transaction.id, transaction.worker_pid, platform::storage_root())) return {};
  return replace_worker(transaction);
}

CodeResult<void> supervise_worker_tick(std::uint64_t now) {
  auto journal = read_journal();
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) return {};
  const Transaction& transaction = **journal;
  if (is_terminal_phase(transaction) || transaction.phase == "downloading" || transaction.phase == "ready") return {};
  // A clock set back would make the unsigned subtraction wrap, so an update time in the future
  // counts as age 0. With updated_at 100, a step at 104 leaves the journal alone and one at 105
  // looks at the worker.
  const std::uint64_t age = now > transaction.updated_at ? now - transaction.updated_at : 0;
  if (age < static_cast<std::uint64_t>(supervision_interval.count())) return {};
  if (worker_process_alive(transaction.id, transaction.worker_pid, platform::storage_root())) return {};
  return replace_worker(transaction);
}

asio::awaitable<CodeResult<void>> run_broker(platform::ShutdownToken stop) {
  if (auto elevated = platform::require_elevation(); !elevated) co_return elevated;
  auto config = load_config();
  if (!config) co_return std::unexpected(config.error());
  auto root = open_safe_folder(platform::storage_root());
  if (!root) co_return code("UPDATE_STORAGE_UNSAFE");
  // Held in the coroutine's frame, so it is released only when the broker returns.
  auto lock = lock_storage_file("broker.lock");
  if (!lock) co_return std::unexpected(lock.error());
  if (auto repaired = repair_journal_at_start(); !repaired) co_return repaired;

  struct stat data {};
  // The socket's group is that of the data directory, or group 0 when the directory cannot be
  // read.
  const gid_t group = ::stat(config->data_directory.c_str(), &data) == 0 ? data.st_gid : 0;
  auto acceptor =
      create_updater_socket(co_await asio::this_coro::executor, updater_settings().socket_path, group);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  // Connections queue on the socket from here on: the service is ready.
  platform::report_service_ready();
  auto serving = serve_updater_pipe(std::move(*acceptor), *config, stop, dispatch_command);
  auto supervising = supervise(stop);
  auto race = std::move(serving) || std::move(supervising);
  auto ended = co_await std::move(race);
  // Index 0 means that serving ended, index 1 that a supervision step failed.
  co_return ended.index() == 0 ? std::get<0>(ended) : std::get<1>(ended);
}

int run_updater_service(platform::ShutdownToken stop) {
  platform::raise_descriptor_limit();
  asio::io_context runtime;
  // Stays a failure unless the broker completes without an exception, so a throw also yields exit
  // code 1.
  CodeResult<void> result = code("UPDATER_RUNTIME_FAILED");
  asio::co_spawn(runtime, run_broker(stop), [&](std::exception_ptr failure, CodeResult<void> ended) {
    if (!failure) result = std::move(ended);
  });
  runtime.run();
  return result ? 0 : 1;
}

}  // namespace tavrin::updater
