#include <gtest/gtest.h>

#include <functional>

#include "ai-core/tls/tls_state.hpp"
#include "ai-core/tests/record_cases.hpp"

namespace {

using namespace tavrin;
using json::FaultCategory;

constexpr std::string_view default_state_text = R"({
  "enabled": false,
  "domain": null,
  "expires_at": null,
  "last_error": null,
  "config": null,
  "pending_config": null,
  "material": null,
  "renew_at": null,
  "ari_check_at": null,
  "retry_at": null,
  "failures": 0
})";

TlsConfig dns_config() {
  TlsConfig c;
  c.mode = "letsencrypt";
  c.domain = "ai.example.org";
  c.https_port = 8443;
  c.challenge_method = "dns-01";
  c.dns = DnsConfig{"cloudflare", "example.org", "/etc/tavrin/cf.json", 120};
  c.email = "ops@example.org";
  c.terms_accepted = true;
  c.hsts_enabled = true;
  c.hsts_max_age_seconds = 31536000;
  return c;
}

TEST(TlsConfigForms, MinimalObjectTakesEveryDefault) {
  auto read = json::read_json<TlsConfig>(R"({"mode":"letsencrypt","domain":"a.example"})");
  ASSERT_TRUE(read) << read.error().diagnostic();
  EXPECT_EQ(read->https_port, 32181);
  EXPECT_FALSE(read->public_https_port);
  EXPECT_EQ(read->challenge_method, "dns-01");
  EXPECT_EQ(read->challenge_method, default_challenge_method());
  EXPECT_FALSE(read->http_challenge_port);
  EXPECT_FALSE(read->certificate_file || read->chain_file || read->key_file || read->dns || read->email);
  EXPECT_FALSE(read->terms_accepted);
  EXPECT_FALSE(read->hsts_enabled);
  EXPECT_EQ(read->hsts_max_age_seconds, 86400u);
  EXPECT_EQ(json::to_compact(*read),
            R"({"mode":"letsencrypt","domain":"a.example","https_port":32181,"challenge_method":"dns-01",)"
            R"("certificate_file":null,"chain_file":null,"key_file":null,"dns":null,"email":null,)"
            R"("terms_accepted":false,"hsts_enabled":false,"hsts_max_age_seconds":86400})");
  EXPECT_EQ(json::to_value(*read).as_object().size(), 12u);
  auto two = json::read_json<TlsConfig>(R"(["letsencrypt","a.example"])");
  ASSERT_TRUE(two) << two.error().diagnostic();
  EXPECT_EQ(*two, *read);
}

TEST(TlsConfigForms, PublicPortWrittenOnlyWhenPresentAndChallengePortNever) {
  auto with_ports = json::read_json<TlsConfig>(
      R"({"domain":"a.example","http_challenge_port":80,"public_https_port":443,"mode":"external"})");
  ASSERT_TRUE(with_ports) << with_ports.error().diagnostic();
  EXPECT_EQ(with_ports->http_challenge_port, 80);
  const std::string compact = json::to_compact(*with_ports);
  EXPECT_NE(compact.find(R"("https_port":32181,"public_https_port":443,"challenge_method")"), std::string::npos)
      << compact;
  EXPECT_EQ(compact.find("http_challenge_port"), std::string::npos);
  EXPECT_EQ(json::to_value(*with_ports).as_object().size(), 13u);

  auto null_port = json::read_json<TlsConfig>(R"({"mode":"external","domain":"a.example","public_https_port":null})");
  ASSERT_TRUE(null_port);
  EXPECT_FALSE(null_port->public_https_port);
  EXPECT_EQ(json::to_compact(*null_port).find("public_https_port"), std::string::npos);

  // The challenge port takes part in equality although it is never written.
  TlsConfig a = *null_port, b = *null_port;
  b.http_challenge_port = 80;
  EXPECT_NE(a, b);
  EXPECT_EQ(json::to_compact(a), json::to_compact(b));
}

