#pragma once
// Who a request is, and the access rule every handler applies.
#include <boost/asio/ip/address.hpp>

#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/front_door/request_identity.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

// IPv4 127.0.0.0/8 or exactly ::1; an IPv4-mapped address is not loopback.
bool is_loopback_peer(const boost::asio::ip::address& address);

// Dotted decimal, or the compressed IPv6 form without zone.
std::string peer_address_text(const boost::asio::ip::address& address);

// The network of a peer, what one machine may take addresses from as it
// likes: IPv4 127.0.0.0/8 as one, other IPv4 addresses by their /24, IPv6 by
// its /64; an IPv4-mapped IPv6 address counts as its IPv4 address.
std::string peer_network(const boost::asio::ip::address& address);

// Who calls, as far as the connection tells, for the shares of callers
// without a key (the body budget and its line, the password checks, the
// login's attempt windows): on loopback the local account at the other end
// ("account:1000"), since any program may take any loopback address but not
// another account's sockets; otherwise its network. A loopback peer whose
// account cannot be read (it closed its socket already) is its network, a
// caller apart from every account. Empty without a peer.
std::string peer_caller(const HttpRequest& request);
inline constexpr std::string_view account_caller_prefix = "account:";

// The access rule: the inference side opens while client keys are not
// required; the management side while no administrator password is set, and
// then to loopback peers only. Reads the published settings and security
// record; takes no lock.
Result<void> require_scope(const Auth& auth, const AppState& state, std::string_view scope, ScopeSide side);

// The request's identity from its client key or administrator session. A
// mutating request that carries the session cookie must also carry that
// session's X-CSRF-Token: CSRF_REQUIRED (403) otherwise. Client keys come
// from the published security record; the session table is locked only for
// a request that presents a token.
Result<Auth> authenticate_request(const AppState& state, const HttpRequest& request, bool mutating);

}  // namespace tavrin::server
