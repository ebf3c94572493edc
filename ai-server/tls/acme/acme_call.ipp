#pragma once
#include "ai-platform/blocking_pool.hpp"

namespace tavrin::server {

template <class T>
boost::asio::awaitable<platform::AcmeResult<T>> acme_call(std::move_only_function<platform::AcmeResult<T>()> call) {
  auto running = platform::run_blocking(std::move(call));
  auto outcome = co_await std::move(running);
  if (!outcome) co_return platform::acme_failure(platform::AcmeFailure::Kind::other);
  co_return std::move(*outcome);
}

}  // namespace tavrin::server
