#pragma once
// Runs one awaitable to its end on a runtime of two threads, as the program
// runs its operations.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace tavrin::chat::testing {

template <class T>
T run_async(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.restart();
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  return future.get();
}

}  // namespace tavrin::chat::testing
