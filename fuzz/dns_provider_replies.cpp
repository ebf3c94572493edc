// What a DNS provider's API sends back, as the record creation and the
// clean-up read it: an id taken from a reply is always one that can stand
// in a request path, and a reply never matches a record of another value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ai-core/json/json.hpp"
#include "ai-core/tls/dns_records.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = tavrin::json::parse_value(text);
  if (!reply) return 0;
  for (std::string_view provider : {"cloudflare", "ovh"}) {
    if (auto id = tavrin::dns::created_record_id(provider, *reply); id && !tavrin::dns::is_valid_record_id(*id))
      fail("id that cannot stand in a path", text);
    tavrin::dns::Record record{{std::string(provider), "tavrin.test", "/c.json", 60}, "7",
                               "_acme-challenge.shop.tavrin.test", "value"};
    const bool matches = tavrin::dns::is_created_record(record, *reply);
    record.value = "other value";
    if (matches && tavrin::dns::is_created_record(record, *reply)) fail("matches two values", text);
  }
  return 0;
}
