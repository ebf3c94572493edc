#pragma once
// A task started on the runtime whose end can be awaited later, within a
// time limit, and that can be aborted. The task runs on its own whether or
// not anyone waits for it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace tavrin::platform {

class TaskHandle {
 public:
  TaskHandle() = default;
  // Starts `task` at once on a strand of `executor`; its failure is swallowed.
  static TaskHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

  // Ends the task at the await it is in, or at its next one (work handed to
  // the blocking pool is waited for first); from any thread, any number of
  // times. Nothing once the task has ended.
  void abort() const;

  // True once the task has ended; false when `limit` passed first.
  boost::asio::awaitable<bool> wait_for(std::chrono::milliseconds limit) const;
  bool finished() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::platform
