/*
 * Pins how firewall plans and the network request bodies are written and read as JSON, and which
 * texts are refused. sample_plan and sample_text are the same plan as a value and as a file, and
 * most plan tests start from one of them and change one thing. A plan's MAC is computed over a
 * separate compact text, so the tests also check that this text survives a save and a load. The
 * last tests cover the target derived from settings and HTTPS, and the form of a new plan id.
 */
#include <gtest/gtest.h>

#include "ai-core/network/firewall_records.hpp"
#include "ai-core/tokens.hpp"

namespace {

using namespace tavrin;
using json::FaultCategory;

// The two ports differ and neither occurs elsewhere in the written plan, so the reading cases can
// find and replace each by its digits alone.
PlanDocument sample_plan() {
  PlanDocument plan;
  plan.id = "0f1e2d3c4b5a49788796a5b4c3d2e1f0";
  plan.expires_at = 1750000300;
  plan.baseline = std::string(64, 'b');
  plan.target = FirewallTarget{32180, false, 32181, true};
  plan.profiles = {"Private", "Public"};
  plan.observed_profiles = json::parse_value(R"({"manager":"nftables","profiles":["Private"],"zones":[]})").value();
  plan.mac = std::string(64, 'm');
  return plan;
}

// Has to match sample_plan member for member, in this order, with two-space indents and no newline
// after the last brace.
constexpr std::string_view sample_text = R"({
  "id": "0f1e2d3c4b5a49788796a5b4c3d2e1f0",
  "expires_at": 1750000300,
  "baseline": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
  "target": {
    "http_port": 32180,
    "http_required": false,
    "https_port": 32181,
    "network": true
  },
  "profiles": [
    "Private",
    "Public"
  ],
  "observed_profiles": {
    "manager": "nftables",
    "profiles": [
      "Private"
    ],
    "zones": []
  },
  "mac": "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm"
})";

TEST(FirewallPlanForms, PlanFileWrittenExactlyAndResavedUnchanged) {
  EXPECT_EQ(json::to_pretty(sample_plan()), sample_text);
  auto read = json::read_json<PlanDocument>(sample_text);
  ASSERT_TRUE(read) << read.error().diagnostic();
  EXPECT_EQ(*read, sample_plan());
  // Writing what was just read gives the same text again, so a load followed by a save neither
  // loses nor reorders a member.
  EXPECT_EQ(json::to_pretty(*read), sample_text);
}

TEST(FirewallPlanForms, MacTextAndItsRecomputation) {
  PlanDocument plan = sample_plan();
  // The MAC text is the compact plan with every member but mac, which cannot cover itself.
  EXPECT_EQ(firewall_plan_mac_text(plan),
            R"({"id":"0f1e2d3c4b5a49788796a5b4c3d2e1f0","expires_at":1750000300,"baseline":")" +
                std::string(64, 'b') +
                R"(","target":{"http_port":32180,"http_required":false,"https_port":32181,"network":true},)"
                R"("profiles":["Private","Public"],"observed_profiles":{"manager":"nftables","profiles":["Private"],"zones":[]}})");
  // The inspection's members keep their order, and strings take the short escapes.
  plan.observed_profiles =
      json::parse_value(R"({"zones":["a\"b\\c\b\t\n\f\r\u0001\u001f\u00e9"],"manager":null,"profiles":null})").value();
  // A port that is not set still appears as null, so the MAC also binds the absence of HTTPS.
  plan.target.https_port.reset();
  const std::string text = firewall_plan_mac_text(plan);
  EXPECT_NE(text.find(R"("https_port":null,"network":true})"), std::string::npos) << text;
  EXPECT_NE(text.find("\"observed_profiles\":{\"zones\":[\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\xc3\xa9\"],"
                      "\"manager\":null,\"profiles\":null}}"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("\"mac\""), std::string::npos);

  // Computed before the save, recomputed from the file: the same.
  const std::string secret = random_token();
  // Storing the digest in the plan does not change the text it was computed from, as mac is not
  // part of that text.
  plan.mac = keyed_hmac_hex(secret, firewall_plan_mac_text(plan));
  auto back = json::read_json<PlanDocument>(json::to_pretty(plan));
  ASSERT_TRUE(back) << back.error().diagnostic();
  // This holds only while reading keeps the member order of observed_profiles; sorted members
  // would give another text and so another digest.
  EXPECT_EQ(keyed_hmac_hex(secret, firewall_plan_mac_text(*back)), plan.mac);
  // A changed target no longer authenticates.
  back->target.network = false;
  EXPECT_NE(keyed_hmac_hex(secret, firewall_plan_mac_text(*back)), plan.mac);
}

