#pragma once
// HTTP/2 on one accepted connection, chosen by the client's connection
// preface: the same requests, router and streamed answers as HTTP/1.1.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai-server/front_door/client_pace.hpp"
#include "ai-server/front_door/connection.hpp"
#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves until the client or the server ends the connection. `received`
// holds the bytes already read, the preface first. Handlers still running
// when the connection ends find their stream closed.
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> connection, std::string received,
                                         std::shared_ptr<const Router> router,
                                         std::optional<boost::asio::ip::tcp::endpoint> peer,
                                         const ServerLimits& limits, const ClientPace& pace);

}  // namespace tavrin::server