TEST(TlsConfigForms, EqualityCoversEveryMember) {
  const TlsConfig base = dns_config();
  EXPECT_EQ(base, dns_config());
  const std::vector<std::pair<std::string, std::function<void(TlsConfig&)>>> changes = {
      {"mode", [](TlsConfig& c) { c.mode = "external"; }},
      {"domain", [](TlsConfig& c) { c.domain = "Ai.example.org"; }},
      {"https_port", [](TlsConfig& c) { c.https_port = 443; }},
      {"public_https_port", [](TlsConfig& c) { c.public_https_port = 8443; }},
      {"challenge_method", [](TlsConfig& c) { c.challenge_method = "http-01"; }},
      {"http_challenge_port", [](TlsConfig& c) { c.http_challenge_port = 80; }},
      {"certificate_file", [](TlsConfig& c) { c.certificate_file = ""; }},
      {"chain_file", [](TlsConfig& c) { c.chain_file = "/c"; }},
      {"key_file", [](TlsConfig& c) { c.key_file = "/k"; }},
      {"dns_absent", [](TlsConfig& c) { c.dns.reset(); }},
      {"dns_provider", [](TlsConfig& c) { c.dns->provider = "ovh"; }},
      {"dns_zone", [](TlsConfig& c) { c.dns->zone = "org"; }},
      {"dns_credentials_file", [](TlsConfig& c) { c.dns->credentials_file = "/x"; }},
      {"dns_propagation", [](TlsConfig& c) { c.dns->propagation_seconds = 60; }},
      {"email", [](TlsConfig& c) { c.email.reset(); }},
      {"terms_accepted", [](TlsConfig& c) { c.terms_accepted = false; }},
      {"hsts_enabled", [](TlsConfig& c) { c.hsts_enabled = false; }},
      {"hsts_max_age_seconds", [](TlsConfig& c) { c.hsts_max_age_seconds = 86400; }},
  };
  for (const auto& [name, change] : changes) {
    TlsConfig changed = base;
    change(changed);
    EXPECT_NE(changed, base) << name;
  }
}

using record_cases::ReadFault;

class TlsConfigReadFaults : public ::testing::TestWithParam<ReadFault> {};

TEST_P(TlsConfigReadFaults, RefusedWithCategoryAndPath) {
  const auto& c = GetParam();
  auto read = json::read_json<TlsConfig>(c.text);
  ASSERT_FALSE(read) << c.text;
  EXPECT_EQ(read.error().category, c.category) << read.error().diagnostic();
  EXPECT_EQ(json::path_text(read.error().path), c.path) << read.error().diagnostic();
  EXPECT_NE(read.error().message.find(c.message), std::string::npos) << read.error().diagnostic();
}

