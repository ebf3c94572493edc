#pragma once
// HTTP/2 over a plain socket, chosen by the client's connection preface: the
// same requests, router and streamed answers as HTTP/1.1.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// How one connection tells its server whether requests are open, and learns
// that the server is draining.
struct ConnectionControl {
  std::function<void(bool busy)> set_busy;
  std::function<bool()> draining;
};

// Serves until the client or the server ends the connection. `received`
// holds the bytes already read, the preface first. Handlers still running
// when the connection ends find their stream closed.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket& socket, std::string received, Router router,
                                         std::optional<boost::asio::ip::tcp::endpoint> peer,
                                         ConnectionControl control);

}  // namespace tavrin::server
