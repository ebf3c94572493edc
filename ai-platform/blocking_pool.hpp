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
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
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

// The executor that work is counted on and results are carried to. A strand's
// copies share state that lives in the runtime, and the last copy to go
// touches it; a pool thread may still be dropping its copies when the runtime
// ends, so it holds only the executor beneath.
inline boost::asio::any_io_executor beneath_strand(const boost::asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    return strand->get_inner_executor();
  }
  if (const auto* strand = executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

template <class F>
std::expected<std::invoke_result_t<F>, std::exception_ptr> run_caught(F work) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::invoke(work);
      return {};
    } else {
      return std::invoke(work);
    }
  } catch (...) {
    return std::unexpected(std::current_exception());
  }
}

// `completion` made callable once from any thread: the call carries its
// value to the completion's own executor, whose runtime is kept from running
// out of work until then.
template <class Value, class Completion>
std::move_only_function<void(Value)> remote_completion(Completion completion) {
  auto guard = boost::asio::make_work_guard(beneath_strand(boost::asio::get_associated_executor(completion)));
  return [completion = std::move(completion), guard = std::move(guard)](Value value) mutable {
    auto runtime = guard.get_executor();
    boost::asio::post(runtime, [completion = std::move(completion), value = std::move(value),
                                guard = std::move(guard)]() mutable {
      // On the runtime's thread the completion's own executor, a strand perhaps, is safe to copy.
      auto executor = boost::asio::get_associated_executor(completion);
      boost::asio::post(executor, [completion = std::move(completion), value = std::move(value)]() mutable {
        std::move(completion)(std::move(value));
      });
    });
  };
}

// Runs `job` on a pool thread, then `completion` with what it gave (or the
// exception it threw) on the completion's own executor.
template <class Job, class Completion>
void submit_blocking_then(Job job, Completion completion) {
  using Outcome = std::expected<std::invoke_result_t<Job>, std::exception_ptr>;
  auto deliver = remote_completion<Outcome>(std::move(completion));
  submit_blocking([deliver = std::move(deliver), job = std::move(job)]() mutable {
    Outcome outcome = run_caught(std::move(job));  // the job's captures go here, before the result
    deliver(std::move(outcome));
  });
}

// The frame of an asio coroutine comes from asio's own operator new, which
// takes it from aligned_alloc, and goes back to free: where g++ 12 inlines
// the frame's deletion but not its allocation, it sees the name operator new
// beside free and calls the pair mismatched. That is false here only; real
// mismatches stay checked everywhere else.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F>, std::exception_ptr>> run_blocking(F task) {
  using Outcome = std::expected<std::invoke_result_t<F>, std::exception_ptr>;
  auto initiate = [](auto handler, F work) { submit_blocking_then(std::move(work), std::move(handler)); };
  auto awaited = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Outcome)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(task));
  co_return co_await std::move(awaited);
}

// run_blocking for a task that answers a std::expected: an exception it
// throws is answered as `failure`.
template <class F, class E>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking_or(F task, E failure) {
  auto pending = run_blocking(std::move(task));
  auto outcome = co_await std::move(pending);
  if (!outcome) co_return std::unexpected(std::move(failure));
  co_return std::move(*outcome);
}
#pragma GCC diagnostic pop

}  // namespace tavrin::platform
