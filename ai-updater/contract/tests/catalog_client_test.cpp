/*
 * Runs the catalog client against a local HTTPS service that poses as the release host, and checks
 * the documents, offers and error codes it gives back. The test class wires service, release
 * fixture, settings and client together; a test places resources on the service, fetches, and
 * compares the result. Tests build up from single documents and redirects to signed releases of a
 * given version and then to the offer of a channel. Many steps replace what an earlier step placed
 * at the same path, so the order inside a test matters.
 */
#include "ai-updater/contract/catalog_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"
#include "test-support/release_fixtures.hpp"
#include "test-support/test_ca.hpp"

using namespace tavrin;
using namespace tavrin::updater;
using test_support::ReleaseFixture;
using test_support::Resource;

namespace {

constexpr const char* host = "releases.test";

// The service is built with this authority and the client trusts its certificate file; the TLS
// connection depends on both using the same one.
const test_support::TestCa& release_ca() {
  return test_support::process_test_ca(host);
}

class CatalogClientTest : public ::testing::Test {
 protected:
  CatalogClientTest() {
    platform::HttpClientOptions options;
    options.ca_file = release_ca().ca_file.string();
    // Connections for the host at port 443 are led to the service's real port on the loopback
    // address. URLs therefore carry no port, and the client's origin checks see an ordinary HTTPS
    // address.
    options.connect_to = {std::string(host) + ":443:127.0.0.1:" + std::to_string(service.port())};
    client.emplace(*platform::HttpClient::create(options));
  }

  std::string url(std::string_view path) const { return "https://" + std::string(host) + std::string(path); }

  CodeResult<json::Value> fetch(std::string_view path) { return fetch_json_document(*client, settings, url(path)); }

  static Resource redirect(std::string location, unsigned status = 302) {
    return Resource{status, "", {{"location", std::move(location)}}};
  }

