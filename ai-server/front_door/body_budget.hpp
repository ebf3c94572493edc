#pragma once
// The request body bytes that the whole server holds in memory at once, over
// every listener and protocol. A body takes its share before it is read; one
// that finds none left is refused on its head. A body on its own always
// passes (up to the body limit), and a small one is never refused, so that a
// flood of large bodies leaves ordinary requests alone.
#include <cstddef>

namespace tavrin::server {

// Bodies of at most this many bytes are counted but never refused.
inline constexpr std::size_t small_body_bytes = 64 * 1024;

// 1/512 of the machine's memory, between 32 MiB and 512 MiB. A handler
// holds several copies of a body it decodes (a chat request about five, text
// and tree and the queue's forms of it), so bodies in flight hold about 1%.
std::size_t default_body_budget_bytes();

// The budget from now on; start-up keeps the default, tests shorten it.
void set_body_budget_bytes(std::size_t bytes);
// What the holds of every body count together now.
std::size_t body_bytes_held();

// A body's share of the budget, given back when it goes.
class BodyHold {
 public:
  BodyHold() = default;
  ~BodyHold();
  BodyHold(BodyHold&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  BodyHold& operator=(BodyHold&& other) noexcept;
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;

  // Takes `bytes` in all; false, and unchanged, when the budget has no room.
  bool grow_to(std::size_t bytes);
  std::size_t bytes() const { return bytes_; }
  void release();

 private:
  std::size_t bytes_ = 0;
};

}  // namespace tavrin::server
