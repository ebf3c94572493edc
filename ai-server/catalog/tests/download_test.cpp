/*
 * Drives downloads into a part file against a fake HTTPS service and checks what stays on disk,
 * what was asked of the service and what the operation reports. A test sets the service's answers,
 * and where needed a held part file, a cancel or a refusal rule, then runs fetch to its end. Bytes
 * kept by one attempt become the start of the next one's range, so file and request log are often
 * checked together. Answers, log, operation and file persist between fetches of one test, which
 * resets those the next step must not see.
 */
#include "ai-server/catalog/download.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "ai-server/catalog/outbound_fetch.hpp"
#include "ai-server/catalog/tests/catalog_service_support.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using server::DownloadProfile;
using server::DownloadRequest;
using test_support::RangeAnswer;
using test_support::Resource;

const std::string path = "/downloads/ai-server/engines/e.zip";

// Neighbouring bytes differ, so a resume written at the wrong offset shows up in a comparison:
// byte 120 is 'q', because 120 % 26 is 16.
std::string body_of(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

class Download : public CatalogServiceTest {
 protected:
  Download() {
    fs::create_directories(file.parent_path());
    operation = server::start_operation(state, "install", "e", 1'000'000).value();
  }

  // One attempt unless `retries` are given.
  Result<std::uint64_t> fetch(std::uint64_t expected, DownloadProfile profile = DownloadProfile::package,
                              std::uint64_t base = 0, std::vector<std::chrono::milliseconds> retries = {}) {
    DownloadRequest request{operation, fixture.base() + path, file, expected, base, profile,
                            {std::chrono::seconds(1), std::move(retries), std::chrono::seconds(900)}};
    // Empty unless a test sets it; it has to be set before fetch, which copies it into the
    // request.
    request.refusal = refusal;
    return run_sync(server::download_to_part_file(state, std::move(request)));
  }

  std::string held() const { return fs::exists(file) ? platform::testing::read_file(file) : "<none>"; }
  std::uint64_t reported() {
    // Operations live in the shared state behind this mutex, so tests take it for reads as well as
    // writes.
    std::lock_guard lock(state.shared->mutex);
    return state.shared->value.operations.at(operation).bytes;
  }
  void cancel() {
    std::lock_guard lock(state.shared->mutex);
    // Just sets the flag; the download has to notice it. Tests call this before fetch, so no
    // timing is involved.
    state.shared->value.operations.at(operation).cancelled = true;
  }
  std::vector<std::optional<std::string>> ranges_asked() {
    std::vector<std::optional<std::string>> ranges;
    // An entry without a value is a request that carried no range header, meaning a download from
    // the first byte.
    for (const auto& request : service.requests_for(path)) ranges.push_back(request.header("range"));
    return ranges;
  }

  fs::path file = data.path() / "downloads" / "e-digest.part";
  std::string operation;
  const std::string body = body_of(200);
  std::function<std::optional<ApiError>(const platform::HttpClientHead&)> refusal;
};

TEST_F(Download, ACutIsResumedWithARangeAndTheRightContentRange) {
  // The fourth value cuts the connection after 120 of the 200 bytes. With no retries the cut comes
  // back as an error, but the bytes stay on disk and in the report.
  service.put(path, Resource{200, body, {}, 120});
  EXPECT_EQ(fetch(200), std::unexpected(ApiError{"DOWNLOAD_FAILED", 503}));
  EXPECT_EQ(held(), body.substr(0, 120));
  EXPECT_EQ(reported(), 120u);

  service.put(path, Resource{200, body});
  EXPECT_EQ(fetch(200), 200u);
  EXPECT_EQ(held(), body);
  EXPECT_EQ(ranges_asked(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=120-"}));
  // The end of a range is inclusive: the 80 missing bytes are 120 to 199 of a total of 200.
  EXPECT_EQ(server::expected_content_range(120, 200), "bytes 120-199/200");

  // Complete: no request at all.
  service.clear_log();
  EXPECT_EQ(fetch(200), 200u);
  EXPECT_TRUE(service.requests_for(path).empty());
}

TEST_F(Download, ResumedAnswersWithoutTheirRangeAreRefusedOrRestarted) {
  struct Case {
    const char* what;
    Resource resource;
    DownloadProfile profile;
    Result<std::uint64_t> outcome;
    std::string left;
  };
  // Each case starts with the first 100 of 200 bytes held, so the request asks for the rest. A
  // refused answer must leave exactly these bytes.
  const std::string head = body.substr(0, 100);
  // A plain 200 carries the whole file and may replace what is held. A 206 has to name the right
  // start and the right total: 100-199/300 is refused although its start fits. The same fault has
  // status 503 for a package and 400 for an artifact.
  const std::vector<Case> cases{
      {"range ignored: rewritten from zero", Resource{200, body, {}, {}, false, {}, RangeAnswer::ignore},
       DownloadProfile::package, 200u, body},
      {"wrong start, package", Resource{200, body, {}, {}, false, {}, RangeAnswer::wrong}, DownloadProfile::package,
       std::unexpected(ApiError{"INVALID_DOWNLOAD_RANGE", 503}), head},
      {"wrong start, artifact", Resource{200, body, {}, {}, false, {}, RangeAnswer::wrong}, DownloadProfile::artifact,
       std::unexpected(ApiError{"INVALID_DOWNLOAD_RANGE", 400}), head},
      {"another total", Resource{206, body.substr(100), {{"content-range", "bytes 100-199/300"}}},
       DownloadProfile::package, std::unexpected(ApiError{"INVALID_DOWNLOAD_RANGE", 503}), head},
      {"206 without content-range", Resource{206, body.substr(100)}, DownloadProfile::package,
       std::unexpected(ApiError{"INVALID_DOWNLOAD_RANGE", 503}), head},
      // A server's failure is no answer to the range: it is tried again (not here, with no retries).
      {"server failure", Resource{500, "oops"}, DownloadProfile::package, std::unexpected(ApiError{"DOWNLOAD_FAILED", 503}),
       head},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Put back for every case, since the first one leaves the complete body behind.
    platform::testing::write_file(file, head);
    service.put(path, c.resource);
    EXPECT_EQ(fetch(200, c.profile), c.outcome);
    EXPECT_EQ(held(), c.left);
  }
}

TEST_F(Download, FreshDownloadsTakeAny2xxAndFailOtherwise) {
  // No range was asked for, so a 206 without a content-range is taken like a 200 here, unlike in
  // the resumed case.
  service.put(path, Resource{206, body});
  EXPECT_EQ(fetch(200), 200u);
  EXPECT_EQ(held(), body);

  fs::remove(file);
  service.put(path, Resource{503, "busy"});
  EXPECT_EQ(fetch(200), std::unexpected(ApiError{"DOWNLOAD_FAILED", 503}));
  // A failed first answer does not even create the part file.
  EXPECT_FALSE(fs::exists(file));

  // With no service behind the port, the failed connection gives the same error as a 503 answer.
  connect_to_port(1);
  EXPECT_EQ(fetch(200), std::unexpected(ApiError{"DOWNLOAD_FAILED", 503}));
}

TEST_F(Download, AFileLongerThanExpectedStartsOverAndABodyTooLongIsRefused) {
  // 205 bytes held where 200 are expected cannot be the start of this file, so the request goes
  // out without a range and the file is rewritten.
  platform::testing::write_file(file, body + "extra");
  service.put(path, Resource{200, body});
  EXPECT_EQ(fetch(200), 200u);
  EXPECT_EQ(held(), body);
  EXPECT_EQ(ranges_asked(), (std::vector<std::optional<std::string>>{std::nullopt}));

  // The service still sends 200 bytes while 199 are expected. The profile picks the error code,
  // and the file must not grow past the expected size in either case.
  for (const auto& [profile, code] : {std::pair{DownloadProfile::package, "DOWNLOAD_TOO_LARGE"},
                                      std::pair{DownloadProfile::artifact, "INTEGRITY_FAILED"}}) {
    fs::remove(file);
    EXPECT_EQ(fetch(199, profile), std::unexpected(ApiError{code, 400}));
    EXPECT_LE(fs::file_size(file), 199u);
  }
}

TEST_F(Download, AStallTimesOutKeepingWhatCame) {
  // Sends 50 bytes and then holds the connection open, so the end comes from the time limit and
  // not from a cut.
  service.put(path, Resource{200, body, {}, 50, true});
  EXPECT_EQ(fetch(200), std::unexpected(ApiError{"DOWNLOAD_TIMEOUT", 503}));
  EXPECT_EQ(held(), body.substr(0, 50));
  // A head and then nothing is the same stall.
  fs::remove(file);
  service.put(path, Resource{200, body, {}, 0, true});
  EXPECT_EQ(fetch(200), std::unexpected(ApiError{"DOWNLOAD_TIMEOUT", 503}));
}

// A cancel stops at the next piece; where bytes are kept, the report of them
// comes first, and nothing more is asked of the source.
TEST_F(Download, ACancelStopsAtTheNextPieceAndTheRetryResumesAfterTheLastWrittenByte) {
  service.put(path, Resource{200, body});
  cancel();
  EXPECT_EQ(fetch(200, DownloadProfile::artifact, 1000), std::unexpected(ApiError{"OPERATION_CANCELLED", 409}));
  // With nothing held the request still goes out, and the cancel is seen before the first piece is
  // written: the file exists but is empty.
  EXPECT_EQ(held(), "");
  EXPECT_EQ(service.requests_for(path).size(), 1u);
  service.clear_log();

  // With 80 bytes held there is something to report first, and the cancel is noticed there, before
  // any request.
  platform::testing::write_file(file, body.substr(0, 80));
  EXPECT_EQ(fetch(200, DownloadProfile::artifact, 1000), std::unexpected(ApiError{"OPERATION_CANCELLED", 409}));
  EXPECT_EQ(held(), body.substr(0, 80));
  EXPECT_TRUE(service.requests_for(path).empty());

  // The cancelled flag stays on the old operation, so trying again takes a new one. The 80 bytes
  // belong to the file and carry over.
  operation = server::start_operation(state, "install", "again", 1'000'000).value();
  EXPECT_EQ(fetch(200, DownloadProfile::artifact, 1000), 200u);
  EXPECT_EQ(held(), body);
  EXPECT_EQ(reported(), 1200u);  // the artifact's base plus its bytes
  EXPECT_EQ(ranges_asked(), (std::vector<std::optional<std::string>>{"bytes=80-"}));
}

// The count of attempts is the count of waits; one that brought bytes starts it again.
TEST_F(Download, CutsStallsAndServerFailuresAreTriedAgainWithARange) {
  // Zero waits let the attempts follow each other at once.
  const std::chrono::milliseconds now{0};
  struct Case {
    const char* what;
    std::vector<Resource> answers;  // in turn, the last for every later request
    std::vector<std::chrono::milliseconds> retries;
    Result<std::uint64_t> outcome;
    std::size_t requests;
    std::optional<std::string> second_range = std::nullopt;
  };
  // 200 / 3 is 66 in whole numbers, hence the second range bytes=66-.
  Resource cut_third{200, body};
  cut_third.cut_after = body.size() / 3;
  Resource stall{200, body, {}, 90, true};
  // Each answer brings 50 bytes, so the file takes four requests, from 0, 50, 100 and 150. One
  // wait is enough for that because progress starts the count again.
  Resource cut_every_50{200, body};
  cut_every_50.cut_after = 50;
  // Where a 503 or 502 brought no bytes, the second request has no range. Two waits allow three
  // attempts in a row without progress, and a 404 ends the download at the first.
  const std::vector<Case> cases{
      {"a cut after a third", {cut_third, Resource{200, body}}, {now}, 200u, 2, "bytes=66-"},
      {"a stall", {stall, Resource{200, body}}, {now}, 200u, 2, "bytes=90-"},
      {"a 503 then the file", {Resource{503, "busy"}, Resource{200, body}}, {now, now}, 200u, 2},
      {"cut every 50 bytes: each attempt brings bytes", {cut_every_50}, {now}, 200u, 4, "bytes=50-"},
      {"always failing: as many attempts as waits, and one", {Resource{502, "bad gateway"}}, {now, now},
       std::unexpected(ApiError{"DOWNLOAD_FAILED", 503}), 3},
      {"a refusal is not tried again", {Resource{404, "gone"}}, {now, now}, std::unexpected(ApiError{"DOWNLOAD_FAILED", 503}), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file);
    service.clear_log();
    // Held by shared pointers so that copies of the handler use one counter, which its const call
    // operator can still advance.
    auto answers = std::make_shared<std::vector<Resource>>(c.answers);
    auto served = std::make_shared<std::size_t>(0);
    service.respond_with([answers, served](const test_support::LoggedRequest&) {
      // The index stops at the last answer, so a list of one serves every request.
      return std::optional((*answers)[std::min((*served)++, answers->size() - 1)]);
    });
    EXPECT_EQ(fetch(200, DownloadProfile::artifact, 0, c.retries), c.outcome);
    EXPECT_EQ(service.requests_for(path).size(), c.requests);
    if (c.outcome) EXPECT_EQ(held(), body);
    if (c.requests > 1) EXPECT_EQ(ranges_asked().at(1), c.second_range);
  }
  service.respond_with({});
}

// Each new attempt says which it is, of how many, why the one before failed
// (with the status of an answer that was the failure) and when it starts;
// the first bytes that come clear it. Seen as each request arrives.
TEST_F(Download, EachNewAttemptSaysWhichItIsWhyAndWhen) {
  // A fixed clock makes the start times of the attempts exact numbers.
  state.clock = [] { return std::uint64_t{1'700'000'000}; };
  // Turns a 429 into an error of its own with the source's wait attached; for other statuses it
  // returns nothing and leaves them to the usual handling.
  refusal = [](const platform::HttpClientHead& head) -> std::optional<ApiError> {
    if (head.status != 429) return std::nullopt;
    ApiError limited{"HUB_RATE_LIMITED", 503};
    limited.retry_after = server::retry_after_of(head, 0);
    return limited;
  };
  Resource cut_at_once{200, body};
  cut_at_once.cut_after = 0;
  const std::vector<Resource> answers{Resource{503, "busy"}, cut_at_once,
                                      Resource{429, "slow down", {{"ratelimit", R"("api";r=0;t=1)"}}}, Resource{200, body}};
  auto seen = std::make_shared<std::vector<std::optional<server::OperationRetry>>>();
  service.respond_with([this, answers, seen](const test_support::LoggedRequest&) {
    // Runs while a request is being answered, so it sees the retry note as it stands before that
    // attempt has brought any bytes.
    std::lock_guard lock(state.shared->mutex);
    seen->push_back(state.shared->value.operations.at(operation).retry);
    // The note was pushed just above, so size() - 1 is the index of this request.
    return std::optional(answers[std::min(seen->size() - 1, answers.size() - 1)]);
  });
  EXPECT_EQ(fetch(200, DownloadProfile::artifact, 0, {std::chrono::milliseconds(0), std::chrono::milliseconds(1),
                                                      std::chrono::hours(1)}),
            200u);
  // Three waits make four attempts. The first has no note. The third follows a 200 that was cut
  // before its first byte, so the failure has no status. The start times are the clock plus 0, 1
  // and 1 seconds.
  const std::vector<std::optional<server::OperationRetry>> expected{
      std::nullopt,
      server::OperationRetry{2, 4, "DOWNLOAD_FAILED", 503, 1'700'000'000},
      server::OperationRetry{3, 4, "DOWNLOAD_FAILED", std::nullopt, 1'700'000'001},  // a millisecond is a second
      server::OperationRetry{4, 4, "HUB_RATE_LIMITED", 429, 1'700'000'001},          // the source's wait, not an hour
  };
  EXPECT_EQ(*seen, expected);
  std::lock_guard lock(state.shared->mutex);
  // The fourth attempt brought bytes, so its note is gone by the end.
  EXPECT_EQ(state.shared->value.operations.at(operation).retry, std::nullopt);
  service.respond_with({});
}

// A source's limit sets the wait: waited out when short, given up at once when longer than is kept.
TEST_F(Download, ARateLimitIsWaitedAsItsAnswerSays) {
  refusal = [](const platform::HttpClientHead& head) -> std::optional<ApiError> {
    if (head.status != 429) return std::nullopt;
    ApiError limited{"HUB_RATE_LIMITED", 503};
    limited.retry_after = server::retry_after_of(head, 0);
    return limited;
  };
  const auto limited_then_file = [&](std::string rate_limit) {
    // The first request is answered with the limit and later ones with the file; the flag is
    // shared because the handler may be copied.
    auto served = std::make_shared<bool>(false);
    service.respond_with([this, served, rate_limit](const test_support::LoggedRequest&) {
      if (*served) return std::optional(Resource{200, body});
      *served = true;
      return std::optional(Resource{429, "slow down", {{"ratelimit", rate_limit}}});
    });
  };
  // The source says zero seconds while the configured wait is an hour. The test finishes quickly
  // because the source's figure replaces the configured one.
  limited_then_file(R"("api";r=0;t=0)");
  EXPECT_EQ(fetch(200, DownloadProfile::artifact, 0, {std::chrono::hours(1)}), 200u);
  EXPECT_EQ(service.requests_for(path).size(), 2u);

  fs::remove(file);
  service.clear_log();
  // Now the source asks for 2000 seconds, more than the 900 in fetch's request. Even with a
  // configured wait of zero no second request is made, and the 2000 is handed to the caller.
  limited_then_file(R"("api";r=0;t=2000)");
  const auto refused = fetch(200, DownloadProfile::artifact, 0, {std::chrono::milliseconds(0)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "HUB_RATE_LIMITED");
  EXPECT_EQ(refused.error().retry_after, 2000u);
  EXPECT_EQ(service.requests_for(path).size(), 1u);
  service.respond_with({});
}

TEST_F(Download, ACancelEndsTheWaitBeforeTheNextAttempt) {
  service.put(path, Resource{503, "busy"});
  cancel();
  // The first request still goes out, as nothing is held. The hour's wait must then end on the
  // flag; a check made after the wait would hold the test up for that hour.
  EXPECT_EQ(fetch(200, DownloadProfile::artifact, 0, {std::chrono::hours(1)}), std::unexpected(ApiError{"OPERATION_CANCELLED", 409}));
  EXPECT_EQ(service.requests_for(path).size(), 1u);
}

TEST_F(Download, LinksAndArtifactFoldersAreRefusedUntouched) {
  // A link in the part file's place must not be followed: writing through it would overwrite the
  // file it points to, which has to keep its "x".
  platform::testing::write_file(data.path() / "elsewhere", "x");
  fs::create_symlink(data.path() / "elsewhere", file);
  service.put(path, Resource{200, body});
  EXPECT_EQ(fetch(200), std::unexpected(ApiError{"INVALID_PATH", 400}));
  EXPECT_EQ(platform::testing::read_file(data.path() / "elsewhere"), "x");
  fs::remove(file);
  // A folder under the part file's name is refused with the same code, and both refusals come
  // before any request.
  fs::create_directory(file);
  EXPECT_EQ(fetch(200, DownloadProfile::artifact), std::unexpected(ApiError{"INVALID_PATH", 400}));
  EXPECT_TRUE(service.requests_for(path).empty());
}

}  // namespace
}  // namespace tavrin::testing