  // The declaration order matters: the fixture takes the service, and the settings come from the
  // fixture. The client is created last, in the constructor's body, because it needs the port of
  // the running service.
  test_support::FakeHttpsService service{release_ca()};
  ReleaseFixture fixture{service, host};
  CatalogSettings settings = fixture.settings();
  std::optional<platform::HttpClient> client;
};

constexpr std::string_view doc = "/downloads/ai-server/stable/doc.json";

TEST_F(CatalogClientTest, RedirectsFollowedOnlyUnderThePolicy) {
  service.put(std::string(doc), Resource{200, R"({"ok":true})"});
  struct Case {
    std::string name;
    std::string location;
    std::string expected;  // empty: the document arrives
  };
  // Two codes are kept apart: UPDATE_URL_REFUSED for a readable address that the policy forbids,
  // UPDATE_REDIRECT_INVALID for a location that can't be used as an address. In the dot segment
  // case the path begins with an allowed prefix but resolves to /downloads/secret.json, so the
  // check has to hold for the resolved path.
  const std::vector<Case> cases{
      {"same origin, other prefix", "https://releases.test/distribution/ai-server/r", ""},
      {"a path alone", "/downloads/ai-server/stable/doc.json", ""},
      {"relative to the folder", "doc.json", ""},
      {"another host", "https://elsewhere.test/downloads/ai-server/stable/doc.json", "UPDATE_URL_REFUSED"},
      {"plain http", "http://releases.test/downloads/ai-server/stable/doc.json", "UPDATE_URL_REFUSED"},
      {"another port", "https://releases.test:8443/downloads/ai-server/stable/doc.json", "UPDATE_URL_REFUSED"},
      {"outside the prefixes", "/downloads/other/doc.json", "UPDATE_URL_REFUSED"},
      {"dot segments out of the prefix", "/downloads/ai-server/../secret.json", "UPDATE_URL_REFUSED"},
      {"credentials", "https://user:pw@releases.test/downloads/ai-server/stable/doc.json", "UPDATE_URL_REFUSED"},
      {"control byte", "/downloads/ai-server/stable/doc.json\x01", "UPDATE_REDIRECT_INVALID"},
      {"not an address", "https://[broken/x", "UPDATE_REDIRECT_INVALID"},
  };
  // The first case leads here, under the second allowed prefix, so this path needs a document of
  // its own.
  service.put("/distribution/ai-server/r", Resource{200, R"({"ok":true})"});
  for (const auto& c : cases) {
    service.put("/downloads/ai-server/stable/start", redirect(c.location));
    auto fetched = fetch("/downloads/ai-server/stable/start");
    if (c.expected.empty()) {
      ASSERT_TRUE(fetched) << c.name << ": " << fetched.error();
      EXPECT_EQ(json::write_compact(*fetched), R"({"ok":true})") << c.name;
    } else {
      EXPECT_EQ(fetched, code(c.expected)) << c.name;
    }
  }
  // A status from the redirect range without a location is an error too, not an empty document.
  service.put("/downloads/ai-server/stable/start", Resource{304, ""});
  EXPECT_EQ(fetch("/downloads/ai-server/stable/start"), code("UPDATE_REDIRECT_INVALID"));
}

TEST_F(CatalogClientTest, FourRedirectsPassAndTheFifthIsRefusedWithoutASixthRequest) {
  for (int i = 0; i < 5; ++i)
    service.put("/downloads/ai-server/hop" + std::to_string(i), redirect("/downloads/ai-server/hop" + std::to_string(i + 1)));
  // Replaces the last redirect of the loop with a document. The way from hop0 to hop4 is then four
  // redirects, which makes five requests.
  service.put("/downloads/ai-server/hop4", Resource{200, "[1]"});
  EXPECT_TRUE(fetch("/downloads/ai-server/hop0"));
  EXPECT_EQ(service.requests().size(), 5u);

  // Without clearing, the five requests of the first run would be counted again below.
  service.clear_log();
  // Now hop4 is a fifth redirect. The count stays at five because hop5 must not be asked for,
  // although a valid document waits there.
  service.put("/downloads/ai-server/hop4", redirect("/downloads/ai-server/hop5"));
  service.put("/downloads/ai-server/hop5", Resource{200, "[1]"});
  EXPECT_EQ(fetch("/downloads/ai-server/hop0"), code("UPDATE_REDIRECT_INVALID"));
  EXPECT_EQ(service.requests().size(), 5u);
  EXPECT_TRUE(service.requests_for("/downloads/ai-server/hop5").empty());
}

TEST_F(CatalogClientTest, StatusesBodiesAndTransport) {
  struct Case {
    std::string name;
    Resource resource;
    std::string expected;
  };
  // Two brackets and the spaces between them fill the limit exactly. The next case up adds a
  // single space, which would still be valid JSON, so it is the byte count that refuses it.
  const std::string at_limit = "[" + std::string(catalog_document_limit - 2, ' ') + "]";
  // Only 404 means that the release is unavailable; other error statuses count as the service
  // being unavailable. A body that breaks off is a failed download and not an invalid manifest.
  const std::vector<Case> cases{
      {"404", Resource{404, "{}"}, "UPDATE_RELEASE_UNAVAILABLE"},
      {"403", Resource{403, "{}"}, "UPDATE_KELDO_UNAVAILABLE"},
      {"500", Resource{500, ""}, "UPDATE_KELDO_UNAVAILABLE"},
      {"65,536 bytes", Resource{200, at_limit}, ""},
      {"65,537 bytes", Resource{200, at_limit + " "}, "UPDATE_MANIFEST_TOO_LARGE"},
      {"text after the value", Resource{200, "{} x"}, "UPDATE_MANIFEST_INVALID"},
      {"not JSON", Resource{200, "<html>"}, "UPDATE_MANIFEST_INVALID"},
      {"cut short", Resource{200, R"({"version":"1.0.5"})", {}, 5}, "UPDATE_DOWNLOAD_FAILED"},
  };
  for (const auto& c : cases) {
    service.put(std::string(doc), c.resource);
    auto fetched = fetch(doc);
    if (c.expected.empty())
      EXPECT_TRUE(fetched) << c.name << ": " << (fetched ? "" : fetched.error());
    else
      EXPECT_EQ(fetched, code(c.expected)) << c.name;
  }
  EXPECT_EQ(fetch_json_document(*client, settings, "not a url"), code("UPDATE_URL_REFUSED"));
  // Default settings refuse even the address that the fixture's settings accept.
  EXPECT_EQ(fetch_json_document(*client, CatalogSettings{}, url(doc)), code("UPDATE_URL_REFUSED"));

  platform::HttpClientOptions closed;
  closed.ca_file = release_ca().ca_file.string();
  // Leads the connection to loopback port 1, where the test counts on nothing listening. A failed
  // connection gets the same code as a body cut short.
  closed.connect_to = {std::string(host) + ":443:127.0.0.1:1"};
  EXPECT_EQ(fetch_json_document(*platform::HttpClient::create(closed), settings, url(doc)),
            code("UPDATE_DOWNLOAD_FAILED"));
}

TEST_F(CatalogClientTest, SignedReleaseOfAVersion) {
  const auto release = test_support::sample_release("1.2.3");
  fixture.put_release(release);
  auto fetched = fetch_signed_release(*client, settings, "1.2.3", "linux-x86_64-deb");
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->release, release);