#define BASE R"("mode":"letsencrypt","domain":"a.example")"

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsConfigReadFaults,
    ::testing::Values(
        ReadFault{"neither_mode_nor_domain", R"({"https_port":1})", FaultCategory::data, ".", "missing field `mode`"},
        ReadFault{"no_domain", R"({"mode":"external"})", FaultCategory::data, ".", "missing field `domain`"},
        ReadFault{"one_element_array", R"(["external"])", FaultCategory::data, ".",
                  "invalid length 1, expected struct TlsConfig with 14 elements"},
        ReadFault{"fifteen_element_array",
                  R"(["external","a",1,null,"dns-01",null,null,null,null,null,null,false,false,86400,0])",
                  FaultCategory::syntax, ".", ""},
        ReadFault{"not_a_record", "true", FaultCategory::data, ".", "struct TlsConfig"},
        ReadFault{"member_in_other_case", "{" BASE R"(,"HTTPS_port":1})", FaultCategory::data, "HTTPS_port",
                  "unknown field `HTTPS_port`, expected one of `mode`, `domain`, `https_port`"},
        ReadFault{"member_twice", "{" BASE R"(,"email":"a@b","email":"c@d"})", FaultCategory::data, ".",
                  "duplicate field `email`"},
        ReadFault{"dns_member_in_other_case",
                  "{" BASE R"(,"dns":{"provider":"ovh","Zone":"x","credentials_file":"/c"}})", FaultCategory::data,
                  "dns.Zone", "expected one of `provider`, `zone`, `credentials_file`, `propagation_seconds`"},
        ReadFault{"dns_without_credentials_file", "{" BASE R"(,"dns":{"provider":"ovh","zone":"x"}})",
                  FaultCategory::data, "dns", "missing field `credentials_file`"},
        ReadFault{"dns_short_array", "{" BASE R"(,"dns":["ovh","x"]})", FaultCategory::data, "dns",
                  "invalid length 2, expected struct DnsConfig with 4 elements"},
        ReadFault{"https_port_too_wide", "{" BASE R"(,"https_port":65536})", FaultCategory::data, "https_port",
                  "out of range"},
        ReadFault{"https_port_negative", "{" BASE R"(,"https_port":-443})", FaultCategory::data, "https_port", ""},
        ReadFault{"https_port_fraction", "{" BASE R"(,"https_port":443.5})", FaultCategory::data, "https_port", ""},
        ReadFault{"https_port_whole_fraction", "{" BASE R"(,"https_port":443.0})", FaultCategory::data,
                  "https_port", ""},
        ReadFault{"hsts_enabled_null", "{" BASE R"(,"hsts_enabled":null})", FaultCategory::data, "hsts_enabled",
                  "invalid type: null"},
        ReadFault{"challenge_method_null", "{" BASE R"(,"challenge_method":null})", FaultCategory::data,
                  "challenge_method", "invalid type: null"},
        ReadFault{"certificate_file_number", "{" BASE R"(,"certificate_file":1})", FaultCategory::data,
                  "certificate_file", "invalid type"}),
    [](const auto& info) { return info.param.name; });

TEST(TlsConfigForms, ValuesAreLeftToTheConfigurationCheck) {
  auto read = json::read_json<TlsConfig>(
      R"({"mode":"LetsEncrypt","domain":"","https_port":0,"hsts_max_age_seconds":1,"certificate_file":"relative.pem",)"
      R"("dns":{"provider":"route53","zone":"","credentials_file":"","propagation_seconds":0}})");
  ASSERT_TRUE(read) << read.error().diagnostic();
  EXPECT_EQ(read->https_port, 0);
  EXPECT_EQ(read->hsts_max_age_seconds, 1u);
  auto dns = json::read_json<DnsConfig>(R"({"provider":"ovh","zone":"z","credentials_file":"/c"})");
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->propagation_seconds, 60u);
  auto dns_array = json::read_json<DnsConfig>(R"(["ovh","z","/c"])");
  ASSERT_TRUE(dns_array);
  EXPECT_EQ(*dns_array, *dns);
}

TEST(TlsStateForms, DefaultStateFromEmptyObjectAndArray) {
  for (const char* text : {"{}", "[]", " { } "}) {
    auto read = json::read_json<TlsState>(text);
    ASSERT_TRUE(read) << text << ": " << read.error().diagnostic();
    EXPECT_EQ(*read, TlsState{}) << text;
    EXPECT_EQ(json::to_pretty(*read), default_state_text) << text;
  }
  auto enabled = json::read_json<TlsState>(R"({"enabled":true})");
  ASSERT_TRUE(enabled);
  std::string expected(default_state_text);
  expected.replace(expected.find("false"), 5, "true");
  EXPECT_EQ(json::to_pretty(*enabled), expected);
}

