#pragma once
// The one pool for blocking work (file hashing, libcurl calls, password
// hashing): threads are made on demand up to a bound, idle ones end after a
// while, and work beyond the bound waits its turn. The awaiting coroutine
// resumes on its own executor, which must outlive the work: a job cannot be
// interrupted, so a cancelled await still waits for it.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

namespace tavrin::platform {

inline constexpr std::size_t blocking_pool_max_threads = 512;
inline constexpr std::chrono::seconds blocking_pool_idle_time{10};

// Queues one job for a pool thread. The pool lives as long as the process,
// so a job may still run while static destruction does.
void submit_blocking(std::move_only_function<void()> job);

template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F>, std::exception_ptr>> run_blocking(F task) {
  using Value = std::invoke_result_t<F>;
  using Outcome = std::expected<Value, std::exception_ptr>;
  auto initiate = [](auto handler, F work) {
    auto executor = boost::asio::get_associated_executor(handler);
    // Keeps the runtime from running out of work while the job is away.
    auto guard = boost::asio::make_work_guard(executor);
    submit_blocking([handler = std::move(handler), guard = std::move(guard), work = std::move(work)]() mutable {
      Outcome outcome = [&]() -> Outcome {
        try {
          if constexpr (std::is_void_v<Value>) {
            std::invoke(work);
            return {};
          } else {
            return std::invoke(work);
          }
        } catch (...) {
          return std::unexpected(std::current_exception());
        }
      }();
      auto executor = guard.get_executor();
      boost::asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome),
                                   guard = std::move(guard)]() mutable { std::move(handler)(std::move(outcome)); });
    });
  };
  auto awaited = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(task));
  co_return co_await std::move(awaited);
}

}  // namespace tavrin::platform
