/*
 * Turns data into server-sent event text and keeps a quiet stream alive with comment lines.
 * EventSender writes through the answer's BodyWriter, and its calls share last_sent_: each write
 * moves it, and pause and await_news reckon the next keep-alive from it. A false result means the
 * client has gone and the producer can stop. send_event writes without that clock, so its events
 * do not put off a keep-alive.
 */
#include "ai-server/front_door/event_stream.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace tavrin::server {

using namespace boost::asio::experimental::awaitable_operators;

std::string format_event(std::string_view data, std::optional<std::string_view> event,
                         std::optional<std::string_view> id) {
  std::string out;
  out.reserve(data.size() + 32);
  if (event) {
    out += "event: ";
    out += *event;
    out += '\n';
  }
  if (id) {
    out += "id: ";
    out += *id;
    out += '\n';
  }
  // A line break inside the data would end the field; every line gets its own.
  while (true) {
    const auto end = data.find_first_of("\r\n");
    out += "data: ";
    out += data.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) break;
    // CRLF counts as one break: "a\r\nb" gives "data: a" and "data: b", with no empty line
    // between. Data that ends in a break gets a last, empty data line.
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

EventSender::EventSender(BodyWriter& writer, std::chrono::milliseconds keep_alive, StreamPauses pauses,
                         std::chrono::steady_clock::time_point silent_since)
    : writer_(writer), keep_alive_(keep_alive), pauses_(pauses), last_sent_(silent_since) {}

boost::asio::awaitable<bool> EventSender::wait(std::chrono::milliseconds period) {
  // idle lets the connection give way while it waits; pause leaves it counted as at work.
  auto waiting = pauses_ == StreamPauses::resumable ? writer_.idle(period) : writer_.pause(period);
  co_return co_await std::move(waiting);
}

boost::asio::awaitable<bool> EventSender::send(std::string_view data, std::optional<std::string_view> event,
                                               std::optional<std::string_view> id) {
  std::string text = format_event(data, event, id);
  const bool sent = co_await writer_.write(std::move(text));
  // Taken after the write, so the time the client needed to take the event does not count as
  // silence.
  last_sent_ = std::chrono::steady_clock::now();
  co_return sent;
}

boost::asio::awaitable<bool> EventSender::pause(std::chrono::milliseconds period) {
  const auto due = last_sent_ + keep_alive_;
  const auto now = std::chrono::steady_clock::now();
  if (now + period < due) co_return co_await wait(period);
  // With a keep-alive of 15 s, 10 s of silence and a period of 8 s, this waits 5 s, sends the
  // comment, then waits the other 3 s.
  const auto until_due = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
  if (until_due.count() > 0) {
    const bool open = co_await wait(until_due);
    if (!open) co_return false;
  }
  const bool sent = co_await writer_.write(":\n\n");
  last_sent_ = std::chrono::steady_clock::now();
  if (!sent) co_return false;
  // An overdue keep-alive makes until_due negative; without the clamp the rest would outlast the
  // period.
  const auto rest = period - std::max(until_due, std::chrono::milliseconds(0));
  if (rest.count() <= 0) co_return true;
  co_return co_await wait(rest);
}

boost::asio::awaitable<bool> EventSender::await_news(platform::WakeSignal& news) {
  using std::chrono::steady_clock;
  if (writer_.closed()) co_return false;
  if (steady_clock::now() >= last_sent_ + keep_alive_) {
    const bool sent = co_await writer_.write(":\n\n");
    last_sent_ = steady_clock::now();
    if (!sent) co_return false;
  }
  // Rounded up, so that the wait does not end a fraction of a millisecond before the keep-alive is
  // due.
  const auto left = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(
                                                               last_sent_ + keep_alive_ - steady_clock::now()));
  // The writer's wait ends when its client goes; a raise of the news, or
  // its time, ends the other.
  auto pausing = wait(left);
  auto hearing = news.wait_for(left);
  auto race = std::move(pausing) || std::move(hearing);
  const auto first = co_await std::move(race);
  if (first.index() == 0 && !std::get<0>(first)) co_return false;
  // True stands for a raise and for a timeout alike, so the caller must look for the news itself.
  co_return !writer_.closed();
}

HttpResponse event_stream_response(BodyStream events) {
  HttpResponse response;
  response.status = 200;
  response.set_header("content-type", "text/event-stream");
  response.set_header("cache-control", "no-cache");
  response.stream = std::move(events);
  return response;
}

}  // namespace tavrin::server