  // The document at 1.2.3 carries the release of 1.2.4.
  service.put(ReleaseFixture::release_path("1.2.3"),
              Resource{200, fixture.signed_release_json(test_support::sample_release("1.2.4"))});
  // The complaint is about the release, not the signature: a signed manifest must also carry the
  // version that was asked for.
  EXPECT_EQ(fetch_signed_release(*client, settings, "1.2.3", "linux-x86_64-deb"), code("UPDATE_RELEASE_INVALID"));

  // With the flag set, the fixture serves the release with a manifest signature that does not
  // verify.
  fixture.put_release(release, true);
  EXPECT_EQ(fetch_signed_release(*client, settings, "1.2.3", "linux-x86_64-deb"),
            code("UPDATE_MANIFEST_SIGNATURE_INVALID"));
  test_support::MinisignKeys foreign;
  // The good document has to be back in place first; otherwise the bad signature from the step
  // before would cause the same code and the foreign key would prove nothing.
  fixture.put_release(release);
  EXPECT_EQ(fetch_signed_release(*client, CatalogSettings{settings.origin, foreign.trusted_key_text()}, "1.2.3",
                                 "linux-x86_64-deb"),
            code("UPDATE_MANIFEST_SIGNATURE_INVALID"));
  EXPECT_EQ(fetch_signed_release(*client, CatalogSettings{settings.origin, ""}, "1.2.3", "linux-x86_64-deb"),
            code("UPDATE_KEY_INVALID"));
  service.put(ReleaseFixture::release_path("1.2.3"), Resource{200, R"({"manifest":"x"})"});
  EXPECT_EQ(fetch_signed_release(*client, settings, "1.2.3", "linux-x86_64-deb"), code("UPDATE_MANIFEST_INVALID"));
  // Nothing is served for 1.2, yet the code is not UPDATE_RELEASE_UNAVAILABLE: the form of the
  // version is judged ahead of any answer.
  EXPECT_EQ(fetch_signed_release(*client, settings, "1.2", "linux-x86_64-deb"), code("UPDATE_VERSION_INVALID"));
  // Only this build's target is fetched; the other platform's is no exception.
  for (const char* target : {"mac", "windows-x86_64"})
    EXPECT_EQ(fetch_signed_release(*client, settings, "1.2.3", target), code("UPDATE_TARGET_INVALID")) << target;
  service.remove(ReleaseFixture::release_path("1.2.3"));
  EXPECT_EQ(fetch_signed_release(*client, settings, "1.2.3", "linux-x86_64-deb"), code("UPDATE_RELEASE_UNAVAILABLE"));
}

