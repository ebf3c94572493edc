#include "ai-server/front_door/event_stream.hpp"

namespace tavrin::server {

std::string format_event(std::string_view data, std::optional<std::string_view> event) {
  std::string out;
  if (event) {
    out += "event: ";
    out += *event;
    out += '\n';
  }
  // A line break inside the data would end the field; every line gets its own.
  while (true) {
    const auto end = data.find_first_of("\r\n");
    out += "data: ";
    out += data.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) break;
    const std::size_t skip = data.substr(end, 2) == "\r\n" ? 2 : 1;
    data.remove_prefix(end + skip);
  }
  out += '\n';
  return out;
}

boost::asio::awaitable<bool> send_event(BodyWriter& writer, std::string data, std::optional<std::string> event) {
  std::string text = event ? format_event(data, *event) : format_event(data);
  co_return co_await writer.write(std::move(text));
}

HttpResponse event_stream_response(BodyStream events) {
  HttpResponse response;
  response.status = 200;
  response.set_header("content-type", "text/event-stream");
  response.stream = std::move(events);
  return response;
}

}  // namespace tavrin::server
