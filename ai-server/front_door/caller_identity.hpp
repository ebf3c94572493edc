#pragma once
// Who calls: the one idea of the caller that every room the server shares
// asks (the job table's results and records, job turns, upload slots,
// event streams, bodies in flight, login windows), each judged by the one
// fair-share rule (ai-core/fair_share.hpp).
//
// With a client key the caller is its key ("key:<id>"), with an
// administrator session "administrator". Without either:
// - on loopback, the local account at the other end ("account:1000"): any
//   program may take any loopback address, but not another account's sockets;
// - behind the trusted reverse proxy, the client address the proxy forwards,
//   within the proxy's account ("account:33 via 203.0.113.7"), so that the
//   account's part is shared among its clients and a forged header can split
//   it but never grow it;
// - off loopback, its address within its network (IPv4 /24, IPv6 /64), what
//   one machine may take addresses from as it likes ("192.168.1.0/24 via
//   192.168.1.20"): the network is bounded as one caller, and one device's
//   holding costs that device first, never its whole network.
#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

// IPv4 127.0.0.0/8 or exactly ::1; an IPv4-mapped address is not loopback.
bool is_loopback_peer(const boost::asio::ip::address& address);

// Dotted decimal, or the compressed IPv6 form without zone.
std::string peer_address_text(const boost::asio::ip::address& address);

// The network of an address: IPv4 127.0.0.0/8 as one, other IPv4 addresses
// by their /24, IPv6 by its /64; an IPv4-mapped IPv6 address counts as its
// IPv4 address.
std::string peer_network(const boost::asio::ip::address& address);

inline constexpr std::string_view account_caller_prefix = "account:";

// The client address the trusted proxy forwards: the last X-Forwarded-For
// entry, the one the proxy itself adds. None when that entry is not an address.
std::optional<boost::asio::ip::address> forwarded_client(const HttpRequest& request);

// The caller of a request without a key, as above. A loopback peer whose
// account cannot be read (it closed its socket already) is the loopback
// network, a caller apart from every account. "local" without a peer.
std::string keyless_caller(const HttpRequest& request);

// Who tries a password, for the login's attempt windows: finer than who
// holds, since an address cannot be had at will for a try that must reach
// the password check. `caller` is the address off loopback, the account on
// loopback, the forwarded client within the proxy's account; `group` is
// what several such callers share a limit in beyond their own (the
// network, the forwarded client's network within the proxy's account),
// empty where the caller is its own group; `wider` what a full table of
// windows folds the group into, finest first (an IPv4 network's /16 and /8,
// an IPv6 network's /56, /48 and /32; the proxy's account last).
struct LoginTrier {
  std::string caller;
  std::string group;
  std::vector<std::string> wider;
};
LoginTrier login_trier(const HttpRequest& request);

}  // namespace tavrin::server
