// What an ACME authority sends back: problem documents, directory, order and
// authorization resources, Retry-After values and RFC 3339 window times.
// Every problem maps to one of the known codes; a delta-seconds Retry-After
// is never before the present.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "ai-core/tls/acme_rules.hpp"
#include "ai-platform/acme/acme_client.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

const std::set<std::string_view> codes{"ACME_RATE_LIMITED",      "ACME_CONFIGURATION_INVALID", "ACME_ACCOUNT_INVALID",
                                       "ACME_VALIDATION_FAILED", "ACME_DNS_FAILED",            "ACME_CA_UNAVAILABLE",
                                       "ACME_REQUEST_FAILED"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto problem = tavrin::acme::parse_problem(text))
    if (!codes.contains(tavrin::acme::problem_code(*problem))) fail("unknown code", text);
  (void)tavrin::platform::read_acme_directory(text);
  (void)tavrin::platform::read_acme_order(text);
  (void)tavrin::platform::read_acme_authorization(text);
  const std::uint64_t now = 1'700'000'000;
  if (auto at = tavrin::acme::parse_retry_after(text, now);
      at && !text.empty() && text.front() >= '0' && text.front() <= '9' && *at < now)
    fail("delta before now", text);
  (void)tavrin::acme::parse_rfc3339(text);
  return 0;
}
