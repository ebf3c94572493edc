#pragma once
// How one server's connections are shared among the addresses they come
// from. One address holds at most its share; past it, or once the server
// holds all it may, a new connection is not turned away while a held one
// only waits for its client: the one of the busiest address (the new one's
// own, past its share) that has waited longest gives way. On a machine
// where every client is 127.0.0.1, one program that holds connections
// idle, or with requests it never finishes, thus cannot lock the others out.
// A connection at work for its client (a handler running, an answer being
// produced) never gives way, unless all its work only waits for news (a
// notification) its client can resume without loss (`ResumableWait`).
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "ai-server/front_door/connection.hpp"

namespace tavrin::server {

// While it lives, a handler is at work for its connection.
class AtWork {
 public:
  explicit AtWork(Connection& connection);
  ~AtWork();
  AtWork(const AtWork&) = delete;
  AtWork& operator=(const AtWork&) = delete;

 private:
  Connection& connection_;
};

// While it lives, a handler at work waits for its client: for more of the
// request body, or for the client to take the answer.
class ClientWait {
 public:
  explicit ClientWait(Connection& connection);
  ~ClientWait();
  ClientWait(const ClientWait&) = delete;
  ClientWait& operator=(const ClientWait&) = delete;

 private:
  Connection& connection_;
};

// While it lives, a handler at work only waits for news that its client,
// once closed, would ask for again from where it stopped (an event stream
// with Last-Event-ID): the connection may give way meanwhile, as one waiting
// for its client does. Its wait counts from when its client was last waited
// for, so the stream silent longest goes first.
class ResumableWait {
 public:
  explicit ResumableWait(Connection& connection);
  ~ResumableWait();
  ResumableWait(const ResumableWait&) = delete;
  ResumableWait& operator=(const ResumableWait&) = delete;

 private:
  Connection& connection_;
};

// Not thread-safe: the server calls it under its own lock.
class ConnectionShares {
 public:
  using Peer = std::optional<boost::asio::ip::address>;

  explicit ConnectionShares(std::size_t per_peer) : per_peer_(per_peer) {}

  struct Admission {
    bool admitted = false;
    // Not admitted, since the server holds all it may and each is at work:
    // the connection may wait for one to give way or end.
    bool server_full = false;
    // Counted out already; the caller ends it at once.
    std::shared_ptr<Connection> gives_way;
  };
  // A new connection from `peer`, with the server's limit of connections.
  Admission admit(const Peer& peer, std::uint64_t id, std::shared_ptr<Connection> connection,
                  std::size_t max_connections);
  // Whether a connection accepted now could be served, by room or by one giving way.
  bool room(std::size_t max_connections) const;
  // A connection ended; nothing when it had given way already.
  void leave(const Peer& peer, std::uint64_t id);
  std::size_t size() const { return count_; }

 private:
  using Held = std::map<std::uint64_t, std::shared_ptr<Connection>>;
  // The connection of `held` that has waited longest for its client alone,
  // or its end when each is at work.
  static Held::const_iterator yielding(const Held& held);
  // The busiest address that has a connection to give way, or none.
  const Peer* busiest_yielding() const;

  std::size_t per_peer_;
  std::size_t count_ = 0;
  std::map<Peer, Held> peers_;
};

}  // namespace tavrin::server
