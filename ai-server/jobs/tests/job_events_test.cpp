#include <gtest/gtest.h>

#include "ai-server/front_door/event_stream.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/jobs/job_events.hpp"

using namespace tavrin::server;
using namespace std::chrono_literals;

namespace {

TEST(LastEventId, ResumePoints) {
  const std::vector<std::pair<std::optional<std::string_view>, std::uint64_t>> cases{
      {std::nullopt, 0},  {"", 0},   {"2", 2},      {"+2", 2}, {"-1", 0},   {" 2", 0},
      {"2 ", 0},          {"abc", 0}, {"+", 0},     {"++2", 0}, {"007", 7},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 0}, {"2\t", 0},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_last_event_id(text), expected) << (text ? std::string(*text) : "(absent)");
}

// A writer that keeps what it is given and lets pauses pass at once while
// counting the time they stand for.
class RecordingWriter : public BodyWriter {
 public:
  boost::asio::awaitable<bool> write(std::string piece) override {
    written += piece;
    co_return true;
  }
  boost::asio::awaitable<bool> pause(std::chrono::milliseconds period) override {
    std::this_thread::sleep_for(period);
    co_return true;
  }
  bool closed() const override { return false; }
  std::string written;
};

TEST(EventSender, FieldsInOrderAndKeepAliveWhenSilent) {
  RecordingWriter writer;
  tavrin::testing::run_sync([&]() -> boost::asio::awaitable<void> {
    EventSender sender(writer, 500ms);
    co_await sender.send("{\"a\":1}", "content", "7");
    co_await sender.pause(10ms);
    EXPECT_EQ(writer.written, "event: content\nid: 7\ndata: {\"a\":1}\n\n") << "nothing before the period is up";
    co_await sender.pause(700ms);
    co_await sender.send("[DONE]");
  }());
  EXPECT_EQ(writer.written, "event: content\nid: 7\ndata: {\"a\":1}\n\n:\n\ndata: [DONE]\n\n");
}

TEST(EventSender, StreamAnswerIsNotCached) {
  const HttpResponse answer = event_stream_response([](BodyWriter&) -> boost::asio::awaitable<void> { co_return; });
  EXPECT_EQ(answer.header("content-type"), "text/event-stream");
  EXPECT_EQ(answer.header("cache-control"), "no-cache");
}

}  // namespace
