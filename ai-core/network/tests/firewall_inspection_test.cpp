/*
 * Feeds hand-built inspection reports to parse_firewall_inspection and checks the state and reason
 * it puts into the result, then checks which ports a target asks about. report_with and rule
 * assemble JSON text for a setup that passes, and each case appends members that spoil one part of
 * it. The appended members repeat earlier names, so the cases rely on the parser keeping the last
 * of two equal members.
 */
#include <gtest/gtest.h>

#include "ai-core/network/firewall_inspection.hpp"

namespace {

using namespace tavrin;

// HTTP port 8080 is required, there is no HTTPS port, and network access is on, so 8080 is the one
// port to be judged.
constexpr FirewallTarget open_http{8080, true, std::nullopt, true};

// The text must parse and must be an object; both steps are taken without a check.
json::Object object_of(std::string_view text) { return json::parse_value(text).value().as_object(); }

// A complete report of three enabled profiles and the given rules.
json::Object report_with(std::string_view rules, std::string_view extra = "") {
  // The state and reason given here are input. No row of the table expects this reason, so a
  // verdict that merely passed the input through would fail.
  std::string text = R"({"manager":"linux","state":"unknown","reason":"FIREWALL_LOCAL_POLICY_ONLY","complete":true,)"
                     R"("active_profiles":[{"name":"Domain","enabled":true,"block_all":false,"default_inbound":1},)"
                     R"({"name":"Private","enabled":true,"block_all":false,"default_inbound":1},)"
                     R"({"name":"Public","enabled":true,"block_all":false,"default_inbound":1}],)"
                     R"("local_modify_state":0,"effective_profiles":[],"third_party":[],"rules":[)";
  // The rules go in as text, so two of them need a comma between them, as the row "allow and
  // block" does.
  text += rules;
  text += "]";
  // Extra members come last and start with their own comma. For example, a trailing
  // "complete":false overrides the true above.
  text += extra;
  text += "}";
  return object_of(text);
}

// Action 1 allows and 0 blocks. The mask 7 covers all three profiles, and `more` overrides members
// in the same way as `extra` above.
std::string rule(std::string_view ports, int action, std::string_view more = "") {
  std::string text = R"({"name":"r","matches_program":false,"any_program":true,"action":)" + std::to_string(action) +
                     R"(,"profiles":7,"protocol":6,"local_ports":")" + std::string(ports) +
                     R"(","local_addresses":"Any","remote_addresses":"Any","service":"Any","interface_types":"Any",)"
                     R"("interfaces":[],"group":"")";
  text += more;
  text += "}";
  return text;
}

struct VerdictCase {
  const char* name;
  json::Object report;
  FirewallTarget target;
  const char* state;
  const char* reason;
};

