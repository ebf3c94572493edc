/*
 * Pins the canonical texts that are keyed into digests and the rules a network change has to pass.
 * The texts are compared character by character, because any change in order, spelling or null
 * handling would change the digest of the same configuration. One test works through the digest to
 * show which settings it follows and which it ignores. The others run the plan checks, the pairing
 * of access and HTTPS modes, and the choice of the HTTPS configuration that counts.
 */
#include <gtest/gtest.h>

#include "ai-core/json/record.hpp"
#include "ai-core/network/network_rules.hpp"
#include "ai-core/tokens.hpp"

namespace {

using namespace tavrin;
using namespace std::string_literals;

// The port is left at its default, so the golden texts and the fixed digest below also depend on
// that default being 32180.
Settings network_settings() {
  Settings settings;
  settings.revision = 7;
  settings.access = AccessMode::network;
  return settings;
}

// The public port 8443 differs from the default https_port 32181, so a text that mixed up the two
// would be noticed. The challenge method stays at its default, dns-01.
TlsConfig external_tls() {
  TlsConfig tls;
  tls.mode = "external";
  tls.domain = "ai.example.test";
  tls.public_https_port = 8443;
  return tls;
}

TEST(NetworkConfigurationText, GoldenTextsAndDigest) {
  EXPECT_EQ(network_configuration_text(network_settings(), TlsState{}),
            R"({"revision":7,"port":32180,"access":"network","tls":null})");
  // Computed independently: HMAC-SHA256 of the text above under "k3y".
  EXPECT_EQ(keyed_hmac_hex("k3y", network_configuration_text(network_settings(), TlsState{})),
            "f8f6687286cca54f8d3850602a66c11e8a852156c2109a54857a2c36bf63a663");

  // The saved config is part of the text even while HTTPS is off.
  TlsState disabled;
  // `enabled` is not set, so only the saved configuration differs from the state used above.
  disabled.config = external_tls();
  const std::string text = network_configuration_text(network_settings(), disabled);
  // Only the start of the text is fixed, as far as the public port; the members after it are left
  // open.
  EXPECT_TRUE(text.starts_with(R"({"revision":7,"port":32180,"access":"network","tls":{"mode":"external",)"
                               R"("domain":"ai.example.test","https_port":32181,"public_https_port":8443,)"))
      << text;
  // http_challenge_port is left out of the text altogether, not written as null.
  EXPECT_EQ(text.find("http_challenge_port"), std::string::npos);
}

TEST(NetworkConfigurationText, DigestFollowsOnlyTheBoundMembers) {
  const Settings base = network_settings();
  const std::string digest = keyed_hmac_hex("k", network_configuration_text(base, TlsState{}));
  // name and max_queue are not in the text, so editing them must not invalidate a digest made
  // earlier.
  Settings renamed = base;
  renamed.name = "Other name";
  renamed.max_queue = 3;
  EXPECT_EQ(keyed_hmac_hex("k", network_configuration_text(renamed, TlsState{})), digest);

  struct Change {
    const char* what;
    void (*apply)(Settings&, TlsState&);
  };
  // Each row changes one of the four bound members. The lambdas capture nothing, which lets them
  // convert to plain function pointers.
  const Change changes[] = {
      {"revision", [](Settings& s, TlsState&) { s.revision = 8; }},
      {"port", [](Settings& s, TlsState&) { s.port = 32190; }},
      {"access", [](Settings& s, TlsState&) { s.access = AccessMode::local; }},
      {"tls config", [](Settings&, TlsState& t) { t.config = external_tls(); }},
  };
  for (const Change& change : changes) {
    // Every row starts from a fresh copy, so a different digest can only come from its own change.
    Settings settings = base;
    TlsState state;
    change.apply(settings, state);
    EXPECT_NE(keyed_hmac_hex("k", network_configuration_text(settings, state)), digest) << change.what;
  }
}

TEST(ConfigurationIdText, GoldenWithAndWithoutHttps) {
  const FirewallTarget target{32180, false, 32181, true};
  // The report's active_profiles becomes profiles in the view, and the missing zones become null,
  // as the text below shows.
  const json::Value view = firewall_baseline_view(json::parse_value(R"({"manager":"linux","active_profiles":[]})").value());
  EXPECT_EQ(configuration_id_text("d1", target, view, 1750000000, std::nullopt),
            R"({"baseline":"d1","target":{"http_port":32180,"http_required":false,"https_port":32181,"network":true},)"
            R"("profiles":{"manager":"linux","profiles":[],"zones":null},"checked_at":1750000000,"tls":null})");
  TlsConfig tls = external_tls();
  // HTTPS is cut down to four members here. public_port is the 8443 of public_https_port; the
  // listening port is not repeated, as the target already holds it.
  EXPECT_TRUE(configuration_id_text("d1", target, view, 1, tls)
                  .ends_with(R"("tls":{"mode":"external","domain":"ai.example.test","challenge":"dns-01","public_port":8443}})"));
  // Without a public port the member stays in the text as null and does not fall back to
  // https_port.
  tls.public_https_port.reset();
  EXPECT_TRUE(configuration_id_text("d1", target, view, 1, tls).ends_with(R"("public_port":null}})"));
}

TEST(FirewallBaselineView, CopiesThreeMembersInOrder) {
  const json::Value report =
      json::parse_value(R"({"active_zones":["a"],"state":"x","active_profiles":[{"name":"Public"}],"manager":"linux"})")
          .value();
  // The input lists zones first and manager last; the view has its own fixed order and drops
  // state.
  EXPECT_EQ(json::write_compact(firewall_baseline_view(report)),
            R"({"manager":"linux","profiles":[{"name":"Public"}],"zones":["a"]})");
  // A value that is not an object counts as having none of the members, so the view keeps its
  // shape.
  EXPECT_EQ(json::write_compact(firewall_baseline_view(json::Value("text"))),
            R"({"manager":null,"profiles":null,"zones":null})");
}

TEST(PlanRules, PlanIdsTargetsAndProfiles) {
  const std::string good(32, 'a');
  EXPECT_TRUE(is_plan_id("0123456789abcdef0123456789abcdef"));
  // The ids with capitals, with a dash and with a g all have 32 characters, so only the check of
  // each character can refuse them.
  for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'), "0123456789ABCDEF0123456789abcdef"s,
                                 "01234567-9abcdef0123456789abcdef"s, "0123456789abcdeg0123456789abcdef"s, ""s})
    EXPECT_FALSE(is_plan_id(bad)) << bad;

  struct TargetCase {
    FirewallTarget target;
    bool valid;
  };
  // In the last row HTTP is not required, and the HTTPS port still may not equal it.
  for (const auto& [target, valid] : {TargetCase{{32180, true, std::nullopt, true}, true},
                                      TargetCase{{32180, false, 32181, true}, true},
                                      TargetCase{{0, true, std::nullopt, true}, false},
                                      TargetCase{{32180, false, 0, true}, false},
                                      TargetCase{{32180, false, 32180, true}, false}})
    EXPECT_EQ(firewall_target_valid(target), valid) << target.http_port;

  using P = std::vector<std::string>;
  EXPECT_TRUE(firewall_profiles_valid(P{"Public", "Public"}));
  EXPECT_TRUE(firewall_profiles_valid(P{"Domain", "Private", "Public"}));
  // Four names are too many even when one repeats, and names match by case, so "public" is
  // refused.
  for (const P& bad : {P{}, P{"Domain", "Private", "Public", "Public"}, P{"public"}, P{"Work"}})
    EXPECT_FALSE(firewall_profiles_valid(bad));

  // Only id, target and profiles are set, and the plan already counts as valid. A plan that passes
  // here has therefore not had its mac checked.
  PlanDocument plan;
  plan.id = good;
  plan.target = {32180, true, std::nullopt, true};
  plan.profiles = {"Private"};
  EXPECT_TRUE(is_valid_plan(plan));
  // Capital letters in the id are enough to make the whole plan invalid.
  plan.id = std::string(32, 'A');
  EXPECT_FALSE(is_valid_plan(plan));
}

