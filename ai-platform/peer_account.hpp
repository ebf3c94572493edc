#pragma once
// The local account at the other end of a loopback TCP connection, from the
// kernel's socket table: every program on this machine may take any loopback
// address it likes, but not another account's sockets.
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace tavrin::platform {

using TcpEndpoint = boost::asio::ip::tcp::endpoint;

// The uid that owns the socket at `peer` connected to `local` (a connection
// this process accepted on `local`): asked of the kernel over sock_diag, or
// read from /proc/net/tcp and tcp6 where that cannot be asked. Nothing when
// no open socket there matches: its owner has closed it (a socket without
// its descriptor names no account), or it is not on this machine.
std::optional<std::uint32_t> read_peer_account(const TcpEndpoint& peer, const TcpEndpoint& local);

// The same from the text of /proc/net/tcp or /proc/net/tcp6.
std::optional<std::uint32_t> peer_account_in_table(std::string_view tcp_table, const TcpEndpoint& peer,
                                                   const TcpEndpoint& local);

// How accounts are read from now on: `read_peer_account`, unless replaced
// (tests give each peer the account they like); an empty reader puts it back.
using PeerAccountReader = std::function<std::optional<std::uint32_t>(const TcpEndpoint& peer, const TcpEndpoint& local)>;
void set_peer_account_reader(PeerAccountReader reader);

// One connection's peer account, read the first time it is asked for and
// kept: a connection that asks never costs more than one look.
class PeerAccount {
 public:
  PeerAccount(TcpEndpoint peer, TcpEndpoint local) : peer_(peer), local_(local) {}

  // Nothing when it cannot be read.
  std::optional<std::uint32_t> uid() const;

 private:
  TcpEndpoint peer_;
  TcpEndpoint local_;
  mutable std::once_flag read_;
  mutable std::optional<std::uint32_t> uid_;
};

}  // namespace tavrin::platform
