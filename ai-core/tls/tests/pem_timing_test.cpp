// The PEM scanner and the timing rules of HTTPS.
#include <gtest/gtest.h>

#include "ai-core/tls/pem_blocks.hpp"
#include "ai-core/tls/tls_timing.hpp"

namespace tavrin {
namespace {

TEST(PemBlocks, ReadsBlocksInOrderAndIgnoresTextBetween) {
  const std::string text =
      "subject: x\n-----BEGIN CERTIFICATE-----\r\nYWJj\r\n-----END CERTIFICATE-----\r\n"
      "junk\n-----BEGIN PRIVATE KEY-----\nZGVm\nZw==\n-----END PRIVATE KEY-----\n"
      "-----BEGIN CERTIFICATE-----\neHl6\n-----END CERTIFICATE-----";
  auto blocks = read_pem_blocks(text);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 3u);
  EXPECT_EQ((*blocks)[0].der, "abc");
  EXPECT_EQ((*blocks)[1].label, "PRIVATE KEY");
  EXPECT_EQ((*blocks)[1].der, "defg");
  auto certificates = read_pem_certificates(text);
  ASSERT_TRUE(certificates);
  EXPECT_EQ(*certificates, (std::vector<std::string>{"abc", "xyz"}));
  EXPECT_EQ(read_pem_certificates("no blocks")->size(), 0u);
}

TEST(PemBlocks, MalformedSectionsSpoilTheText) {
  for (const char* text : {
           "-----BEGIN CERTIFICATE-----\nYWJj\n",                                     // never closed
           "-----BEGIN CERTIFICATE-----\nYWJj\n-----END PRIVATE KEY-----\n",          // other label
           "-----BEGIN CERTIFICATE-----\nYW*j\n-----END CERTIFICATE-----\n",          // bad character
           "-----BEGIN CERTIFICATE-----\nYWJ\n-----END CERTIFICATE-----\n",           // not a multiple of 4
           "-----BEGIN CERTIFICATE-----\nYQ==YQ==\n-----END CERTIFICATE-----\n",      // data after padding
           "-----BEGIN A-----\n-----BEGIN B-----\nYQ==\n-----END B-----\n-----END A-----\n",
       })
    EXPECT_FALSE(read_pem_blocks(text)) << text;
}

TEST(TlsTiming, RetryDelayDoublesToSixHours) {
  const std::pair<std::uint32_t, std::uint64_t> table[] = {{1, 60},     {2, 120},    {3, 240},   {9, 15360},
                                                           {10, 21600}, {11, 21600}, {4294967295u, 21600}};
  for (auto [failures, delay] : table) EXPECT_EQ(tls_retry_delay_seconds(failures), delay) << failures;
}

TEST(TlsTiming, RenewalAtTwoThirdsOrNow) {
  const std::uint64_t t = 1'700'000'000;
  EXPECT_EQ(tls_renew_at(t, t + 7'776'000, t), t + 5'184'000);
  EXPECT_EQ(tls_renew_at(t, t + 7'776'000, t + 6'000'000), t + 6'000'000);
  EXPECT_EQ(tls_renew_at(t, t - 10, 0), t);  // an end before the start: lifetime 0
  EXPECT_EQ(tls_renew_at(~std::uint64_t{0} - 1, ~std::uint64_t{0}, 0), ~std::uint64_t{0} - 1);
}

TEST(TlsTiming, HstsValueFollowsTheSwitch) {
  TlsConfig config;
  config.hsts_max_age_seconds = 86400;
  config.hsts_enabled = true;
  EXPECT_EQ(hsts_value(config), "max-age=86400");
  config.hsts_enabled = false;
  EXPECT_EQ(hsts_value(config), "max-age=0");
}

}  // namespace
}  // namespace tavrin