TEST_F(CatalogClientTest, OfferOfAChannel) {
  // Channel and target stay fixed, so the outcomes below depend on the installed version and on
  // what the service holds.
  const auto offer = [&](std::string installed) {
    return fetch_release_offer(*client, settings, "stable", "linux-x86_64-deb", installed);
  };
  // The result has two layers: an error code, or success with an optional offer. A missing latest
  // document is a success without an offer, unlike a missing signed release, which is an error.
  auto none = offer("1.0.4");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none) << "404 offers nothing";

  const auto release = test_support::sample_release("1.0.5");
  fixture.publish(release);
  auto newer = offer("1.0.4");
  ASSERT_TRUE(newer && *newer) << (newer ? "none" : newer.error());
  EXPECT_EQ((*newer)->verified.release, release);
  // An installed version that is equal or newer is also a success without an offer.
  EXPECT_FALSE(*offer("1.0.5")) << "the installed version itself";
  EXPECT_FALSE(*offer("2.0.0"));

  // Keeps the valid latest document as the base that the following steps copy and alter.
  auto document = fixture.put_latest(release);
  // A feed that also lists the other platform's package still offers ours.
  auto both = document;
  both.at("downloads").as_object()["windows-x86_64"] = json::Object{{"signature", "x"}, {"size", 1}};
  fixture.put_latest_document("stable", both);
  auto beside = offer("1.0.4");
  ASSERT_TRUE(beside && *beside) << (beside ? "none" : beside.error());
  EXPECT_EQ((*beside)->verified.release, release);
  struct Case {
    std::string name;
    std::function<void(json::Object&)> change;
  };
  // The size and signature in the latest document must agree with the signed release. The size has
  // to be a JSON integer: 73400320.0 is the same number but is refused, as is 73400321, one byte
  // more.
  const std::vector<Case> mismatches{
      {"size 1024.0 style float", [](json::Object& entry) { entry["size"] = 73400320.0; }},
      {"other size", [](json::Object& entry) { entry["size"] = 73400321; }},
      {"size as text", [](json::Object& entry) { entry["size"] = "73400320"; }},
      {"other signature", [](json::Object& entry) { entry["signature"] = "x"; }},
      {"no signature", [](json::Object& entry) { entry.erase("signature"); }},
  };
  for (const auto& c : mismatches) {
    // A fresh copy for each case keeps one change from hiding the effect of the next.
    auto changed = document;
    c.change(changed.at("downloads").as_object().at("linux-x86_64-deb").as_object());
    fixture.put_latest_document("stable", changed);
    EXPECT_EQ(offer("1.0.4"), code("UPDATE_CATALOG_MISMATCH")) << c.name;
  }
  // A version of the wrong JSON type makes the document invalid, while the text "1.0" below has
  // the right type and fails as a version.
  fixture.put_latest_document("stable", json::Object{{"version", 105}});
  EXPECT_EQ(offer("1.0.4"), code("UPDATE_MANIFEST_INVALID"));
  fixture.put_latest_document("stable", json::Object{{"version", "1.0"}});
  EXPECT_EQ(offer("1.0.4"), code("UPDATE_VERSION_INVALID"));
  EXPECT_EQ(fetch_release_offer(*client, settings, "beta", "linux-x86_64-deb", "1.0.4"),
            code("UPDATE_CHANNEL_INVALID"));
}

// Fixes the three address forms without any network. The target goes into the query of the latest
// document's address but into the path of the other two, and the package address takes its parts
// from the release instead of from separate arguments.
TEST(CatalogUrls, BuiltFromTheOrigin) {
  const CatalogSettings settings{"https://r.test", ""};
  EXPECT_EQ(latest_release_url(settings, "stable", "linux-x86_64-deb"),
            "https://r.test/downloads/ai-server/stable/latest.json?target=linux-x86_64-deb");
  EXPECT_EQ(signed_release_url(settings, "1.0.5", "linux-x86_64-deb"),
            "https://r.test/distribution/ai-server/releases/1.0.5/linux-x86_64-deb.json");
  EXPECT_EQ(package_download_url(settings, test_support::sample_release("1.0.5")),
            "https://r.test/downloads/ai-server/stable/1.0.5/linux-x86_64-deb");
}

}  // namespace
