#pragma once
// Cloudflare- and OVH-shaped DNS APIs, as responders of a FakeHttpsService:
// records are kept by the id the fake gives them, and TXT records are handed
// on to pebble's DNS helper when one is named, so that pebble validates
// DNS-01 challenges against what the provider was sent.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "ai-core/json/json.hpp"
#include "test-support/fake_https_service.hpp"
#include "test-support/pebble_fixture.hpp"

namespace tavrin::test_support {

struct DnsProviderRecords {
  std::mutex mutex;
  std::map<std::string, json::Value> records;  // the record bodies as sent, by id
  int next_id = 7;
  const PebbleFixture* dns = nullptr;
};

using Responder = std::function<std::optional<Resource>(const LoggedRequest&)>;

// Under "/client/v4/zones/<zone_id>/dns_records": POST creates ("cf" and a
// number as id), GET and DELETE of "/<id>" answer the record or 404.
Responder cloudflare_api(DnsProviderRecords& provider, const std::string& zone_id);

// Under "/1.0": "/auth/time" answers `time_reply`; in "/domain/zone/<zone>/"
// POST "record" creates (a number as id), GET and DELETE of "record/<id>"
// answer the record or 404, POST "refresh" answers null.
Responder ovh_api(DnsProviderRecords& provider, const std::string& zone, const std::string& time_reply);

}  // namespace tavrin::test_support
