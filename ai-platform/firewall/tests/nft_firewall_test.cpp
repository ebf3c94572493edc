/*
 * Drives apply_managed_rules and inspect_firewall_blocking against the real nft, each test in a
 * fresh network namespace. SetUp creates the namespace and builds nft_, the runner that enters it;
 * a test then loads rules by hand or applies a JSON request made by input, and reads the result
 * back as nft text or as an inspection report. Comparing whole listings before and after shows
 * that refusals and removals leave other rules alone. TearDown deletes the namespace together with
 * its rules.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "ai-core/json/record.hpp"
#include "ai-platform/firewall/firewall_runner.hpp"
#include "ai-platform/firewall/nft_firewall.hpp"
#include "ai-platform/firewall/nft_ruleset.hpp"

namespace tavrin::platform {
namespace {

constexpr const char* ip_program = "/usr/sbin/ip";
constexpr const char* nft_program = "/usr/sbin/nft";
const std::string program = "/opt/tavrin/tavrin-ai-server";

// Every nft run happens inside a network namespace of the test's own, made
// and removed here; the host's rules are never read or changed.
class NftNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(nft_program, X_OK), 0) << "nft is required (package nftables)";
    ASSERT_EQ(::access(ip_program, X_OK), 0) << "ip is required (package iproute2)";
    // The pid keeps parallel test processes apart, the counter the tests within one process.
    static std::atomic<int> next{0};
    name_ = "tavrin-nft-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
    if (!ip({"netns", "add", name_})) GTEST_SKIP() << "network namespaces are unavailable here (needs root and CAP_SYS_ADMIN)";
    // TearDown runs even after a skip or a failed assertion in SetUp, so this flag keeps it from
    // deleting a namespace that was never made.
    created_ = true;
    // The command is `ip netns exec <name> nft`, so callers pass only nft's own arguments.
    nft_ = system_nft(ip_program, {"netns", "exec", name_, nft_program});
  }
  void TearDown() override {
    if (created_) ip({"netns", "delete", name_});
  }

  static std::optional<std::string> ip(std::vector<std::string> arguments) {
    FirewallRun run;
    run.program = ip_program;
    run.arguments = std::move(arguments);
    return run_firewall_tool_blocking(run);
  }
  void load(const std::string& rules) { ASSERT_TRUE(nft_({"-f", "-"}, rules)) << rules; }
  std::string ruleset() { return nft_({"list", "ruleset"}, std::nullopt).value_or("<failed>"); }
  // nft fails when asked to list a table that does not exist, so an empty string here is how the
  // tests recognise that our table is gone.
  std::string our_table() { return nft_({"list", "table", "inet", "tavrin_ai_server"}, std::nullopt).value_or(""); }

  // Builds the request object apply_managed_rules takes. An empty previous is sent as JSON null,
  // and the refusal cases change single members of the result to make it invalid.
  static json::Value input(FirewallTarget target, bool remove = false, std::string previous = "",
                           std::string program_path = program) {
    json::Object object;
    object.emplace("target", json::to_value(target));
    object.emplace("profiles", json::Array{"Private", "Public"});
    object.emplace("program", program_path);
    object.emplace("previous_program", previous.empty() ? json::Value(nullptr) : json::Value(previous));
    object.emplace("remove", remove);
    return object;
  }

  std::string name_;
  bool created_ = false;
  NftRun nft_;
};

// The comment clause as nft both accepts and prints it: rule name, a space, the digest of the
// program path. The same text therefore serves for loading rules and for searching a listing.
std::string comment(std::string_view rule, std::string_view path = program) {
  return std::string("comment \"") + std::string(rule) + " " + program_digest(path) + "\"";
}

TEST_F(NftNamespace, OpensThePortAndTheInspectionSeesIt) {
  // The values are the HTTP port, whether HTTP is on, the HTTPS port and whether other hosts may
  // connect. Here HTTPS has no port, so only 32180 is to be opened.
  const FirewallTarget target{32180, true, std::nullopt, true};
  EXPECT_EQ(inspect_firewall_blocking(nft_, target, program).at("reason").as_string(), "FIREWALL_ALLOW_RULE_MISSING");

  auto applied = apply_managed_rules(nft_, input(target));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(json::write_compact(*applied),
            R"({"applied":true,"manager":"linux","ports":[32180],"profiles":["Private","Public"],"scope":"all_remote_addresses"})");
  const std::string table = our_table();
  EXPECT_NE(table.find("tcp dport 32180 accept " + comment("TavrinAIServer-Managed-HTTP-v1")), std::string::npos) << table;
  // With no HTTPS port the second rule is a placeholder on 32181: it has a counter but no verdict,
  // so it neither admits nor refuses a connection.
  EXPECT_NE(table.find("tcp dport 32181 counter packets 0 bytes 0 " + comment("TavrinAIServer-Managed-HTTPS-v1")),
            std::string::npos)
      << table;

  const json::Object seen = inspect_firewall_blocking(nft_, target, program);
  EXPECT_EQ(seen.at("state").as_string(), "verified_local") << json::write_compact(seen);
  // Another program's rules are not ours to count.
  EXPECT_NE(inspect_firewall_blocking(nft_, target, "/elsewhere/tavrin-ai-server").at("state").as_string(),
            "verified_local");
}

TEST_F(NftNamespace, ClosedTargetsRefuseOtherHostsAndOpenNothing) {
  // With the last value false nothing is opened, and both configured ports get a refusing rule.
  auto applied = apply_managed_rules(nft_, input({32180, false, 8443, false}));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->at("ports").as_array().size(), 0u);
  const std::string table = our_table();
  // The lo exception keeps the port reachable from this machine, while other hosts get an
  // immediate TCP reset.
  EXPECT_NE(table.find("iifname != \"lo\" tcp dport 32180 reject with tcp reset"), std::string::npos) << table;
  EXPECT_NE(table.find("iifname != \"lo\" tcp dport 8443 reject with tcp reset"), std::string::npos) << table;
  EXPECT_EQ(table.find("dport 32180 accept"), std::string::npos) << table;
  EXPECT_EQ(table.find("dport 8443 accept"), std::string::npos) << table;

  // HTTPS only: the HTTP rule stays closed.
  applied = apply_managed_rules(nft_, input({32180, false, 8443, true}));
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(json::write_compact(applied->at("ports")), "[8443]");
  EXPECT_NE(our_table().find("tcp dport 8443 accept"), std::string::npos);
}

TEST_F(NftNamespace, RefusalsChangeNothing) {
  // The managed rule carries the digest of the old path, so it does not match program. The second
  // table is there to show that foreign rules survive the refusals too.
  load("table inet tavrin_ai_server {\n chain input {\n  type filter hook input priority filter; policy accept;\n"
       "  tcp dport 32180 accept " + comment("TavrinAIServer-Managed-HTTP-v1", "/old/tavrin-ai-server") + "\n }\n}\n"
       "table ip other {\n chain in {\n  type filter hook input priority 10; policy accept;\n  tcp dport 22 accept\n }\n}\n");
  const std::string before = ruleset();
  const FirewallTarget target{32180, true, std::nullopt, true};
  struct Case {
    const char* what;
    json::Value input;
    const char* word;
  };
  json::Value bad_profile = input(target);
  // Profile names are case-sensitive: "public" is refused where "Public" is accepted.
  bad_profile.as_object()["profiles"] = json::Array{"public"};
  json::Value bad_port = input(target);
  // 70000 lies above 65535, the highest TCP port.
  bad_port.as_object()["target"].as_object()["https_port"] = 70000;
  const Case cases[] = {
      {"rules of another program", input(target), "FIREWALL_OWNERSHIP_CONFLICT"},
      {"another file name", input(target, false, "", "/opt/tavrin/other"), "FIREWALL_PROGRAM_INVALID"},
      {"file name in another case", input(target, false, "", "/opt/tavrin/Tavrin-AI-Server"), "FIREWALL_PROGRAM_INVALID"},
      {"Windows file name", input(target, false, "", "/opt/tavrin/tavrin-ai-server.exe"), "FIREWALL_PROGRAM_INVALID"},
      {"relative program", input(target, false, "", "tavrin-ai-server"), "FIREWALL_PROGRAM_INVALID"},
      {"profile", bad_profile, "FIREWALL_PROFILE_INVALID"},
      {"port", bad_port, "FIREWALL_PORT_INVALID"},
  };
  for (const Case& c : cases) {
    const auto applied = apply_managed_rules(nft_, c.input);
    ASSERT_FALSE(applied) << c.what;
    EXPECT_EQ(applied.error(), c.word) << c.what;
    // The whole ruleset is compared after every case, since each one relies on the loaded tables
    // still being as they were.
    EXPECT_EQ(ruleset(), before) << c.what;
  }

  // The executable moved: rules naming the previous program are ours and follow it.
  const auto moved = apply_managed_rules(nft_, input(target, false, "/old/tavrin-ai-server"));
  ASSERT_TRUE(moved) << moved.error();
  // The new rule carries the digest of the new path, so a later request no longer needs to name
  // the previous program.
  EXPECT_NE(our_table().find(comment("TavrinAIServer-Managed-HTTP-v1")), std::string::npos);
}

TEST_F(NftNamespace, ForeignObjectsInOurTableAreAConflict) {
  // The table has our name, but its rule lacks our comment; the name alone does not make the
  // contents ours.
  load("table inet tavrin_ai_server {\n chain input {\n  type filter hook input priority filter; policy accept;\n"
       "  tcp dport 9999 accept\n }\n}\n");
  const std::string before = ruleset();
  // Removal is refused like an update, because deleting the table would take the foreign rule with
  // it.
  for (bool remove : {false, true}) {
    const auto applied = apply_managed_rules(nft_, input({32180, true, std::nullopt, true}, remove));
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "FIREWALL_OWNERSHIP_CONFLICT");
  }
  EXPECT_EQ(ruleset(), before);
}

TEST_F(NftNamespace, AForeignDropPolicyStopsOnlyAnOpening) {
  // A packet must pass every base chain on the input hook, so an accept in our table cannot undo
  // the drop policy of this one.
  load("table ip host {\n chain in {\n  type filter hook input priority 0; policy drop;\n  tcp dport 22 accept\n }\n}\n");
  const FirewallTarget open{32180, true, std::nullopt, true};
  const auto refused = apply_managed_rules(nft_, input(open));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "FIREWALL_MANAGED_POLICY");
  EXPECT_TRUE(our_table().empty());
  EXPECT_EQ(inspect_firewall_blocking(nft_, open, program).at("reason").as_string(), "FIREWALL_POLICY_MANAGED");
  // Closing the port does not depend on the foreign chain letting packets through, so the same
  // host accepts this request.
  EXPECT_TRUE(apply_managed_rules(nft_, input({32180, true, std::nullopt, false})));
}

TEST_F(NftNamespace, InspectionReadsForeignRules) {
  const FirewallTarget open{32180, true, std::nullopt, true};
  struct Case {
    const char* rules;
    const char* state;
    const char* reason;
  };
  const Case cases[] = {
      {"tcp dport { 80, 32000-32200 } drop", "blocked", "FIREWALL_EXPLICIT_BLOCK"},
      {"tcp dport 32180 accept", "verified_local", "FIREWALL_LOCAL_RULES_PRESENT"},
      {"ip saddr 10.0.0.0/8 tcp dport 32180 accept", "unknown", "FIREWALL_ALLOW_RULE_MISSING"},
      {"iifname \"lo\" drop\n  ct state established,related drop\n  udp dport 32180 drop", "unknown",
       "FIREWALL_ALLOW_RULE_MISSING"},
      {"tcp dport 32180 jump elsewhere", "unknown", "FIREWALL_INSPECTION_PARTIAL"},
  };
  for (const Case& c : cases) {
    // Declaring the table first lets the delete succeed when it does not exist yet, so each case
    // replaces the rules of the one before. The chain elsewhere must exist for the jump case to
    // load.
    load(std::string("table ip other\ndelete table ip other\ntable ip other {\n chain elsewhere {\n }\n chain in {\n"
                     "  type filter hook input priority 10; policy accept;\n  ") +
         c.rules + "\n }\n}\n");
    const json::Object seen = inspect_firewall_blocking(nft_, open, program);
    EXPECT_EQ(seen.at("state").as_string(), c.state) << c.rules << "\n" << json::write_compact(seen);
    EXPECT_EQ(seen.at("reason").as_string(), c.reason) << c.rules;
  }
  // HTTP and HTTPS on the same port are refused as a target.
  EXPECT_EQ(inspect_firewall_blocking(nft_, {32180, true, 32180, true}, program).at("reason").as_string(),
            "INVALID_FIREWALL_TARGET");
}

TEST_F(NftNamespace, AFailedVerificationPutsTheOldTableBack) {
  // The starting table holds the closed form, so it differs from the open one requested below, and
  // a table left behind by the failed apply would show.
  ASSERT_TRUE(apply_managed_rules(nft_, input({32180, true, std::nullopt, false})));
  const std::string before = our_table();
  // The read-back after the batch shows something else.
  NftRun lying = [this](const std::vector<std::string>& arguments, std::optional<std::string> in) {
    // Matches the five-argument JSON listing of one table. The other commands, the restoring batch
    // included, still reach the real nft, and our_table calls nft_ directly, so it reads the true
    // state.
    if (arguments.size() == 5 && arguments[1] == "list" && arguments[2] == "table") return std::optional<std::string>("{}");
    return nft_(arguments, std::move(in));
  };
  const auto applied = apply_managed_rules(lying, input({32180, true, std::nullopt, true}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "FIREWALL_APPLY_OR_RECOVERY_REQUIRED");
  EXPECT_EQ(our_table(), before);

  // Without a table before, none after.
  ASSERT_TRUE(apply_managed_rules(nft_, input({32180, true, std::nullopt, true}, true)));
  EXPECT_FALSE(apply_managed_rules(lying, input({32180, true, std::nullopt, true})));
  EXPECT_TRUE(our_table().empty());
}

TEST_F(NftNamespace, RemovalDeletesOnlyOurTable) {
  load("table ip other {\n chain in {\n  type filter hook input priority 10; policy accept;\n  tcp dport 22 accept\n }\n}\n");
  // Taken before our table exists, so equality after the removal shows both that ours is gone and
  // that the other is intact.
  const std::string other = ruleset();
  ASSERT_TRUE(apply_managed_rules(nft_, input({32180, true, std::nullopt, true})));
  const auto removed = apply_managed_rules(nft_, input({32180, true, std::nullopt, true}, true));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(json::write_compact(*removed), R"({"applied":true,"manager":"linux","ports":[],"removed":true})");
  EXPECT_EQ(ruleset(), other);
  EXPECT_TRUE(apply_managed_rules(nft_, input({32180, true, std::nullopt, true}, true))) << "nothing to remove";
}

}  // namespace
}  // namespace tavrin::platform
