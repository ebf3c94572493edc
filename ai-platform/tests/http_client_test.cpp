/*
 * Runs the platform's HTTP client against a fake HTTPS service on the loopback interface, and once
 * against a libcurl that cannot be loaded. The fixture makes one certificate authority for the
 * whole suite and a new service for each test. Tests put resources on that service, send or stream
 * a request through a client built by `client()`, then compare the reply with what the service
 * recorded. URLs name `service.test`, and the connect-to option leads the connection to the local
 * port. The last test needs no fixture: it puts a broken library first on the loader's path and
 * checks the failure in a child process.
 */
#include "ai-platform/http_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "test-support/fake_https_service.hpp"

namespace {

using namespace tavrin;
using test_support::FakeHttpsService;
using test_support::Resource;

// The authority and its folder are static and shared by the tests, while `service_` is rebuilt in
// `SetUp`, so resources and recorded requests do not leak from one test into the next.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the folder name keeps two runs of this program at the same time from
    // deleting each other's authority.
    folder_ = std::filesystem::temp_directory_path() / ("http-client-ca-" + std::to_string(::getpid()));
    ca_ = test_support::make_test_ca(folder_, {"service.test"});
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

  void SetUp() override {
    // A failed assertion here makes GoogleTest skip the test body, so no test dereferences a
    // missing authority or service.
    ASSERT_TRUE(ca_) << "openssl could not make the test authority";
    service_ = std::make_unique<FakeHttpsService>(*ca_);
  }

  platform::HttpClient client(bool trust = true) const {
    platform::HttpClientOptions options;
    if (trust) options.ca_file = ca_->ca_file.string();
    options.connect_to = {"service.test:443:127.0.0.1:" + std::to_string(service_->port())};
    return *platform::HttpClient::create(options);
  }

  static inline std::filesystem::path folder_;
  static inline std::optional<test_support::TestCa> ca_;
  std::unique_ptr<FakeHttpsService> service_;
};

TEST_F(HttpClientTest, TrustsOnlyItsAuthorityAndReachesTheNamedHostThroughConnectTo) {
  service_->put("/a", Resource{200, "hello"});
  platform::HttpClientRequest request;
  request.url = "https://service.test/a?x=1";
  request.headers = {{"X-Test", "1"}};
  auto reply = client().send(request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, "hello");
  // The size is asserted first because the next two lines index the log. The log is looked up by
  // path alone, while `target` keeps the query `?x=1`.
  ASSERT_EQ(service_->requests_for("/a").size(), 1u);
  EXPECT_EQ(service_->requests_for("/a")[0].target, "/a?x=1");
  EXPECT_EQ(service_->requests_for("/a")[0].header("x-test"), "1");

  // The platform's roots do not know the test authority.
  EXPECT_FALSE(client(false).send(request));
}

TEST_F(HttpClientTest, RedirectsComeBackAsTheyCame) {
  service_->put("/moved", Resource{302, "", {{"location", "https://service.test/a"}}});
  platform::HttpClientRequest request;
  request.url = "https://service.test/moved";
  auto reply = client().send(request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302u);
  // An empty log for the redirect's target shows that the client handed the 302 back and did not
  // follow it.
  EXPECT_TRUE(service_->requests_for("/a").empty());
}

TEST_F(HttpClientTest, StreamGivesTheHeadThenEveryPieceAndStopsWhenAsked) {
  // The body has to be larger than one piece, or the stopped transfer below would already hold all
  // of it and the final size comparison would fail.
  const std::string body(300'000, 'x');
  service_->put("/big", Resource{200, body});
  std::string received;
  unsigned head_status = 0;
  std::optional<std::string> length;
  platform::HttpStreamRequest request;
  request.url = "https://service.test/big";
  request.on_head = [&](const platform::HttpClientHead& head) {
    head_status = head.status;
    // The value is copied into a string of its own, so it can still be compared after the callback
    // has returned.
    if (auto value = head.header("Content-Length")) length = std::string(*value);
    return true;
  };
  request.on_piece = [&](std::string_view piece) {
    received.append(piece);
    return true;
  };
  auto status = client().stream(request);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 200u);
  EXPECT_EQ(head_status, 200u);
  EXPECT_EQ(length, "300000");
  EXPECT_EQ(received, body);

  // The same request is sent again with only `on_piece` replaced. Returning false after the first
  // piece ends the transfer with the error `stopped`, even though a 200 head had already arrived.
  received.clear();
  request.on_piece = [&](std::string_view piece) {
    received.append(piece);
    return false;
  };
  auto stopped = client().stream(request);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), platform::HttpClientError::stopped);
  EXPECT_LT(received.size(), body.size());
}

// A 404 is an answer and not a transfer error, so the status comes back as a value. `on_piece` is
// left unset, as there is no body to give.
TEST_F(HttpClientTest, StreamOfAnAnswerWithoutBodyStillGivesItsHead) {
  service_->put("/empty", Resource{404, ""});
  unsigned head_status = 0;
  platform::HttpStreamRequest request;
  request.url = "https://service.test/empty";
  request.on_head = [&](const platform::HttpClientHead& head) {
    head_status = head.status;
    return true;
  };
  auto status = client().stream(request);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 404u);
  EXPECT_EQ(head_status, 404u);
}

