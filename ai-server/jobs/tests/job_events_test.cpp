#include <gtest/gtest.h>

#include <map>

#include "ai-core/fair_share_rooms.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/front_door/caller_identity.hpp"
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
  for (int i = 0; i < 13; ++i) job_of("a" + std::to_string(i), "key:a");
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
  for (int job = 1; job < 12; ++job)
    for (int i = 0; i < 8; ++i) {
      streams.push_back(open("key:a", "a" + std::to_string(job)));
      ASSERT_EQ(streams.back().status, 200u) << job;
    }
  streams.push_back(open("key:a", "a12"));
  EXPECT_EQ(streams.back().status, 200u);
  EXPECT_EQ(open("key:a", "a12").status, 429u) << "97 in all: one is kept for each of the next 31 callers";
  EXPECT_EQ(open("key:b", "b0").status, 200u) << "another caller's are its own";
  streams.erase(streams.begin());
  EXPECT_EQ(open("key:a", "a12").status, 200u) << "a stream that went gave its place back";
}

// Streams on callers' own jobs are shared by the fair-share rule, keeping one
// for each of the next callers up to 32. Keyless programs of one account on
// four loopback addresses are one caller, holding all but those; callers
// taking streams in turn until refused, four of them or thirty-one, hold
// their level, and leave the next caller its stream.
TEST(JobEvents, StreamsLeaveANewcomerItsPart) {
  const tavrin::testing::PeerAccountsForTest accounts(
      {{"127.0.7.1", 65534}, {"127.0.7.2", 65534}, {"127.0.7.3", 65534}, {"127.0.7.4", 65534}});
  struct Case {
    const char* name;
    std::vector<std::string> callers;
    // What each caller holds; for one caller on many addresses, in all.
    std::size_t each;
  };
  std::vector<Case> cases{
      {"one account on four addresses", {"127.0.7.1", "127.0.7.2", "127.0.7.3", "127.0.7.4"}, 97},
      {"four keys", {"key:1", "key:2", "key:3", "key:4"}, 25},
      {"thirty-one keys", {}, 4},
  };
  for (int i = 0; i < 31; ++i) cases.back().callers.push_back("key:many" + std::to_string(i));
  const std::string receipt = "receipt-of-every-job";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state = tavrin::testing::make_test_state(tavrin::testing::temp_folder("stream-shares"));
    int jobs = 0;
    // A stream on a job of its own, for a key's subject or a keyless loopback peer.
    const auto open = [&](const std::string& caller) {
      const bool keyed = caller.starts_with("key:");
      tavrin::Job job;
      job.metadata.id = "j" + std::to_string(jobs++);
      job.metadata.receipt_hash = tavrin::sha256_hex(receipt);
      HttpRequest request = tavrin::testing::make_request("GET", "/api/v1/jobs/" + job.metadata.id + "/events",
                                                          {{"x-job-receipt", receipt}}, keyed ? "127.0.0.1" : caller);
      tavrin::Auth auth{keyed ? caller : keyless_caller(request), {"inference"}, false, keyed, true};
      job.metadata.owner = auth.subject;
      job.metadata.status = tavrin::JobStatus::queued;
      state.shared->value.jobs.push_back(job);
      RouteInput input{state, std::move(auth), job.metadata.id, std::move(request), Access::inference};
      return tavrin::testing::run_sync(handle_job_events(std::move(input)));
    };
    std::vector<HttpResponse> streams;
    std::map<std::string, std::size_t> held;
    for (bool more = true; more;) {
      more = false;
      for (const std::string& caller : c.callers) {
        HttpResponse answer = open(caller);
        if (answer.status != 200u) {
          EXPECT_EQ(tavrin::testing::error_code(answer), "JOB_EVENT_STREAMS_BUSY");
          EXPECT_EQ(answer.header("retry-after"), "5");
          continue;
        }
        more = true;
        ++held[caller];
        streams.push_back(std::move(answer));
      }
    }
    if (c.callers.front().starts_with("127.")) {
      EXPECT_EQ(streams.size(), c.each) << "one caller";
    } else {
      for (const std::string& caller : c.callers) EXPECT_EQ(held[caller], c.each) << caller;
    }
    EXPECT_EQ(open("key:new").status, 200u) << "the next caller finds the stream kept for it";
  }
}

// A stream needs only the job's receipt: 128 keys given one job's receipt
// hold sixteen streams between them, in a room apart from the streams on
// callers' own jobs: another caller's stream on its own job, and the
// followed job's owner's, are answered beside them.
TEST(JobEvents, OneJobsFollowersLeaveOthersAndItsOwnerTheirStreams) {
  AppState state = tavrin::testing::make_test_state(tavrin::testing::temp_folder("followers"));
  const std::string receipt = "receipt-of-the-job";
  for (const auto& [id, owner] : {std::pair{"followed", "key:owner"}, std::pair{"own", "key:other"}}) {
    tavrin::Job job;
    job.metadata.id = id;
    job.metadata.owner = owner;
    job.metadata.status = tavrin::JobStatus::queued;
    job.metadata.receipt_hash = tavrin::sha256_hex(receipt);
    state.shared->value.jobs.push_back(job);
  }
  const auto open = [&](const std::string& key, const std::string& job) {
    HttpRequest request =
        tavrin::testing::make_request("GET", "/api/v1/jobs/" + job + "/events", {{"x-job-receipt", receipt}});
    tavrin::Auth auth{key, {"inference"}, false, true, true};
    RouteInput input{state, std::move(auth), job, std::move(request), Access::inference};
    return tavrin::testing::run_sync(handle_job_events(std::move(input)));
  };
  std::vector<HttpResponse> streams;
  std::size_t followers = 0;
  for (int key = 0; key < 128; ++key) {
    HttpResponse answer = open("key:follower" + std::to_string(key), "followed");
    if (answer.status == 200u) ++followers;
    streams.push_back(std::move(answer));
  }
  EXPECT_EQ(followers, share_rooms::followers_event_streams_per_job);
  EXPECT_EQ(open("key:other", "own").status, 200u) << "another caller's stream on its own job";
  for (int window = 0; window < 3; ++window)
    EXPECT_EQ(open("key:owner", "followed").status, 200u) << "the followed job's owner, window " << window;
}

TEST(EventSender, StreamAnswerIsNotCached) {
  const HttpResponse answer = event_stream_response([](BodyWriter&) -> boost::asio::awaitable<void> { co_return; });
  EXPECT_EQ(answer.header("content-type"), "text/event-stream");
  EXPECT_EQ(answer.header("cache-control"), "no-cache");
}

}  // namespace
