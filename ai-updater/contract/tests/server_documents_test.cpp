/*
 * Checks what the updater derives from the server's JSON documents: bounded reading of settings,
 * the health probe's address, the match of a health answer, the firewall target and the
 * previous-version text. The file readers get their input through a `TempFile`, while the
 * derivations get values that `value` builds from JSON literals. The two derivations take the same
 * settings and TLS documents but differ in defaults: without a saved port there is no probe
 * address, yet the firewall target assumes 32180.
 */
#include <gtest/gtest.h>

#include "ai-updater/contract/server_documents.hpp"
#include "ai-updater/contract/tests/contract_test_support.hpp"

using namespace tavrin;
using namespace tavrin::updater;
using contract_support::TempFile;

namespace {

// Uses `EXPECT_TRUE` because the fatal `ASSERT` macros need a function that returns void. A bad
// literal therefore fails the test but still yields a default value, so the remaining cases run.
json::Value value(std::string_view text) {
  auto parsed = parse_generic_value(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::Value();
}

const json::Value kEmpty = json::Object{};

}  // namespace

TEST(ServerDocuments, GenericFilesKeepTheLaterOfARepeatedKeyAndRefuseDeepNesting) {
  const auto read = [](std::string_view text, std::size_t limit) {
    const TempFile file(text);
    return read_bounded_value(file.open(), limit);
  };
  const auto settings = read(R"({"port":1,"access":"local","port":2})", network_settings_limit);
  ASSERT_TRUE(settings);
  // The repeated `port` takes the later value, 2, but keeps the place of its first appearance,
  // ahead of `access`.
  EXPECT_EQ(json::write_compact(*settings), R"({"port":2,"access":"local"})");
  EXPECT_FALSE(read(contract_support::nested_arrays(128), network_settings_limit));
  EXPECT_TRUE(read(contract_support::nested_arrays(127), network_settings_limit));
  // Ten bytes of this text are `{"port":32`, which must be refused as incomplete and not taken for
  // port 32.
  EXPECT_FALSE(read(R"({"port":32180})", 10));  // cut off by the limit
}

TEST(ServerDocuments, HealthProbeTarget) {
  struct Case {
    std::string name;
    std::string settings;
    std::string tls;
    // No `url` means that no target may be derived at all; a `url` without a `domain` means plain
    // HTTP to the loopback address.
    std::optional<std::string> url;
    std::optional<std::string> domain;
  };
  // 249 letters and the four characters of `.com` make 253, the longest domain accepted here; the
  // last row puts one more `a` in front to reach 254.
  const std::string name253 = std::string(249, 'a') + ".com";
  // A port must be a whole number in range and is not converted from text. Only a boolean `true`
  // turns HTTPS on, so `"enabled":"true"` still gives the loopback address. With HTTPS on, an
  // `https_port` that is missing or 0 falls back to the HTTP port, 80 in these rows. A missing or
  // refused domain gives no target instead of falling back to loopback.
  const std::vector<Case> cases{
      {"plain", R"({"port":32180})", "null", "http://127.0.0.1:32180/health", std::nullopt},
      {"no settings port", "{}", "null", std::nullopt, std::nullopt},
      {"port 0", R"({"port":0})", "null", std::nullopt, std::nullopt},
      {"port 65536", R"({"port":65536})", "null", std::nullopt, std::nullopt},
      {"port text", R"({"port":"32180"})", "null", std::nullopt, std::nullopt},
      {"port fraction", R"({"port":32180.5})", "null", std::nullopt, std::nullopt},
      {"port negative", R"({"port":-1})", "null", std::nullopt, std::nullopt},
      {"enabled as text", R"({"port":80})", R"({"enabled":"true","domain":"x.test"})", "http://127.0.0.1:80/health",
       std::nullopt},
      {"https on its port", R"({"port":80})", R"({"enabled":true,"domain":"ai.example.test","config":{"https_port":8443}})",
       "https://ai.example.test:8443/health", "ai.example.test"},
      {"https port unusable", R"({"port":80})", R"({"enabled":true,"domain":"a.test","config":{"https_port":0}})",
       "https://a.test:80/health", "a.test"},
      {"https port equal to http", R"({"port":80})", R"({"enabled":true,"domain":"a.test","config":{"https_port":80}})",
       "https://a.test:80/health", "a.test"},
      {"underscore in domain", R"({"port":80})", R"({"enabled":true,"domain":"a_b.test"})", std::nullopt, std::nullopt},
      {"no domain", R"({"port":80})", R"({"enabled":true})", std::nullopt, std::nullopt},
      {"empty domain", R"({"port":80})", R"({"enabled":true,"domain":""})", std::nullopt, std::nullopt},
      {"253 characters", R"({"port":80})", R"({"enabled":true,"domain":")" + name253 + R"("})",
       "https://" + name253 + ":80/health", name253},
      {"254 characters", R"({"port":80})", R"({"enabled":true,"domain":"a)" + name253 + R"("})", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto probe = health_probe_target(value(c.settings), value(c.tls));
    EXPECT_EQ(probe.has_value(), c.url.has_value()) << c.name;
    if (!probe || !c.url) continue;
    EXPECT_EQ(probe->url, *c.url) << c.name;
    EXPECT_EQ(probe->domain, c.domain) << c.name;
  }
}

// Extra keys are tolerated, but `status` and `version` must match exactly: a capital `OK`, a
// trailing space, a missing version and the same texts in an array are refused.
TEST(ServerDocuments, HealthAnswer) {
  EXPECT_TRUE(health_answer_matches(value(R"({"status":"ok","version":"1.0.5","extra":1})"), "1.0.5"));
  EXPECT_FALSE(health_answer_matches(value(R"({"status":"OK","version":"1.0.5"})"), "1.0.5"));
  EXPECT_FALSE(health_answer_matches(value(R"({"status":"ok","version":"1.0.5 "})"), "1.0.5"));
  EXPECT_FALSE(health_answer_matches(value(R"({"status":"ok"})"), "1.0.5"));
  EXPECT_FALSE(health_answer_matches(value(R"(["ok","1.0.5"])"), "1.0.5"));
}

TEST(ServerDocuments, FirewallTarget) {
  struct Case {
    std::string name;
    std::string settings;
    std::string tls;
    std::optional<std::string> target;  // compact JSON, none when invalid
  };
  // A wrong type is judged by key: `access` 1 or `enabled` as text counts as not set, while a port
  // of the wrong type is refused, and so is the unknown access text `Network`. `external` needs an
  // HTTPS port other than the HTTP one. `letsencrypt` drops the need for HTTP unless the challenge
  // is `http-01`, which needs network access. `reverse_proxy` keeps HTTP alone and is refused with
  // network access.
  const std::vector<Case> cases{
      {"nothing saved", "{}", "{}", R"({"http_port":32180,"http_required":true,"https_port":null,"network":false})"},
      {"network access", R"({"port":8080,"access":"network"})", "{}",
       R"({"http_port":8080,"http_required":true,"https_port":null,"network":true})"},
      {"access not a text", R"({"access":1})", "{}",
       R"({"http_port":32180,"http_required":true,"https_port":null,"network":false})"},
      {"access Network", R"({"access":"Network"})", "{}", std::nullopt},
      {"port 0", R"({"port":0})", "{}", std::nullopt},
      {"port text", R"({"port":"32180"})", "{}", std::nullopt},
      {"port fraction", R"({"port":32180.5})", "{}", std::nullopt},
      {"enabled as text", "{}", R"({"enabled":"true"})",
       R"({"http_port":32180,"http_required":true,"https_port":null,"network":false})"},
      {"enabled without config", "{}", R"({"enabled":true})", std::nullopt},
      {"unknown mode", "{}", R"({"enabled":true,"config":{"mode":"manual"}})", std::nullopt},
      {"external", "{}", R"({"enabled":true,"config":{"mode":"external","https_port":32181}})",
       R"({"http_port":32180,"http_required":false,"https_port":32181,"network":false})"},
      {"external on the http port", "{}", R"({"enabled":true,"config":{"mode":"external","https_port":32180}})",
       std::nullopt},
      {"external without port", "{}", R"({"enabled":true,"config":{"mode":"external"}})", std::nullopt},
      {"letsencrypt dns", "{}", R"({"enabled":true,"config":{"mode":"letsencrypt","https_port":32181}})",
       R"({"http_port":32180,"http_required":false,"https_port":32181,"network":false})"},
      {"letsencrypt challenge not a text", "{}",
       R"({"enabled":true,"config":{"mode":"letsencrypt","challenge_method":7,"https_port":32181}})",
       R"({"http_port":32180,"http_required":false,"https_port":32181,"network":false})"},
      {"letsencrypt http-01 local", "{}",
       R"({"enabled":true,"config":{"mode":"letsencrypt","challenge_method":"http-01","https_port":32181}})",
       std::nullopt},
      {"letsencrypt http-01 network", R"({"access":"network"})",
       R"({"enabled":true,"config":{"mode":"letsencrypt","challenge_method":"http-01","https_port":32181}})",
       R"({"http_port":32180,"http_required":true,"https_port":32181,"network":true})"},
      {"letsencrypt other challenge", "{}",
       R"({"enabled":true,"config":{"mode":"letsencrypt","challenge_method":"tls-alpn-01","https_port":32181}})",
       std::nullopt},
      {"reverse proxy local", "{}", R"({"enabled":true,"config":{"mode":"reverse_proxy"}})",
       R"({"http_port":32180,"http_required":true,"https_port":null,"network":false})"},
      {"reverse proxy network", R"({"access":"network"})", R"({"enabled":true,"config":{"mode":"reverse_proxy"}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto target = derive_firewall_target(value(c.settings), value(c.tls));
    if (!c.target) {
      // This equality holds only if the call failed with this very code, so a success and a
      // different failure both fail the case.
      EXPECT_EQ(target, code("FIREWALL_CONFIGURATION_INVALID")) << c.name;
      continue;
    }
    ASSERT_TRUE(target) << c.name;
    EXPECT_EQ(json::to_compact(*target), *c.target) << c.name;
  }
}

TEST(ServerDocuments, PreviousVersion) {
  const auto read = [](std::string_view text) {
    const TempFile file(text);
    return parse_previous_version_json(file.open());
  };
  // The outer result says whether the file was acceptable, the inner optional whether a version is
  // recorded. `null` is thus a success with an empty inner value, while an empty file is refused
  // below.
  const auto null_version = read("null");
  ASSERT_TRUE(null_version);
  EXPECT_FALSE(*null_version);
  const auto text_version = read("\"1.0.4\"");
  ASSERT_TRUE(text_version);
  EXPECT_EQ(*text_version, "1.0.4");
  for (const std::string text : {"[]", R"({"version":"1.0.4"})", "", "1", "\"1.0.4\" \"x\""})
    EXPECT_FALSE(read(text)) << text;
  // Whitespace before a value is legal JSON, so this guards a bound on size: `null` begins only
  // after 4,096 bytes.
  EXPECT_FALSE(read(std::string(4096, ' ') + "null"));
  EXPECT_EQ(serialize_previous_version(std::nullopt), "null");
  EXPECT_EQ(serialize_previous_version("1.0.4"), "\"1.0.4\"");
}
