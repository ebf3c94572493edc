#pragma once
// HTTP/1.1 on one accepted connection: requests one after the other, each
// head read and checked before the router sees it, each body read only when
// the router asks, and answers whole or streamed.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <optional>

#include "ai-server/front_door/client_pace.hpp"
#include "ai-server/front_door/connection.hpp"
#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

// Serves until the client or the server ends the connection. `buffer` holds
// what was read already; `deadline` is the connection's, set for its first head.
boost::asio::awaitable<void> serve_http1(Connection& connection, boost::beast::flat_buffer& buffer,
                                         const Router& router, const ServerLimits& limits, const ClientPace& pace,
                                         std::optional<boost::asio::ip::tcp::endpoint> peer, Deadline& deadline);

// Sends nothing more and reads until the client closes, for a second at most,
// so that closing does not reset the connection before the client has read
// the answer. Whatever arrives is dropped; the socket is left alone once it returns.
boost::asio::awaitable<void> discard_until_closed(boost::asio::ip::tcp::socket& socket);

}  // namespace tavrin::server
