// The ACME problem codes, the poll schedule, Retry-After and RFC 3339 times,
// the renewal window and the challenge values.
#include <gtest/gtest.h>

#include "ai-core/tls/acme_rules.hpp"

namespace tavrin::acme {
namespace {

using std::chrono::milliseconds;

std::optional<std::string> t(const char* suffix) { return std::string("urn:ietf:params:acme:error:") + suffix; }

TEST(AcmeProblemCodes, TypeTableThenStatus) {
  struct Case {
    std::optional<std::string> type;
    std::optional<std::uint16_t> status;
    std::string_view code;
  };
  const Case cases[] = {
      {t("rateLimited"), 400, "ACME_RATE_LIMITED"},
      {t("somethingNew"), 429, "ACME_RATE_LIMITED"},
      {t("badNonce"), 400, "ACME_REQUEST_FAILED"},
      {t("serverInternal"), 400, "ACME_CA_UNAVAILABLE"},
      {t("somethingNew"), 500, "ACME_CA_UNAVAILABLE"},
      {t("somethingNew"), 503, "ACME_CA_UNAVAILABLE"},
      {t("somethingNew"), 599, "ACME_CA_UNAVAILABLE"},
      {std::nullopt, std::nullopt, "ACME_REQUEST_FAILED"},
      {t("badCSR"), 500, "ACME_CONFIGURATION_INVALID"},
      {t("caa"), std::nullopt, "ACME_CONFIGURATION_INVALID"},
      {t("unsupportedIdentifier"), 400, "ACME_CONFIGURATION_INVALID"},
      {t("userActionRequired"), 403, "ACME_ACCOUNT_INVALID"},
      {t("externalAccountRequired"), 403, "ACME_ACCOUNT_INVALID"},
      {t("incorrectResponse"), 403, "ACME_VALIDATION_FAILED"},
      {t("tls"), 400, "ACME_VALIDATION_FAILED"},
      {t("dns"), 400, "ACME_DNS_FAILED"},
      // Not recognised: letter case, a trailing space, the bare suffix.
      {t("RateLimited"), 400, "ACME_REQUEST_FAILED"},
      {std::string("urn:ietf:params:acme:error:dns "), 400, "ACME_REQUEST_FAILED"},
      {std::string("dns"), 503, "ACME_CA_UNAVAILABLE"},
      {std::string("dns"), std::nullopt, "ACME_REQUEST_FAILED"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(problem_type_code(c.type, c.status), c.code) << c.type.value_or("<none>") << " " << c.status.value_or(0);
}

TEST(AcmeProblemCodes, SubproblemsDecideOnlyWhenTheDocumentDoesNot) {
  Problem compound{t("compound"), 400, {t("badNonce"), t("caa"), t("dns")}};
  EXPECT_EQ(problem_code(compound), "ACME_CONFIGURATION_INVALID");
  Problem unavailable{t("compound"), 503, {t("dns")}};
  EXPECT_EQ(problem_code(unavailable), "ACME_CA_UNAVAILABLE");
  // A subproblem's own status is never read: a rate-limit status there does not count.
  auto parsed = parse_problem(R"({"type":"x","status":400,"subproblems":[{"type":"y","status":429}]})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(problem_code(*parsed), "ACME_REQUEST_FAILED");
  EXPECT_EQ(problem_code(Problem{}), "ACME_REQUEST_FAILED");
}

TEST(AcmeProblemCodes, ParsesLenientlyAndRefusesNonObjects) {
  auto parsed = parse_problem(R"({"type":7,"status":"429","detail":"x","subproblems":[1,{"type":"urn:ietf:params:acme:error:dns"}]})");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->type);
  EXPECT_FALSE(parsed->status);
  EXPECT_EQ(problem_code(*parsed), "ACME_DNS_FAILED");
  EXPECT_EQ(parse_problem(R"({"status":70000})")->status, std::nullopt);
  EXPECT_FALSE(parse_problem("[1]"));
  EXPECT_FALSE(parse_problem("not json"));
}

// Fetch times of a poll whose order never changes, and when it gives up.
TEST(AcmePollSchedule, DoublesFromAQuarterSecondAndGivesUpBeforeTheSixthFetch) {
  PollSchedule poll(milliseconds(0));
  std::vector<long> fetches;
  milliseconds now(0);
  for (;;) {
    auto step = poll.next(now, std::nullopt);
    now = step.wait_until;
    if (!step.fetch) break;
    fetches.push_back(now.count());
    now += milliseconds(0);
  }
  EXPECT_EQ(fetches, (std::vector<long>{250, 750, 1750, 3750, 7750}));
  EXPECT_EQ(now.count(), 15750);
}

TEST(AcmePollSchedule, RetryAfterIsHonouredWithinTheBudgetAndEndsItBeyond) {
  PollSchedule first(milliseconds(0));
  // The first round ignores a Retry-After.
  EXPECT_EQ(first.next(milliseconds(0), milliseconds(5000)).wait_until.count(), 250);
  auto kept = first.next(milliseconds(300), milliseconds(5000));
  EXPECT_TRUE(kept.fetch);
  EXPECT_EQ(kept.wait_until.count(), 5000);
  // The delay did not double meanwhile: the next plain round waits 500 ms.
  EXPECT_EQ(first.next(milliseconds(5100), std::nullopt).wait_until.count(), 5600);
  // A moment past the deadline ends the poll at once; one already past is ignored.
  auto beyond = first.next(milliseconds(5700), milliseconds(60'000));
  EXPECT_FALSE(beyond.fetch);
  EXPECT_EQ(beyond.wait_until.count(), 5700);
  PollSchedule second(milliseconds(0));
  second.next(milliseconds(0), std::nullopt);
  EXPECT_EQ(second.next(milliseconds(300), milliseconds(100)).wait_until.count(), 800);
}

TEST(AcmeRetryAfter, DeltaSecondsAndHttpDates) {
  const std::uint64_t now = 1'000'000;
  EXPECT_EQ(parse_retry_after("0", now), now);
  EXPECT_EQ(parse_retry_after("120", now), now + 120);
  EXPECT_EQ(parse_retry_after("99999999999999999999999", now), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_retry_after("Sun, 06 Nov 1994 08:49:37 GMT", now), 784111777u);
  EXPECT_EQ(parse_retry_after("Thu, 01 Jan 1970 00:00:00 GMT", now), 0u);
  for (const char* bad : {"", "-1", "1.5", " 5", "5 ", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Xyz, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT"})
    EXPECT_FALSE(parse_retry_after(bad, now)) << bad;
}

TEST(AcmeRfc3339, OffsetsFractionsAndTheEpoch) {
  EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z"), 0u);
  EXPECT_EQ(parse_rfc3339("2025-03-01T12:00:00.999Z"), 1740830400u);
  EXPECT_EQ(parse_rfc3339("2025-03-01T14:30:00+02:30"), 1740830400u);
  EXPECT_EQ(parse_rfc3339("2025-03-01t09:00:00-03:00"), 1740830400u);
  EXPECT_EQ(parse_rfc3339("2024-02-29T00:00:00Z"), 1709164800u);
  EXPECT_EQ(parse_rfc3339("1969-12-31T23:59:59Z"), 0u);
  for (const char* bad : {"2025-03-01T12:00:00", "2025-03-01 12:00:00Z", "2025-02-29T00:00:00Z", "2025-03-01T24:00:00Z",
                          "2025-03-01T12:00:00.Z", "2025-03-01T12:00:00+0200", "25-03-01T12:00:00Z", ""})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(AcmeRenewalWindow, KeepsDrawsOrTakesNow) {
  const std::uint64_t now = 1'000'000;
  auto never = [](std::uint64_t, std::uint64_t) -> std::uint64_t { ADD_FAILURE() << "drew"; return 0; };
  EXPECT_EQ(renewal_time(now - 86400, now + 86400, std::nullopt, now, never), now);
  EXPECT_EQ(renewal_time(now - 200, now - 100, std::nullopt, now, never), now);
  EXPECT_EQ(renewal_time(now + 100, now + 300, now + 150, now, never), now + 150);
  auto drawn = [](std::uint64_t start, std::uint64_t) { return start + 7; };
  EXPECT_EQ(renewal_time(now + 100, now + 300, now + 300, now, drawn), now + 107);
  EXPECT_EQ(renewal_time(now + 100, now + 300, now + 99, now, drawn), now + 107);
  EXPECT_EQ(renewal_time(now, now, std::nullopt, now, drawn).error().code, "ACME_INVALID_RENEWAL_WINDOW");
  EXPECT_EQ(renewal_time(0, 0, std::nullopt, now, drawn).error().status, 503);
}

TEST(AcmeRenewalWindow, CheckDelayIsClamped) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 60},       {59, 60},        {60, 60},      {61, 61},
                                                           {3600, 3600}, {86400, 86400}, {100000, 86400}};
  for (auto [given, expected] : cases) EXPECT_EQ(renewal_check_delay(given), expected) << given;
}

TEST(AcmeChallengeValues, KeyAuthorizationAndDnsValue) {
  // RFC 8555's shape: token "." thumbprint; the DNS value is 43 characters.
  const std::string authorization = key_authorization("evaGxfADs6pSRb2LAv9IZ", "nP1qzpXGymHBrUEepNY9HCsQk7K8KhOypzEt62jcerQ");
  EXPECT_EQ(authorization, "evaGxfADs6pSRb2LAv9IZ.nP1qzpXGymHBrUEepNY9HCsQk7K8KhOypzEt62jcerQ");
  // sha256("abc"), base64url without padding.
  EXPECT_EQ(dns01_value("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  EXPECT_EQ(dns01_record_name("shop.example.com"), "_acme-challenge.shop.example.com");
}

}  // namespace
}  // namespace tavrin::acme