TEST(TlsStateForms, FullStateWrittenExactly) {
  TlsState state;
  state.enabled = true;
  state.domain = "ai.example.org";
  state.expires_at = 1760000000;
  state.last_error = "ACME_ORDER_FAILED";
  state.config = dns_config();
  TlsConfig pending;
  pending.mode = "external";
  pending.domain = "ai.example.org";
  pending.public_https_port = 443;
  pending.http_challenge_port = 80;
  pending.certificate_file = "/etc/ssl/ai.pem";
  pending.key_file = "/etc/ssl/ai.key";
  state.pending_config = pending;
  state.material = Material{"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
                            "-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----\n"};
  state.renew_at = 1755000000;
  state.ari_check_at = 1750000000;
  state.retry_at = 1740000000;
  state.failures = 4294967295u;
  const std::string expected = R"({
  "enabled": true,
  "domain": "ai.example.org",
  "expires_at": 1760000000,
  "last_error": "ACME_ORDER_FAILED",
  "config": {
    "mode": "letsencrypt",
    "domain": "ai.example.org",
    "https_port": 8443,
    "challenge_method": "dns-01",
    "certificate_file": null,
    "chain_file": null,
    "key_file": null,
    "dns": {
      "provider": "cloudflare",
      "zone": "example.org",
      "credentials_file": "/etc/tavrin/cf.json",
      "propagation_seconds": 120
    },
    "email": "ops@example.org",
    "terms_accepted": true,
    "hsts_enabled": true,
    "hsts_max_age_seconds": 31536000
  },
  "pending_config": {
    "mode": "external",
    "domain": "ai.example.org",
    "https_port": 32181,
    "public_https_port": 443,
    "challenge_method": "dns-01",
    "certificate_file": "/etc/ssl/ai.pem",
    "chain_file": null,
    "key_file": "/etc/ssl/ai.key",
    "dns": null,
    "email": null,
    "terms_accepted": false,
    "hsts_enabled": false,
    "hsts_max_age_seconds": 86400
  },
  "material": {
    "certificate": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
    "key": "-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----\n"
  },
  "renew_at": 1755000000,
  "ari_check_at": 1750000000,
  "retry_at": 1740000000,
  "failures": 4294967295
})";
  EXPECT_EQ(json::to_pretty(state), expected);
  auto back = json::read_json<TlsState>(expected);
  ASSERT_TRUE(back) << back.error().diagnostic();
  EXPECT_EQ(json::to_pretty(*back), expected);
  // The challenge port did not survive the save.
  EXPECT_FALSE(back->pending_config->http_challenge_port);
  back->pending_config->http_challenge_port = 80;
  EXPECT_EQ(*back, state);
}

struct StateCase {
  std::string name;
  std::string text;
  bool accepted;
};

class TlsStateReading : public ::testing::TestWithParam<StateCase> {};

