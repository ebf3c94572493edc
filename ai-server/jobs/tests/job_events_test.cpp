#include <gtest/gtest.h>

#include "ai-server/front_door/event_stream.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/jobs/job_events.hpp"
#include "ai-server/tests/server_process.hpp"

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

// One caller holds a bounded number of streams on one job and in all; past
// either it is refused with JOB_EVENT_STREAMS_BUSY and Retry-After, and a
// stream's place comes free when it goes. Other callers have their own.
TEST(JobEvents, OneCallerHoldsABoundedNumberOfStreams) {
  AppState state = tavrin::testing::make_test_state(tavrin::testing::temp_folder("stream-places"));
  const auto job_of = [&](const std::string& id, const std::string& owner) {
    tavrin::Job job;
    job.metadata.id = id;
    job.metadata.owner = owner;
    job.metadata.status = tavrin::JobStatus::queued;
    state.shared->value.jobs.push_back(std::move(job));
  };
  for (int i = 0; i < 9; ++i) job_of("a" + std::to_string(i), "key:a");
  job_of("b0", "key:b");
  const auto open = [&](const std::string& subject, const std::string& id) {
    RouteInput input{state, tavrin::Auth{subject, {"inference"}, false, true, false}, id,
                     tavrin::testing::make_request("GET", "/api/v1/jobs/" + id + "/events"), Access::inference};
    return tavrin::testing::run_sync(handle_job_events(std::move(input)));
  };
  std::vector<HttpResponse> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(open("key:a", "a0"));
    ASSERT_EQ(streams.back().status, 200u) << i;
  }
  HttpResponse refused = open("key:a", "a0");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(tavrin::testing::error_code(refused), "JOB_EVENT_STREAMS_BUSY");
  EXPECT_EQ(refused.header("retry-after"), "5");
  for (int job = 1; job < 8; ++job)
    for (int i = 0; i < 8; ++i) {
      streams.push_back(open("key:a", "a" + std::to_string(job)));
      ASSERT_EQ(streams.back().status, 200u) << job;
    }
  EXPECT_EQ(open("key:a", "a8").status, 429u) << "64 in all";
  EXPECT_EQ(open("key:b", "b0").status, 200u) << "another caller's are its own";
  streams.erase(streams.begin());
  EXPECT_EQ(open("key:a", "a8").status, 200u) << "a stream that went gave its place back";
}

TEST(EventSender, StreamAnswerIsNotCached) {
  const HttpResponse answer = event_stream_response([](BodyWriter&) -> boost::asio::awaitable<void> { co_return; });
  EXPECT_EQ(answer.header("content-type"), "text/event-stream");
  EXPECT_EQ(answer.header("cache-control"), "no-cache");
}

}  // namespace