TEST(AccessAndHttpsRule, CombinationsOfModes) {
  struct Case {
    const char* mode;
    const char* challenge;
    AccessMode access;
    const char* code;  // empty: allowed
  };
  // The challenge method matters only for letsencrypt: the external row has http-01 with local
  // access and is allowed. A dns-01 challenge works with either access mode.
  const Case cases[] = {
      {"reverse_proxy", "dns-01", AccessMode::local, ""},
      {"reverse_proxy", "dns-01", AccessMode::network, "REVERSE_PROXY_REQUIRES_LOCAL"},
      {"letsencrypt", "http-01", AccessMode::local, "HTTP01_REQUIRES_NETWORK"},
      {"letsencrypt", "http-01", AccessMode::network, ""},
      {"letsencrypt", "dns-01", AccessMode::local, ""},
      {"letsencrypt", "dns-01", AccessMode::network, ""},
      {"external", "http-01", AccessMode::local, ""},
  };
  for (const Case& c : cases) {
    Settings settings;
    settings.access = c.access;
    TlsConfig tls;
    tls.mode = c.mode;
    tls.challenge_method = c.challenge;
    const auto verdict = check_access_and_https(settings, tls);
    if (*c.code == '\0') {
      EXPECT_TRUE(verdict) << c.mode << " " << c.challenge;
    } else {
      // error() may be read only after a failure, so the test stops here if the pair was allowed.
      ASSERT_FALSE(verdict) << c.mode << " " << c.challenge;
      EXPECT_EQ(verdict.error().code, c.code);
      EXPECT_EQ(verdict.error().status, 400);
    }
  }
}

TEST(EffectiveHttps, OnlyWhileEnabledOrBehindAReverseProxy) {
  TlsState state;
  EXPECT_FALSE(effective_tls_of_state(state));
  state.config = external_tls();
  // A saved configuration alone does not count while HTTPS is off.
  EXPECT_FALSE(effective_tls_of_state(state));
  state.enabled = true;
  EXPECT_TRUE(effective_tls_of_state(state));
  // HTTPS is switched off again first, so that the result below comes from the reverse proxy mode
  // alone.
  state.enabled = false;
  state.config->mode = "reverse_proxy";
  EXPECT_TRUE(effective_tls_of_state(state));
}

}  // namespace
