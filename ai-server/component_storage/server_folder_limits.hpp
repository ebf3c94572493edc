#pragma once
// How many folder-browser requests may run at once, and how long one may
// take: a hung network mount must neither block a thread of the server nor
// let waiting requests pile up.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "ai-core/api_error.hpp"
#include "ai-core/json/json.hpp"
#include "ai-platform/blocking_pool.hpp"

namespace tavrin::server {

inline constexpr std::size_t server_folder_permits = 4;

// A held permit of the folder routes; none free is SERVER_FOLDER_BUSY.
class FolderPermit {
 public:
  static std::optional<FolderPermit> try_take() {
    std::size_t in_use = used().load();
    while (true) {
      if (in_use >= server_folder_permits) return std::nullopt;
      if (used().compare_exchange_weak(in_use, in_use + 1)) return FolderPermit();
    }
  }
  FolderPermit(FolderPermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  FolderPermit& operator=(FolderPermit&&) = delete;
  ~FolderPermit() {
    if (held_) used().fetch_sub(1);
  }

 private:
  FolderPermit() = default;
  static std::atomic<std::size_t>& used() {
    static std::atomic<std::size_t> count{0};
    return count;
  }
  bool held_ = true;
};

// Runs the work on the blocking pool and waits for it at most `limit`
// (none: timed out); the work keeps the permit until it ends, after a
// time-out too, so a hung folder keeps its slot taken.
template <class Work>
boost::asio::awaitable<std::optional<Result<json::Object>>> run_limited(Work work, FolderPermit permit,
                                                                        std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  struct Shared {
    explicit Shared(asio::any_io_executor executor) : timer(executor) {}
    asio::steady_timer timer;
    std::optional<Result<json::Object>> outcome;
  };
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(executor);
  shared->timer.expires_after(limit);
  platform::submit_blocking_then(
      [work = std::move(work), permit = std::move(permit)]() mutable { return work(); },
      asio::bind_executor(executor, [shared](std::expected<Result<json::Object>, std::exception_ptr> outcome) {
        shared->outcome = outcome ? std::move(*outcome) : Result<json::Object>(std::unexpected(storage_unavailable_error()));
        shared->timer.cancel();
      }));
  boost::system::error_code ignored;
  if (!shared->outcome) {
    auto wait = shared->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(wait);
  }
  co_return std::move(shared->outcome);
}

}  // namespace tavrin::server
