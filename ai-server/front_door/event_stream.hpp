#pragma once
// Server-sent events: the answer that streaming routes share, over HTTP/1.1
// and HTTP/2 alike. Each event reaches the client as soon as it is sent.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

// An optional "event:" line, each line of the data as a "data:" line, then
// the blank line that ends the event.
std::string format_event(std::string_view data, std::optional<std::string_view> event = std::nullopt);

// False once the client has gone.
boost::asio::awaitable<bool> send_event(BodyWriter& writer, std::string data,
                                        std::optional<std::string> event = std::nullopt);

// 200 "text/event-stream" produced by `events`.
HttpResponse event_stream_response(BodyStream events);

}  // namespace tavrin::server