// observed_profiles is free JSON, not a record with fixed members. The inputs are already in
// compact form, so writing them compactly must give back the same characters, with "b" still ahead
// of "a".
TEST(FirewallPlanForms, ObservedProfilesOfAnyKindRoundTrip) {
  for (const char* observed : {"null", "7", "-2.5", "[1,\"x\",null]", "{}", "[]", "\"text\"", "{\"b\":1,\"a\":{\"z\":[],\"y\":true}}"}) {
    PlanDocument plan = sample_plan();
    plan.observed_profiles = json::parse_value(observed).value();
    const std::string text = json::to_pretty(plan);
    auto read = json::read_json<PlanDocument>(text);
    ASSERT_TRUE(read) << observed << ": " << read.error().diagnostic();
    EXPECT_EQ(json::write_compact(read->observed_profiles), observed);
    EXPECT_EQ(json::to_pretty(*read), text);
  }
}

struct PlanCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  std::string name;
  std::string text;
  // Tells whether the text can be read as a plan, not whether the plan is valid: an http_port of 0
  // reads here, and firewall_target_valid refuses it later.
  bool accepted;
};

class PlanReading : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanReading, AcceptedOrRefused) {
  const auto& c = GetParam();
  auto read = json::read_json<PlanDocument>(c.text);
  EXPECT_EQ(read.has_value(), c.accepted) << c.text << (read ? "" : "\n" + read.error().diagnostic());
}

// Replaces the first place where `from` occurs in the compact sample. Two empty strings leave the
// text unchanged, because an empty string is found at position 0.
std::string plan_with(std::string_view from, std::string_view to) {
  std::string text = json::to_compact(sample_plan());
  const auto at = text.find(from);
  // `from` must occur in the text: replace() throws when given npos, and this line names the piece
  // that was not found.
  EXPECT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  return text;
}

// Unknown and repeated members are refused, in the target as well as in the plan. https_port may
// be left out, but observed_profiles may not, though it may be null. The value 65536 is one more
// than a 16-bit port can hold. A record may also be an array of its members in order, and then the
// count must be exact: seven for the plan and four for its target.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanReading,
    ::testing::Values(
        PlanCase{"as_written", plan_with("", ""), true},
        PlanCase{"extra_comment_member", plan_with("{", R"({"comment":"x",)"), false},
        PlanCase{"extra_member_in_target", plan_with(R"("network":true)", R"("network":true,"x":1)"), false},
        PlanCase{"target_without_https_port", plan_with(R"("https_port":32181,)", ""), true},
        PlanCase{"target_without_network", plan_with(R"(,"network":true)", ""), false},
        PlanCase{"http_port_too_wide", plan_with("32180", "65536"), false},
        PlanCase{"https_port_zero", plan_with("32181", "0"), true},
        PlanCase{"http_port_zero", plan_with("32180", "0"), true},
        PlanCase{"without_observed_profiles",
                 plan_with(R"(,"observed_profiles":{"manager":"nftables","profiles":["Private"],"zones":[]})", ""), false},
        PlanCase{"observed_profiles_null",
                 plan_with(R"({"manager":"nftables","profiles":["Private"],"zones":[]})", "null"), true},
        PlanCase{"without_mac", plan_with(R"(,"mac":")" + std::string(64, 'm') + "\"", ""), false},
        PlanCase{"expires_at_negative", plan_with("1750000300", "-1"), false},
        PlanCase{"profile_not_text", plan_with(R"("Public")", "3"), false},
        PlanCase{"duplicate_member", plan_with("{", R"({"expires_at":1,)"), false},
        PlanCase{"array_of_seven",
                 R"(["i",1,"b",[1,true,null,false],["Public"],null,"m"])", true},
        PlanCase{"array_of_six", R"(["i",1,"b",[1,true,null,false],["Public"],null])", false},
        PlanCase{"target_array_of_three", R"(["i",1,"b",[1,true,null],["Public"],null,"m"])", false},
        PlanCase{"not_a_record", "[[]]", false},
        PlanCase{"trailing", plan_with("", "") + "x", false}),
    [](const auto& info) { return info.param.name; });

TEST(NetworkBodies, DiagnosticRequest) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // The object form may leave out both members, while the array form needs both places filled, if
  // only with null. Settings must be complete when given, so a revision alone is refused, but an
  // HTTPS configuration of just mode and domain is accepted.
  for (const auto& c : {
           Case{"empty_object", "{}", true},
           Case{"two_nulls", "[null,null]", true},
           Case{"one_null", "[null]", false},
           Case{"three_elements", "[null,null,null]", false},
           Case{"settings_given", R"({"settings":)" + json::to_compact(default_settings()) + "}", true},
           Case{"tls_given", R"({"tls":{"mode":"reverse_proxy","domain":"d"}})", true},
           Case{"unknown_member", R"({"settings":null,"firewall":true})", false},
           Case{"settings_incomplete", R"({"settings":{"revision":1}})", false},
       }) {
    auto read = json::read_json<DiagnosticRequest>(c.text);
    EXPECT_EQ(read.has_value(), c.accepted) << c.name << (read ? "" : ": " + read.error().diagnostic());
    // The accepted rows left here are the empty object and the two nulls; both must leave the
    // members unset.
    if (read && c.name != "settings_given" && c.name != "tls_given") {
      EXPECT_FALSE(read->settings) << c.name;
      EXPECT_FALSE(read->tls) << c.name;
    }
  }
}

