#include "ai-server/engine/device_discovery.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "ai-core/engine/device_names.hpp"
#include "ai-platform/process_launcher.hpp"
#include "ai-server/engine/engine_output.hpp"
#include "ai-server/startup/path_containment.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// How long a killed listing is waited for.
constexpr std::chrono::milliseconds listing_end_limit{5000};

ApiError discovery_failed() { return api_error_unavailable("GPU_DISCOVERY_FAILED"); }

// The readers of standard output (0) and standard error (1), drained beside
// the wait for the exit. Touched only on the listing's strand; lives as long
// as the listing or a reader still running.
struct ListingReaders {
  explicit ListingReaders(const asio::any_io_executor& executor) : wake(executor) {}

  std::array<std::optional<std::string>, 2> output;  // set by a reader that ended normally
  std::array<bool, 2> done{};
  std::array<asio::cancellation_signal, 2> stop;
  asio::steady_timer wake;  // cancelled when a reader ends

  bool all_done() const { return done[0] && done[1]; }
  void cancel() {
    for (std::size_t i = 0; i < stop.size(); ++i) {
      if (!done[i]) stop[i].emit(asio::cancellation_type::terminal);
    }
  }
};

void start_reader(const std::shared_ptr<ListingReaders>& readers, std::size_t index, platform::UniqueFd stream,
                  const asio::any_io_executor& executor) {
  asio::co_spawn(executor, read_output_capped(std::move(stream)),
                 asio::bind_cancellation_slot(readers->stop[index].slot(),
                                              [readers, index](std::exception_ptr failure, std::string bytes) {
                                                readers->done[index] = true;
                                                if (!failure) readers->output[index] = std::move(bytes);
                                                readers->wake.cancel();
                                              }));
}

// Runs on a strand of its own, which the readers share.
asio::awaitable<Result<std::vector<std::string>>> run_listing(std::filesystem::path program,
                                                              std::chrono::milliseconds limit) {
  // Once abandoned, the listing still ends its process and its readers.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto child = platform::spawn_in_job(program, {"--list-devices"}, true);
  if (!child) co_return std::unexpected(storage_io_error(child.error()));
  auto standard_output = child->take_stdout();
  auto standard_error = child->take_stderr();
  if (!standard_output || !standard_error) co_return std::unexpected(storage_unavailable_error());

  const auto executor = co_await asio::this_coro::executor;
  auto readers = std::make_shared<ListingReaders>(executor);
  // From here every failure stops the readers that are still running. Not
  // on destruction: a frame destroyed with its runtime has no readers left.
  auto fail = [&readers](ApiError error) {
    readers->cancel();
    return std::unexpected(std::move(error));
  };
  start_reader(readers, 0, std::move(standard_output), executor);
  start_reader(readers, 1, std::move(standard_error), executor);

  const auto deadline = Clock::now() + limit;
  asio::steady_timer timer(executor, deadline);
  auto exit_wait = platform::async_wait_exit(*child);
  auto time_out = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(exit_wait) || std::move(time_out);
  const auto outcome = co_await std::move(race);
  const auto* exit = std::get_if<0>(&outcome);
  if (!exit || !*exit || !(*exit)->success()) {
    // One that does not end even then (held in a driver) is not waited for:
    // released, it is reaped once it ends.
    auto terminated = co_await platform::terminate_job_process(*child, listing_end_limit);
    (void)terminated;  // the listing failed whatever the termination says
    co_return fail(discovery_failed());
  }

  // A process the listing left behind may still hold a pipe open.
  child->kill_job();
  while (!readers->all_done()) {
    readers->wake.expires_at(deadline);
    auto [woken] = co_await readers->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!woken) co_return fail(discovery_failed());  // the limit passed
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return fail(discovery_failed());
  }
  if (!readers->output[0] || !readers->output[1]) co_return std::unexpected(storage_unavailable_error());
  co_return parse_device_listing(*readers->output[0], *readers->output[1]);
}

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> discover_engine_devices(const AppState& state, const Offer& engine,
                                                                          std::chrono::milliseconds limit) {
  const auto folder = installed_component_dir(*state.paths, engine);
  if (!engine.executable) co_return std::unexpected(api_error_bad_request("INVALID_ENGINE"));
  auto program = resolve_path_under_root(folder, *engine.executable);
  if (!program) co_return std::unexpected(program.error());
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto listing = asio::co_spawn(strand, run_listing(std::move(*program), limit), asio::use_awaitable);
  co_return co_await std::move(listing);
}

}  // namespace tavrin::server
