#pragma once
// How fast a client must move: the time a request body has and the rate it
// must keep, the time an answer may stand still, and how many connections
// one address may hold. Every server made after `set_client_pace` holds its
// clients to it; start-up keeps the defaults, tests shorten them. Also the
// clocks that hold a client to it: its body's, and the watch of its answers.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

struct ClientPace {
  // A request body has this long, and a second more for every `body_min_rate`
  // bytes that came; only the time spent waiting for the client counts. A
  // body that falls behind ends its connection (HTTP/1.1) or its stream
  // (HTTP/2). As a reverse proxy's body timeout with a minimum rate.
  std::chrono::milliseconds body_timeout = std::chrono::seconds(20);
  std::size_t body_min_rate = 500;
  // However fast it comes, a body has at most this long in all (32 MiB in
  // it is about 110 KB a second), counted as above.
  std::chrono::milliseconds body_time_limit = std::chrono::minutes(5);
  // An answer of which the client takes nothing for this long ends its
  // connection (HTTP/1.1), or its stream (HTTP/2, and the connection when
  // none of its answers moves). Taking is the client's side acknowledging
  // bytes: what the kernel buffers for a client that reads nothing is not.
  std::chrono::milliseconds send_timeout = std::chrono::seconds(60);
  // Connections one peer address may hold; past it, the address's connection
  // that has waited longest for its client gives way to the new one, which is
  // closed at once when all of them are at work (`ConnectionShares`).
  std::size_t max_connections_per_peer = 1024;
  // Answer bytes one HTTP/2 connection holds that its client has not taken;
  // past it, further requests wait before their handlers run. As a proxy's
  // per-connection buffer limit.
  std::size_t http2_answer_buffer_bytes = 1024 * 1024;
};

void set_client_pace(const ClientPace& pace);
ClientPace client_pace();

// The connections a process may serve with the descriptors its soft
// RLIMIT_NOFILE leaves, after those kept for files, pipes and the engine:
// what `ServerLimits::max_connections` is set to at start.
std::size_t connection_limit_for_descriptors();

// The descriptor of one connection, counted while it is held. With those
// the server holds for itself, the count tells whether one more connection
// still leaves whole the share of the soft limit kept for the server's own
// work: its engine and the engine's connection, its state files.
class ConnectionDescriptor {
 public:
  ConnectionDescriptor();
  ~ConnectionDescriptor();
  ConnectionDescriptor(ConnectionDescriptor&& other) noexcept : counted_(other.counted_) { other.counted_ = false; }
  ConnectionDescriptor(const ConnectionDescriptor&) = delete;
  ConnectionDescriptor& operator=(const ConnectionDescriptor&) = delete;
  ConnectionDescriptor& operator=(ConnectionDescriptor&&) = delete;

 private:
  bool counted_ = true;
};
// A file the server holds open for a client over many requests' time (an
// upload in progress), counted while it is held, as part of the server's
// own work.
class WorkDescriptor {
 public:
  WorkDescriptor(WorkDescriptor&& other) noexcept : counted_(other.counted_) { other.counted_ = false; }
  WorkDescriptor(const WorkDescriptor&) = delete;
  WorkDescriptor& operator=(const WorkDescriptor&) = delete;
  WorkDescriptor& operator=(WorkDescriptor&&) = delete;
  ~WorkDescriptor();

 private:
  friend std::optional<WorkDescriptor> take_work_descriptor();
  WorkDescriptor() = default;
  bool counted_ = true;
};
// One more such file, when it leaves whole the share kept for the server's
// own work and a descriptor for one more connection; none otherwise.
std::optional<WorkDescriptor> take_work_descriptor();

// Takes the descriptors open now, less those of connections and of work
// files, as the ones the server holds for itself; done as its listeners are
// made.
void count_server_descriptors();
// Whether the connections' descriptors counted now, the server's own, the
// work files' and the share kept for its work fit the soft limit as it
// stands (an administrator may lower it while the server runs).
bool descriptors_spare_for_connections();

using Clock = std::chrono::steady_clock;

// Whether a client takes what its connection sends. Progress is the peer
// acknowledging bytes, as the kernel counts them: a write the kernel takes
// into the socket's buffer is none, since that buffer (megabytes on
// loopback) and the system's TCP memory fill and free for reasons of their
// own, and a client that reads nothing takes no keep-alive either.
class PeerProgress {
 public:
  // Looks at the socket: true when bytes have waited for the peer and it
  // acknowledged none of them for longer than `limit`.
  bool stalled(boost::asio::ip::tcp::socket& socket, Clock::time_point now, Clock::duration limit);
  // At the last look, bytes waited for the peer.
  bool owed() const { return owed_; }
  // The next look starts the count afresh.
  void restart() { moved_at_.reset(); }

 private:
  std::uint64_t acked_ = 0;
  std::optional<Clock::time_point> moved_at_;
  bool owed_ = false;
};

// How often a connection that owes its client bytes looks at its socket.
Clock::duration progress_period(std::chrono::milliseconds limit);

// A request body's time (`ClientPace::body_timeout`, `body_min_rate`, and
// each wait within the idle time): what is left of it, given the bytes that
// came and the time already waited.
class BodyClock {
 public:
  BodyClock(const ServerLimits& limits, const ClientPace& pace) : limits_(&limits), pace_(&pace) {}
  void reset() {
    bytes_ = 0;
    waited_ = Clock::duration::zero();
  }
  // How long the next wait for the client may last.
  Clock::duration next_wait() const;
  // A wait that began at `started` ended with `bytes` more.
  void waited(Clock::time_point started, std::size_t bytes) {
    waited_ += Clock::now() - started;
    bytes_ += bytes;
  }
  std::size_t bytes() const { return bytes_; }

 private:
  const ServerLimits* limits_;
  const ClientPace* pace_;
  std::size_t bytes_ = 0;
  Clock::duration waited_ = Clock::duration::zero();
};

// Gives the connection up once answer bytes have waited for its client for
// the send time and it took none of them. It looks at the socket every so
// often from an answer's first write until the client has taken all of it,
// so that answers written one after the other, pipelined ones, say, and the
// pieces of a streamed one are judged together, by what the client takes.
class SendWatch {
  struct State;

 public:
  SendWatch(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds limit);
  ~SendWatch();
  SendWatch(const SendWatch&) = delete;
  SendWatch& operator=(const SendWatch&) = delete;

  // An answer goes out while it lives.
  class [[nodiscard]] Sending {
   public:
    explicit Sending(const std::shared_ptr<State>& state);
    ~Sending() { end(); }
    void end();
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;

   private:
    std::shared_ptr<State> state_;
  };
  Sending sending() { return Sending(state_); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrin::server
