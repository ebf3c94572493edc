#include "ai-server/front_door/body_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace tavrin::server {

namespace {

std::atomic<std::size_t> held{0};

std::size_t machine_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
}

std::atomic<std::size_t>& budget() {
  static std::atomic<std::size_t> bytes{default_body_budget_bytes()};
  return bytes;
}

}  // namespace

std::size_t default_body_budget_bytes() {
  constexpr std::size_t least = std::size_t{32} << 20;
  constexpr std::size_t most = std::size_t{512} << 20;
  return std::clamp(machine_memory_bytes() / 512, least, most);
}

void set_body_budget_bytes(std::size_t bytes) { budget().store(bytes); }

std::size_t body_bytes_held() { return held.load(); }

BodyHold::~BodyHold() { release(); }

BodyHold& BodyHold::operator=(BodyHold&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool BodyHold::grow_to(std::size_t bytes) {
  if (bytes <= bytes_) return true;
  const std::size_t more = bytes - bytes_;
  const std::size_t limit = budget().load();
  std::size_t now = held.load();
  while (true) {
    // Alone, or small, a body passes whatever the others hold.
    const bool alone = now == bytes_;
    if (!alone && bytes > small_body_bytes && now + more > limit) return false;
    if (held.compare_exchange_weak(now, now + more)) break;
  }
  bytes_ = bytes;
  return true;
}

void BodyHold::release() {
  if (bytes_ == 0) return;
  held.fetch_sub(bytes_);
  bytes_ = 0;
}

}  // namespace tavrin::server
