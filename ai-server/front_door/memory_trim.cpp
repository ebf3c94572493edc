#include "ai-server/front_door/memory_trim.hpp"

#include <boost/asio/steady_timer.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

namespace tavrin::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t trim_threshold_bytes = 1024 * 1024;
// About what a connection holds besides its buffers, and its TLS session.
constexpr std::size_t connection_memory_bytes = 32 * 1024;
constexpr std::size_t tls_session_memory_bytes = 64 * 1024;
// A moment for the rest of a burst to go too.
constexpr auto trim_delay = std::chrono::milliseconds(200);
constexpr auto trim_spacing = std::chrono::seconds(1);

std::atomic<std::size_t> freed_since_trim{0};
std::atomic<bool> trim_pending{false};
std::atomic<Clock::rep> last_trim{0};

void trim_now() {
  freed_since_trim.store(0);
  ::malloc_trim(0);
  last_trim.store(Clock::now().time_since_epoch().count());
}

}  // namespace

void fix_allocator_thresholds() {
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

void note_memory_freed(const asio::any_io_executor& executor, std::size_t bytes) {
  if (freed_since_trim.fetch_add(bytes) + bytes < trim_threshold_bytes) return;
  if (trim_pending.exchange(true)) return;
  // Cleared once the wait's handler goes, whether it ran or its executor
  // stopped first: a trim never run must not keep every later one away.
  std::shared_ptr<void> pending(nullptr, [](void*) { trim_pending.store(false); });
  const Clock::time_point last{Clock::duration(last_trim.load())};
  const Clock::time_point at = std::max(Clock::now() + trim_delay, last + trim_spacing);
  auto timer = std::make_shared<asio::steady_timer>(executor, at);
  timer->async_wait([timer, pending = std::move(pending)](boost::system::error_code) mutable {
    trim_now();
    pending.reset();
  });
}

void note_connection_freed(const asio::any_io_executor& executor, bool secure, std::size_t buffer_bytes) {
  note_memory_freed(executor, connection_memory_bytes + (secure ? tls_session_memory_bytes : 0) + buffer_bytes);
}

}  // namespace tavrin::server
