#pragma once
// Server-sent events: the answer that streaming routes share, over HTTP/1.1
// and HTTP/2 alike. Each event reaches the client as soon as it is sent.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ai-platform/wake_signal.hpp"
#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

// Optional "event:" and "id:" lines, each line of the data as a "data:"
// line, then the blank line that ends the event.
std::string format_event(std::string_view data, std::optional<std::string_view> event = std::nullopt,
                         std::optional<std::string_view> id = std::nullopt);

// False once the client has gone.
boost::asio::awaitable<bool> send_event(BodyWriter& writer, std::string data,
                                        std::optional<std::string> event = std::nullopt);

inline constexpr std::chrono::milliseconds event_keep_alive{15'000};

// How a stream's pauses count for its connection: at work, or (a stream
// its client resumes with Last-Event-ID) free to give way to a new one.
enum class StreamPauses { at_work, resumable };

// The events of one stream, with the comment ":" sent whenever nothing else
// was sent for the keep-alive period, counted from `silent_since` until the
// first event: a stream that starts late owes its client the comment sooner.
class EventSender {
 public:
  explicit EventSender(BodyWriter& writer, std::chrono::milliseconds keep_alive = event_keep_alive,
                       StreamPauses pauses = StreamPauses::at_work,
                       std::chrono::steady_clock::time_point silent_since = std::chrono::steady_clock::now());

  // False once the client has gone.
  boost::asio::awaitable<bool> send(std::string_view data, std::optional<std::string_view> event = std::nullopt,
                                    std::optional<std::string_view> id = std::nullopt);
  // Waits for `period`, sending the keep-alive when it falls due; false once
  // the client has gone.
  boost::asio::awaitable<bool> pause(std::chrono::milliseconds period);
  // Waits until `news` (the job's notification signal) is raised, the
  // keep-alive falls due (sent at the next wait) or the client goes; false
  // once it has gone.
  boost::asio::awaitable<bool> await_news(platform::WakeSignal& news);

 private:
  boost::asio::awaitable<bool> wait(std::chrono::milliseconds period);

  BodyWriter& writer_;
  std::chrono::milliseconds keep_alive_;
  StreamPauses pauses_;
  std::chrono::steady_clock::time_point last_sent_;
};

// 200 "text/event-stream", "cache-control: no-cache", produced by `events`.
HttpResponse event_stream_response(BodyStream events);

}  // namespace tavrin::server