TEST(FirewallInspectionVerdict, Table) {
  // For "range and list", 8080 lies in 8000-9000 and 443 is the second item, so both target ports
  // are covered. A reversed range or an empty item makes the allow rule not count, even where 8080
  // is listed. The mask 8 shares no bit with 7, while -1 has every bit set and so covers all
  // profiles. A block wins over an allow rule and over a managed policy. Without network access
  // there are no ports to judge, so even a block on Any is not reported as one.
  const VerdictCase cases[] = {
      {"allow rule", report_with(rule("8080", 1)), open_http, "verified_local", "FIREWALL_LOCAL_RULES_PRESENT"},
      {"range and list", report_with(rule("8000-9000, 443", 1)), {443, true, 8080, true}, "verified_local",
       "FIREWALL_LOCAL_RULES_PRESENT"},
      {"reversed range", report_with(rule("9000-8000", 1)), open_http, "unknown", "FIREWALL_ALLOW_RULE_MISSING"},
      {"empty list item", report_with(rule("80,,8080", 1)), open_http, "unknown", "FIREWALL_ALLOW_RULE_MISSING"},
      {"allow and block", report_with(rule("8080", 1) + "," + rule("8080", 0)), open_http, "blocked",
       "FIREWALL_EXPLICIT_BLOCK"},
      {"block only", report_with(rule("Any", 0)), open_http, "blocked", "FIREWALL_EXPLICIT_BLOCK"},
      {"remote subnet", report_with(R"({"name":"s","any_program":true,"action":1,"profiles":7,"local_ports":"8080",)"
                                    R"("local_addresses":"Any","remote_addresses":"LocalSubnet","interface_types":"Any"})"),
       open_http, "unknown", "FIREWALL_ALLOW_RULE_MISSING"},
      {"named interface", report_with(rule("8080", 1, R"(,"interfaces":["eth0"])")), open_http, "unknown",
       "FIREWALL_ALLOW_RULE_MISSING"},
      {"other program", report_with(rule("8080", 1, R"(,"any_program":false)")), open_http, "unknown",
       "FIREWALL_ALLOW_RULE_MISSING"},
      {"profile bits missed", report_with(rule("8080", 1, R"(,"profiles":8)")), open_http, "unknown",
       "FIREWALL_ALLOW_RULE_MISSING"},
      {"negative mask is bits", report_with(rule("8080", 1, R"(,"profiles":-1)")), open_http, "verified_local",
       "FIREWALL_LOCAL_RULES_PRESENT"},
      {"foreign service", report_with(rule("8080", 1, R"(,"service":"other")")), open_http, "unknown",
       "FIREWALL_ALLOW_RULE_MISSING"},
      {"policy managed by state", report_with(rule("8080", 1), R"(,"local_modify_state":2)"), open_http, "unknown",
       "FIREWALL_POLICY_MANAGED"},
      {"policy managed by profile",
       report_with(rule("8080", 1), R"(,"effective_profiles":[{"name":"Public","allow_local":"False"}])"), open_http,
       "unknown", "FIREWALL_POLICY_MANAGED"},
      {"block beats managed policy", report_with(rule("8080", 0), R"(,"local_modify_state":2)"), open_http, "blocked",
       "FIREWALL_EXPLICIT_BLOCK"},
      {"partial", report_with(rule("8080", 1), R"(,"complete":false)"), open_http, "unknown",
       "FIREWALL_INSPECTION_PARTIAL"},
      {"third party", report_with(rule("8080", 1), R"(,"third_party":["Other wall"])"), open_http, "unknown",
       "FIREWALL_THIRD_PARTY"},
      {"no network: no ports", report_with(rule("Any", 0)), {8080, true, std::nullopt, false}, "unknown",
       "FIREWALL_ALLOW_RULE_MISSING"},
      {"unavailable", unavailable_inspection("linux"), open_http, "unknown", "FIREWALL_INSPECTION_PARTIAL"},
  };
  // All rows share one test, so the name printed on failure is what tells them apart.
  for (const VerdictCase& c : cases) {
    const json::Object result = parse_firewall_inspection(c.target, c.report);
    EXPECT_EQ(result.at("state").as_string(), c.state) << c.name;
    EXPECT_EQ(result.at("reason").as_string(), c.reason) << c.name;
  }
}

TEST(FirewallInspectionVerdict, ProfilesThatDisagreeOrAreOff) {
  // One profile blocks the port, the others allow it: neither flag holds.
  json::Object split = report_with(rule("8080", 1, R"(,"profiles":3)") + "," + rule("8080", 0, R"(,"profiles":4)"));
  // The masks 3 and 4 share no bit and together make 7, so each profile has exactly one rule. A
  // block in just one profile is therefore not reported as an explicit block.
  EXPECT_EQ(parse_firewall_inspection(open_http, split).at("reason").as_string(), "FIREWALL_ALLOW_RULE_MISSING");

  json::Object off = report_with("");
  // Switching off one profile of three is enough. The report has no rules either, so this also
  // shows that the inactive reason comes before the missing allow rule.
  off["active_profiles"].as_array()[1].as_object()["enabled"] = false;
  EXPECT_EQ(parse_firewall_inspection(open_http, off).at("reason").as_string(), "FIREWALL_INACTIVE");
}

TEST(FirewallInspectionVerdict, KeepsEveryOtherMemberInPlace) {
  json::Object report = report_with(rule("8080", 1));
  const json::Object result = parse_firewall_inspection(open_http, report);
  // The report already holds state and reason, so the verdict replaces values and adds no member.
  // The sizes must match before the loop, which moves both iterators but tests only one for its
  // end.
  ASSERT_EQ(result.size(), report.size());
  auto in = report.begin();
  for (auto out = result.begin(); out != result.end(); ++out, ++in) {
    EXPECT_EQ(out->key(), in->key());
    // These two are the only values allowed to differ; their keys still have to keep their places.
    if (out->key() != "state" && out->key() != "reason") {
      EXPECT_EQ(out->value(), in->value()) << out->key();
    }
  }
}

TEST(FirewallInspectionPorts, FollowTheTarget) {
  // HTTP comes first, then HTTPS. A port that is not required drops out, and without network
  // access the list is empty whatever ports are set.
  EXPECT_EQ(inspection_ports({80, true, 443, true}), (std::vector<std::uint16_t>{80, 443}));
  EXPECT_EQ(inspection_ports({80, false, 443, true}), (std::vector<std::uint16_t>{443}));
  EXPECT_TRUE(inspection_ports({80, true, 443, false}).empty());
}

}  // namespace
