#pragma once
// How fast a client must move: the time a request body has and the rate it
// must keep, the time an answer may stand still, and how many connections
// one address may hold. Every server made after `set_client_pace` holds its
// clients to it; start-up keeps the defaults, tests shorten them.
#include <chrono>
#include <cstddef>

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

}  // namespace tavrin::server