TEST_P(TlsStateReading, AcceptedOrRefused) {
  const auto& c = GetParam();
  auto read = json::read_json<TlsState>(c.text);
  ASSERT_EQ(read.has_value(), c.accepted) << c.text << (read ? "" : "\n" + read.error().diagnostic());
  // Whatever was skipped is gone at the next save.
  if (read) {
    EXPECT_TRUE(json::read_json<TlsState>(json::to_pretty(*read)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsStateReading,
    ::testing::Values(
        StateCase{"unknown_object", R"({"owner":{"a":[1,2]},"enabled":true})", true},
        StateCase{"unknown_array", R"({"enabled":true,"history":[[],{}]})", true},
        StateCase{"unknown_number", R"({"version":-1.5e3})", true},
        StateCase{"unknown_in_material", R"({"material":{"certificate":"c","key":"k","issuer":"x"}})", true},
        StateCase{"unknown_in_config", R"({"config":{"mode":"external","domain":"d","note":1}})", false},
        StateCase{"unknown_in_pending_config", R"({"pending_config":{"mode":"external","domain":"d","note":1}})",
                  false},
        StateCase{"unknown_in_config_dns",
                  R"({"config":{"mode":"letsencrypt","domain":"d","dns":{"provider":"ovh","zone":"z","credentials_file":"/c","ttl":1}}})",
                  false},
        StateCase{"enabled_null", R"({"enabled":null})", false},
        StateCase{"failures_null", R"({"failures":null})", false},
        StateCase{"failures_beyond_32_bits", R"({"failures":4294967296})", false},
        StateCase{"failures_widest", R"({"failures":4294967295})", true},
        StateCase{"expires_at_negative", R"({"expires_at":-1})", false},
        StateCase{"expires_at_null", R"({"expires_at":null})", true},
        StateCase{"duplicate_known_member", R"({"enabled":true,"enabled":false})", false},
        StateCase{"material_null", R"({"material":null})", true},
        StateCase{"material_without_key", R"({"material":{"certificate":"c"}})", false},
        StateCase{"material_without_certificate", R"({"material":{"key":"k"}})", false},
        StateCase{"material_short_array", R"({"material":["c"]})", false},
        StateCase{"material_array", R"({"material":["c","k"]})", true},
        StateCase{"eleven_elements", R"([true,null,null,null,null,null,null,null,null,null,3])", true},
        StateCase{"twelve_elements", R"([true,null,null,null,null,null,null,null,null,null,3,null])", false},
        StateCase{"not_a_record", "null", false},
        StateCase{"skipped_value_malformed", R"({"x":[1,}, "enabled":true})", false}),
    [](const auto& info) { return info.param.name; });

TEST(TlsStateForms, MissingMaterialMemberIsNamed) {
  auto no_key = json::read_json<TlsState>(R"({"material":{"certificate":"c"}})");
  ASSERT_FALSE(no_key);
  EXPECT_NE(no_key.error().message.find("missing field `key`"), std::string::npos);
  EXPECT_EQ(json::path_text(no_key.error().path), "material");
  auto neither = json::read_json<Material>("{}");
  ASSERT_FALSE(neither);
  EXPECT_NE(neither.error().message.find("missing field `certificate`"), std::string::npos);
  auto short_array = json::read_json<Material>(R"(["c"])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message.find("struct Material with 2 elements"), std::string::npos);
}

TEST(TlsStateForms, ConfigWithoutPublicPortKeepsEveryStateKey) {
  TlsState state;
  TlsConfig config;
  config.mode = "reverse_proxy";
  config.domain = "d";
  state.config = config;
  const json::Value value = json::to_value(state);
  ASSERT_EQ(value.as_object().size(), 11u);
  EXPECT_FALSE(value.at("config").as_object().contains("public_https_port"));
  EXPECT_EQ(value.at("config").as_object().size(), 12u);
}

TEST(TlsChangeBody, Reading) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
    bool has_config;
  };
  for (const auto& c : {
           Case{"enabled_false_alone", R"({"enabled":false})", true, false},
           Case{"config_null", R"({"enabled":true,"config":null})", true, false},
           Case{"with_config", R"({"config":{"mode":"reverse_proxy","domain":"d"},"enabled":true})", true, true},
           Case{"array_of_one", "[true]", true, false},
           Case{"array_of_two", R"([true,["external","d"]])", true, true},
           Case{"empty_array", "[]", false, false},
           Case{"without_enabled", R"({"config":null})", false, false},
           Case{"extra_member", R"({"enabled":true,"force":true})", false, false},
           Case{"enabled_twice", R"({"enabled":true,"enabled":true})", false, false},
           Case{"config_unknown_member", R"({"enabled":true,"config":{"mode":"m","domain":"d","x":1}})", false, false},
       }) {
    auto read = json::read_json<TlsChange>(c.text);
    ASSERT_EQ(read.has_value(), c.accepted) << c.name << (read ? "" : ": " + read.error().diagnostic());
    if (read) {
      EXPECT_EQ(read->config.has_value(), c.has_config) << c.name;
    }
  }
  auto missing = json::read_json<TlsChange>(R"({})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `enabled`"), std::string::npos);
  auto extra = json::read_json<TlsChange>(R"({"enabled":true,"x":1})");
  ASSERT_FALSE(extra);
  EXPECT_NE(extra.error().message.find("expected one of `enabled`, `config`"), std::string::npos);
  auto empty = json::read_json<TlsChange>("[]");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message.find("struct TlsChange with 2 elements"), std::string::npos);
}

}  // namespace
