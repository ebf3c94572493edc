/*
 * Keeps the open connections grouped by peer and decides whether a new one gets in. Handlers mark
 * on the connection whether they work or wait for its client, and `admit` reads those marks when a
 * peer's share or the whole server is full, to pick an idle connection that gives way. The one
 * chosen leaves the books at once and is handed to the caller. `count_` always equals the
 * connections held over all peers.
 */
#include "ai-server/front_door/connection_shares.hpp"

#include <algorithm>
#include <vector>

namespace tavrin::server {

namespace {

void note_waiting(Connection& connection) {
  connection.waiting_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

}  // namespace

AtWork::AtWork(Connection& connection) : connection_(connection) { connection_.working.fetch_add(1); }

AtWork::~AtWork() {
  // `fetch_sub` returns the count before it, so 1 means the last handler at work has just ended.
  if (connection_.working.fetch_sub(1) == 1) note_waiting(connection_);
}

ClientWait::ClientWait(Connection& connection) : connection_(connection) {
  if (connection_.working.fetch_sub(1) == 1) note_waiting(connection_);
}

ClientWait::~ClientWait() { connection_.working.fetch_add(1); }

// Unlike `ClientWait`, this leaves `waiting_since` alone, so the connection ranks by its earlier,
// longer wait.
ResumableWait::ResumableWait(Connection& connection) : connection_(connection) { connection_.working.fetch_sub(1); }

ResumableWait::~ResumableWait() { connection_.working.fetch_add(1); }

ConnectionShares::Held::const_iterator ConnectionShares::yielding(const Held& held) {
  auto chosen = held.end();
  Clock::rep since = 0;
  for (auto it = held.begin(); it != held.end(); ++it) {
    const Connection& connection = *it->second;
    if (connection.working.load(std::memory_order_relaxed) > 0) continue;
    const Clock::rep waiting = connection.waiting_since.load(std::memory_order_relaxed);
    // The smallest start is the longest wait; a connection with a handler at work was passed over
    // above.
    if (chosen == held.end() || waiting < since) {
      chosen = it;
      since = waiting;
    }
  }
  return chosen;
}

// Tries peers from the most connections down: with 5, 3 and 1 held and all 5 at work, the peer
// with 3 is next. The result points at a key in `peers_` and lasts only as long as that entry.
const ConnectionShares::Peer* ConnectionShares::busiest_yielding() const {
  std::vector<std::pair<std::size_t, const Peer*>> by_size;
  by_size.reserve(peers_.size());
  for (const auto& [peer, held] : peers_) by_size.emplace_back(held.size(), &peer);
  std::sort(by_size.begin(), by_size.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [size, peer] : by_size) {
    const Held& held = peers_.at(*peer);
    if (yielding(held) != held.end()) return peer;
  }
  return nullptr;
}

ConnectionShares::Admission ConnectionShares::admit(const Peer& peer, std::uint64_t id,
                                                    std::shared_ptr<Connection> connection,
                                                    std::size_t max_connections) {
  Admission admission;
  const auto own = peers_.find(peer);
  const bool over_share = peer && own != peers_.end() && own->second.size() >= per_peer_;
  if (over_share || count_ >= max_connections) {
    // A peer over its share gives up one of its own, even when the server is full too.
    const Peer* giving = over_share ? &own->first : busiest_yielding();
    admission.server_full = !over_share;
    if (!giving) return admission;
    // Copied, because erasing the emptied entry below destroys the key `giving` points at.
    const Peer from = *giving;
    Held& held = peers_.at(from);
    const auto chosen = yielding(held);
    if (chosen == held.end()) return admission;
    admission.server_full = false;
    admission.gives_way = chosen->second;
    held.erase(chosen);
    --count_;
    if (held.empty()) peers_.erase(from);
  }
  peers_[peer].emplace(id, std::move(connection));
  ++count_;
  admission.admitted = true;
  return admission;
}

bool ConnectionShares::room(std::size_t max_connections) const {
  return count_ < max_connections || busiest_yielding() != nullptr;
}

void ConnectionShares::leave(const Peer& peer, std::uint64_t id) {
  const auto found = peers_.find(peer);
  // A connection that gave way is already gone from here, so its own leaving must not lower
  // `count_` a second time.
  if (found == peers_.end() || found->second.erase(id) == 0) return;
  --count_;
  if (found->second.empty()) peers_.erase(found);
}

}  // namespace tavrin::server