TEST_F(HttpClientTest, StallAndCutAreFailuresNotShortSuccesses) {
  Resource stalled{200, std::string(1000, 's')};
  // With `stall` the service sends 10 of 1000 bytes and goes silent, so the idle limit of one
  // second ends the wait. Without it, the transfer breaks off after 100 bytes.
  stalled.cut_after = 10;
  stalled.stall = true;
  service_->put("/stall", stalled);
  Resource cut{200, std::string(1000, 'c')};
  cut.cut_after = 100;
  service_->put("/cut", cut);
  std::string received;
  platform::HttpStreamRequest request;
  request.idle_limit = std::chrono::seconds(1);
  request.on_piece = [&](std::string_view piece) {
    received.append(piece);
    return true;
  };
  request.url = "https://service.test/stall";
  auto stalled_status = client().stream(request);
  ASSERT_FALSE(stalled_status);
  EXPECT_EQ(stalled_status.error(), platform::HttpClientError::timed_out);
  // Bytes that came before the failure have already reached `on_piece`, so a caller must look at
  // the result before it treats what it received as complete.
  EXPECT_EQ(received, std::string(10, 's'));

  received.clear();
  request.url = "https://service.test/cut";
  auto cut_status = client().stream(request);
  ASSERT_FALSE(cut_status);
  EXPECT_EQ(received, std::string(100, 'c'));
}

// The idle limit is a limit on each wait for bytes, not an average speed.
TEST_F(HttpClientTest, IdleLimitCountsFromTheLastBytes) {
  using std::chrono::milliseconds;
  // Slower than a byte a second, yet never silent for the whole limit.
  Resource trickle{200, "abcd"};
  // Each pair is a body offset and the wait before going on from there. Four bytes take about 4.5
  // seconds, but each silence lasts 1.5 seconds, under the limit of 2.
  trickle.pauses = {{1, milliseconds(1500)}, {2, milliseconds(1500)}, {3, milliseconds(1500)}};
  service_->put("/trickle", trickle);
  // A fast start, then silence past the limit.
  Resource burst{200, std::string(200'000, 'b') + "end"};
  // After 200,000 quick bytes the average speed stays high through the pause, so only a limit on
  // the single wait catches the 4 seconds of silence against a limit of 1.
  burst.pauses = {{200'000, milliseconds(4000)}};
  service_->put("/burst", burst);

  std::string received;
  platform::HttpStreamRequest request;
  request.on_piece = [&](std::string_view piece) {
    received.append(piece);
    return true;
  };
  request.idle_limit = std::chrono::seconds(2);
  request.url = "https://service.test/trickle";
  auto trickled = client().stream(request);
  ASSERT_TRUE(trickled) << static_cast<int>(trickled.error());
  EXPECT_EQ(received, "abcd");

  received.clear();
  request.idle_limit = std::chrono::seconds(1);
  request.url = "https://service.test/burst";
  auto paused = client().stream(request);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error(), platform::HttpClientError::timed_out);
  EXPECT_EQ(received.size(), 200'000u);
}

// Checks the fake itself: from offset 4 of ten bytes it answers 206 with the last six. Once told
// to ignore ranges, it answers the same request with 200 and the whole file.
TEST_F(HttpClientTest, RangeAnswersOfTheFakeService) {
  Resource file{200, "0123456789"};
  service_->put("/file", file);
  platform::HttpClientRequest request;
  request.url = "https://service.test/file";
  request.headers = {{"Range", "bytes=4-"}};
  auto partial = client().send(request);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->status, 206u);
  EXPECT_EQ(partial->body, "456789");
  file.range = test_support::RangeAnswer::ignore;
  service_->put("/file", file);
  auto whole = client().send(request);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200u);
  EXPECT_EQ(whole->body, "0123456789");
}

// libcurl is opened at the first transfer: a program whose libcurl.so.4 is no
// library (found first through LD_LIBRARY_PATH) still starts, which it would
// not if it linked libcurl, and each kind of transfer fails as unavailable,
// with the loader's reason on stderr and as the exchange's cause.
TEST(HttpClientWithoutLibcurl, EveryTransferFailsAsUnavailableAndSaysWhy) {
  const auto folder = std::filesystem::temp_directory_path() / ("http-client-no-curl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "libcurl.so.4") << "not a library";
  const char* was = std::getenv("LD_LIBRARY_PATH");
  // The value is copied because `setenv` may invalidate the pointer that `getenv` returned; later
  // `was` serves only to tell unset from set.
  const std::string previous = was ? was : "";
  ::setenv("LD_LIBRARY_PATH", folder.c_str(), 1);
  // The threadsafe style starts the test program anew for the child. The loader reads
  // `LD_LIBRARY_PATH` at program start, so a plain fork would keep the old search path.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its top and makes a folder under its own process id, which
  // it removes first because `std::exit` skips the cleanup below. Its loader still searches the
  // parent's folder, set before it started. Exit code 0 means that all three transfers failed as
  // expected.
  EXPECT_EXIT(
      {
        std::filesystem::remove_all(folder);
        auto client = platform::HttpClient::create();
        platform::HttpClientRequest request;
        request.url = "http://127.0.0.1:9/";
        const auto sent = client->send(request);
        platform::HttpStreamRequest streamed;
        streamed.url = request.url;
        const auto stream = client->stream(streamed);
        platform::HttpExchangeRequest exchanged;
        exchanged.url = request.url;
        const auto exchange = client->exchange(exchanged);
        const bool unavailable =
            !sent && sent.error() == platform::HttpClientError::unavailable && !stream &&
            stream.error() == platform::HttpClientError::unavailable && !exchange &&
            exchange.error().kind == platform::HttpClientError::unavailable && exchange.error().causes.size() == 1 &&
            exchange.error().causes[0].find("libcurl.so.4") != std::string::npos;
        std::exit(unavailable ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "outbound HTTP unavailable: .*libcurl\\.so\\.4");
  // A variable that was unset is removed again and not left empty, since the two are different
  // states for later tests.
  if (was)
    ::setenv("LD_LIBRARY_PATH", previous.c_str(), 1);
  else
    ::unsetenv("LD_LIBRARY_PATH");
  std::filesystem::remove_all(folder);
}

}  // namespace
