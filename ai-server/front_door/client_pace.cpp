// The pace a server holds its clients to: the setting, each request body's
// clock, and the watch of what a client takes of its answers.
#include "ai-server/front_door/client_pace.hpp"

#include <boost/asio/steady_timer.hpp>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "ai-server/front_door/connection.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {
// glibc's tcp_info stops short of the kernel's byte counters; the kernel's
// layout only ever grows, so they follow at fixed places.
struct KernelTcpInfo {
  ::tcp_info known;
  std::uint64_t pacing_rate;
  std::uint64_t max_pacing_rate;
  std::uint64_t bytes_acked;
};
static_assert(offsetof(KernelTcpInfo, bytes_acked) == 120);
}  // namespace

bool PeerProgress::stalled(tcp::socket& socket, Clock::time_point now, Clock::duration limit) {
  const int fd = socket.native_handle();
  KernelTcpInfo info{};
  socklen_t size = sizeof info;
  int unacked = 0;
  const bool known = fd >= 0 && ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
                     size >= offsetof(KernelTcpInfo, bytes_acked) + sizeof info.bytes_acked &&
                     ::ioctl(fd, SIOCOUTQ, &unacked) == 0;
  owed_ = known && unacked > 0;
  // Nothing owed, or a socket that cannot tell, is no stall.
  if (!owed_ || !moved_at_ || info.bytes_acked != acked_) {
    acked_ = info.bytes_acked;
    moved_at_ = now;
    return false;
  }
  return now - *moved_at_ > limit;
}

Clock::duration progress_period(std::chrono::milliseconds limit) {
  return std::clamp<Clock::duration>(limit / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
}

namespace {
std::mutex pace_mutex;
ClientPace current_pace;
}  // namespace

void set_client_pace(const ClientPace& pace) {
  std::lock_guard lock(pace_mutex);
  current_pace = pace;
}

ClientPace client_pace() {
  std::lock_guard lock(pace_mutex);
  return current_pace;
}

Clock::duration BodyClock::next_wait() const {
  Clock::duration allowed = Clock::duration::max();
  if (const std::size_t rate = pace_->body_min_rate; rate > 0) {
    const auto earned = std::chrono::milliseconds(bytes_ / rate * 1000 + bytes_ % rate * 1000 / rate);
    allowed = pace_->body_timeout + earned;
  }
  allowed = std::min<Clock::duration>(allowed, pace_->body_time_limit);
  const Clock::duration left = allowed > waited_ ? allowed - waited_ : Clock::duration::zero();
  return std::min<Clock::duration>(left, limits_->idle_timeout);
}

namespace {

// Beyond the descriptors the server holds from its start and the files of
// uploads in progress, each counted, its work (the engine, its pipes and its
// connection, state files written) keeps a share of the soft limit that
// connections leave it.
std::size_t descriptor_reserve(std::size_t soft) { return soft >= 512 ? 128 : soft / 4; }

std::optional<std::size_t> soft_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::atomic<std::size_t> connection_descriptors{0};
std::atomic<std::size_t> server_descriptors{0};
std::atomic<std::size_t> work_descriptors{0};

// What connections, the server itself and its work files hold, with the
// share kept for the server's work.
std::size_t descriptors_held(std::size_t soft) {
  return connection_descriptors.load(std::memory_order_relaxed) + server_descriptors.load(std::memory_order_relaxed) +
         work_descriptors.load(std::memory_order_relaxed) + descriptor_reserve(soft);
}

}  // namespace

std::size_t connection_limit_for_descriptors() {
  const auto soft = soft_descriptor_limit();
  if (!soft) return 1 << 20;
  return std::max<std::size_t>(*soft - descriptor_reserve(*soft), 1);
}

ConnectionDescriptor::ConnectionDescriptor() { connection_descriptors.fetch_add(1, std::memory_order_relaxed); }

ConnectionDescriptor::~ConnectionDescriptor() {
  if (counted_) connection_descriptors.fetch_sub(1, std::memory_order_relaxed);
}

void count_server_descriptors() {
  std::error_code error;
  std::size_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) ++open;
  if (error) return;
  // The listing's own descriptor is among those counted.
  open = open > 0 ? open - 1 : 0;
  const std::size_t others =
      connection_descriptors.load(std::memory_order_relaxed) + work_descriptors.load(std::memory_order_relaxed);
  server_descriptors.store(open > others ? open - others : 0, std::memory_order_relaxed);
}

bool descriptors_spare_for_connections() {
  const auto soft = soft_descriptor_limit();
  return !soft || descriptors_held(*soft) <= *soft;
}

WorkDescriptor::~WorkDescriptor() {
  if (counted_) work_descriptors.fetch_sub(1, std::memory_order_relaxed);
}

std::optional<WorkDescriptor> take_work_descriptor() {
  const auto soft = soft_descriptor_limit();
  // Counted first, so that two takers at once do not both see room for one.
  work_descriptors.fetch_add(1, std::memory_order_relaxed);
  WorkDescriptor taken;
  // The file, and a descriptor left for the next connection.
  if (soft && descriptors_held(*soft) + 1 > *soft) return std::nullopt;
  return taken;
}

// ---------------------------------------------------------------- the answers' watch

struct SendWatch::State {
  State(tcp::socket& s, std::chrono::milliseconds l)
      : socket(s), timer(s.get_executor()), limit(l), period(progress_period(l)) {}
  tcp::socket& socket;
  asio::steady_timer timer;
  const std::chrono::milliseconds limit;
  const Clock::duration period;
  PeerProgress progress;
  bool sending = false;
  bool watching = false;
  bool stopped = false;

  static void begin(const std::shared_ptr<State>& self) {
    self->sending = true;
    if (self->watching || self->stopped) return;
    // Asleep since the client took everything: the count starts now.
    self->progress.restart();
    self->progress.stalled(self->socket, Clock::now(), self->limit);
    watch(self);
  }

  static void watch(const std::shared_ptr<State>& self) {
    self->watching = true;
    self->timer.expires_after(self->period);
    self->timer.async_wait([self](error_code) {
      self->watching = false;
      if (self->stopped) return;
      if (self->progress.stalled(self->socket, Clock::now(), self->limit)) {
        give_up_connection(self->socket);
        return;
      }
      if (self->sending || self->progress.owed()) watch(self);
    });
  }
};

SendWatch::SendWatch(tcp::socket& socket, std::chrono::milliseconds limit)
    : state_(std::make_shared<State>(socket, limit)) {}

SendWatch::~SendWatch() {
  state_->stopped = true;
  state_->timer.cancel();
}

SendWatch::Sending::Sending(const std::shared_ptr<State>& state) : state_(state) { State::begin(state_); }

void SendWatch::Sending::end() { state_->sending = false; }

}  // namespace tavrin::server