TEST(NetworkBodies, PlanRequestAndTheFaultPath) {
  auto twice = json::read_json<PlanRequest>(
      R"({"diagnostic":{},"configuration_id":"c","checked_at":1750000000,"profiles":["Public","Public"]})");
  ASSERT_TRUE(twice) << twice.error().diagnostic();
  // Repeated profiles are kept as sent; reading does not merge them.
  EXPECT_EQ(twice->profiles, (std::vector<std::string>{"Public", "Public"}));
  // This body has no checked_at, and the whole request is refused.
  EXPECT_FALSE(json::read_json<PlanRequest>(R"({"diagnostic":{},"configuration_id":"c","profiles":[]})"));

  struct Case {
    std::string text;
    std::string path;
  };
  // The path leads to the bad value by member names and by indexes from 0 for arrays, so
  // diagnostic[0] is the first element of a diagnostic sent as an array. All five bodies also lack
  // configuration_id, yet the fault reported is the bad value. The port 70000 is beyond the 16-bit
  // limit of 65535.
  for (const auto& c : {
           Case{R"({"diagnostic":{"tls":{"mode":"letsencrypt","domain":"d","dns":{"provider":"ovh","zone":7}}}})",
                "diagnostic.tls.dns.zone"},
           Case{R"({"diagnostic":{"settings":{"port":70000}}})", "diagnostic.settings.port"},
           Case{R"({"diagnostic":[{"allowed_hosts":["a",null]}]})", "diagnostic[0].allowed_hosts[1]"},
           Case{R"({"diagnostic":{},"profiles":["Public",1]})", "profiles[1]"},
           Case{R"({"diagnostic":{},"checked_at":-5})", "checked_at"},
       }) {
    auto read = json::read_json<PlanRequest>(c.text);
    ASSERT_FALSE(read) << c.text;
    // The JSON itself is well formed, so the fault is one of data and carries a path.
    EXPECT_EQ(read.error().category, FaultCategory::data) << read.error().diagnostic();
    EXPECT_EQ(json::path_text(read.error().path), c.path) << read.error().diagnostic();
  }
}

TEST(FirewallTargets, DerivedFromSettingsAndTls) {
  // The defaults are dns-01 and port 8443, so a row names only what matters to it.
  auto tls = [](std::string mode, std::string method = "dns-01", std::uint16_t port = 8443) {
    TlsConfig c;
    c.mode = std::move(mode);
    c.domain = "d";
    c.challenge_method = std::move(method);
    c.https_port = port;
    return std::optional<TlsConfig>(c);
  };
  struct Case {
    std::string name;
    AccessMode access;
    std::optional<TlsConfig> tls;
    FirewallTarget expected;
  };
  // HTTP is required when the server has no HTTPS port of its own, and also when letsencrypt uses
  // http-01. The external row sets http-01 too, but there the method has no effect. The reverse
  // proxy row carries 8443 in its configuration, and the target still has no HTTPS port. The
  // network flag follows the access mode alone.
  for (const auto& c : {
           Case{"no_tls_local", AccessMode::local, std::nullopt, {9000, true, std::nullopt, false}},
           Case{"no_tls_network", AccessMode::network, std::nullopt, {9000, true, std::nullopt, true}},
           Case{"reverse_proxy", AccessMode::local, tls("reverse_proxy"), {9000, true, std::nullopt, false}},
           Case{"letsencrypt_http01", AccessMode::network, tls("letsencrypt", "http-01"), {9000, true, 8443, true}},
           Case{"letsencrypt_dns01", AccessMode::network, tls("letsencrypt", "dns-01"), {9000, false, 8443, true}},
           Case{"external", AccessMode::network, tls("external", "http-01", 443), {9000, false, 443, true}},
       }) {
    Settings settings = default_settings();
    settings.port = 9000;
    settings.access = c.access;
    EXPECT_EQ(firewall_target_for(settings, c.tls), c.expected) << c.name;
  }
}

// The id is a version 4 UUID written without dashes: the digit at index 12 is the version, and the
// one at index 16 is the variant, which is 8, 9, a or b. That makes 32 lowercase hex digits, the
// form is_plan_id asks for.
TEST(FirewallTargets, NewPlanIdForm) {
  const std::string a = new_firewall_plan_id();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_EQ(a[12], '4') << a;
  EXPECT_NE(std::string_view("89ab").find(a[16]), std::string_view::npos) << a;
  EXPECT_NE(a, new_firewall_plan_id());
}

}  // namespace
