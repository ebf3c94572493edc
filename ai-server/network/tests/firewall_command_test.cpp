// The elevated firewall commands through the built server program. Every
// run that reaches nft happens inside a network namespace of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "ai-core/config/security_record.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/network/network_rules.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/firewall/nft_ruleset.hpp"
#include "ai-server/tests/server_process.hpp"
#include "ai-updater/contract/updater_config.hpp"
#include "test-support/test_ca.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using tavrin::testing::read_file;
using tavrin::testing::temp_folder;
using tavrin::testing::write_file;
using tavrin::test_support::shell_quoted;
using namespace std::string_literals;

struct CommandRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Members build the folder tree before SetUp runs, so a test can start from a program that has no
// config.json yet and call install() when it needs one.
class FirewallCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the updater's configuration is root's alone (needs root)";
  }
  // The layout is made with ordinary calls that also work without root, so an unprivileged run
  // reaches the skip in SetUp.
  FirewallCommands() {
    fs::create_directories(root);
    ::chmod(root.c_str(), 0700);
    fs::create_directories(data);
    fs::create_directories(bin);
    // The service's main process is the command itself: its image is the server program.
    write_file(bin / "systemctl", "#!/bin/sh\nprintf 'MainPID=%s\\nActiveState=active\\n' \"$PPID\"\n");
    fs::permissions(bin / "systemctl", fs::perms::owner_all);
    fs::create_directories(server_program.parent_path());
    fs::copy_file(TAVRIN_TEST_SERVER_BINARY, server_program);
    // An unprivileged run reaches it too.
    ::chmod(base.c_str(), 0711);
  }
  void install() { install(server_program); }
  // The two zeros leave the server's uid unrecorded. An assertion that fails here ends this helper
  // but not the calling test, which goes on with the failure recorded.
  void install(const fs::path& program) {
    ASSERT_TRUE(updater::write_config_json(root / "config.json", {program.string(), data.string(), 0, 0}));
  }
  // The program under `prefix` (nothing, setpriv, ip netns exec), with our system data folder and systemctl.
  CommandRun run(const std::vector<std::string>& args, const std::string& prefix = "",
          const std::string& program = {}) {
    std::string command = "TAVRIN_TEST_VAR_LIB=" + shell_quoted(base.string()) + " PATH=" + shell_quoted(bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin") +
                          " " + prefix + " " + shell_quoted(program.empty() ? server_program.string() : program);
    for (const auto& arg : args) command += " " + shell_quoted(arg);
    // The outer shell opens both files before it starts the prefix, so a program that has dropped
    // to another user still writes its output there.
    command += " >" + shell_quoted((base / "out").string()) + " 2>" + shell_quoted((base / "err").string());
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not an exit code: an exit with 1 has to be unpacked by
    // WEXITSTATUS. The next run truncates both files, so their text is copied into the result now.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(base / "out"), read_file(base / "err")};
  }
  // Replaces the whole file with default settings plus these two values; a second call therefore
  // keeps nothing from the first.
  void settings(AccessMode access, std::uint16_t port = 32180) {
    Settings value;
    value.access = access;
    value.port = port;
    write_file(data / "settings.json", json::to_pretty(value));
  }
  // A plan as the server would make it for the saved settings.
  std::string plan(std::uint64_t expires_at, std::string id = "0123456789abcdef0123456789abcdef") {
    // The same secret goes into security.json and into both HMACs below, so the command can
    // recompute them from the data folder.
    Security security;
    security.secret = "command-secret";
    write_file(data / "security.json", json::to_pretty(security));
    // Reads back what settings() wrote, so settings() has to run first.
    Settings saved = json::read_json<Settings>(read_file(data / "settings.json")).value();
    PlanDocument document;
    document.id = id;
    document.expires_at = expires_at;
    // The baseline ties the plan to the configuration it was made for. With port 32180 saved now
    // and 32190 saved later, the configuration text differs and the baseline no longer matches.
    document.baseline = keyed_hmac_hex(security.secret, network_configuration_text(saved, TlsState{}));
    document.target = firewall_target_for(saved, std::nullopt);
    document.profiles = {"Private"};
    // What the inspection of a firewall without foreign policy sees.
    document.observed_profiles = firewall_baseline_view(platform::ruleset_report(json::Object{}, server_program.native()));
    // The MAC text is derived from the document, so the fields above have to be filled in first.
    document.mac = keyed_hmac_hex(security.secret, firewall_plan_mac_text(document));
    write_file(data / "firewall-plans" / (id + ".json"), json::to_pretty(document));
    return id;
  }

  // Declared first because the paths below are built from it, and members are initialised in the
  // order of declaration.
  fs::path base = temp_folder("firewall-commands");
  // Holds config.json and the journal firewall/state.json. Its parent, the base folder, is what
  // TAVRIN_TEST_VAR_LIB names.
  fs::path root = base / "Tavrin-AI-Server-Updater";
  // The command learns this path from config.json, where install() records it.
  fs::path data = base / "data";
  fs::path bin = base / "bin";
  // The test build of the server under the name the firewall rules know it by.
  fs::path server_program = base / "program" / "tavrin-ai-server";
};

// Seconds of the real clock: the command is a separate process, so a plan's expiry has to be set
// against the time that process sees.
std::uint64_t now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// Nothing here needs a namespace, because each run is expected to stop at a refusal before it
// touches the firewall.
TEST_F(FirewallCommands, RefusalsBeforeAnyChange) {
  struct Case {
    std::vector<std::string> args;
    const char* code;
  };
  const Case arguments[] = {
      {{"--apply-network-plan"}, "INVALID_FIREWALL_ARGUMENTS"},
      {{"--apply-network-plan", "a", "b"}, "INVALID_FIREWALL_ARGUMENTS"},
      {{"--sync-network-firewall", "x"}, "INVALID_FIREWALL_ARGUMENTS"},
      {{"--remove-managed-firewall", "x"}, "INVALID_FIREWALL_ARGUMENTS"},
      {{"--sync-network-firewall"}, "FIREWALL_INSTALLED_SERVICE_REQUIRED"},  // no config.json
  };
  for (const Case& c : arguments) {
    const CommandRun result = run(c.args);
    EXPECT_EQ(result.status, 1);
    // Compares the whole of stderr, so a refusal has to print its code and a newline and nothing
    // more.
    EXPECT_EQ(result.err, std::string(c.code) + "\n") << c.args.front();
  }
  // config.json still does not exist at this point, and the same command as root reports the
  // missing installation. The different code shows that the missing privilege is reported first.
  const CommandRun unprivileged = run({"--sync-network-firewall"}, "setpriv --reuid=65534 --regid=65534 --clear-groups");
  EXPECT_EQ(unprivileged.err, "FIREWALL_SYSTEM_AUTHORIZATION_REQUIRED\n");

  install();
  // The same bytes under the same file name, in another folder than the program recorded in
  // config.json. The location alone tells the two apart.
  fs::copy_file(TAVRIN_TEST_SERVER_BINARY, base / "tavrin-ai-server");
  fs::permissions(base / "tavrin-ai-server", fs::perms::owner_all);
  EXPECT_EQ(run({"--sync-network-firewall"}, "", (base / "tavrin-ai-server").string()).err,
            "FIREWALL_INSTALLED_SERVICE_REQUIRED\n")
      << "a copy of the program";
  // A plan id is 32 lowercase hexadecimal characters: one too few, one too many and uppercase
  // letters are refused by their form. No plan was written here, so a later step could not give
  // this code.
  for (const std::string& id : {std::string(31, 'a'), std::string(33, 'a'), "0123456789ABCDEF0123456789abcdef"s})
    EXPECT_EQ(run({"--apply-network-plan", id}).err, "INVALID_FIREWALL_PLAN\n") << id;
}

TEST_F(FirewallCommands, StaleOrChangedPlansAreRefusedAndKept) {
  install();
  settings(AccessMode::network);
  // Past the 300 s window by a margin, so a slow start of the command (a
  // loaded machine, a sanitizer build) cannot bring it back inside.
  const std::string ahead = plan(now() + 310);
  EXPECT_EQ(run({"--apply-network-plan", ahead}).err, "FIREWALL_PLAN_STALE_OR_INVALID\n");
  // 200 s lies inside the 300 s window, so the expiry cannot be the cause of the next refusal.
  const std::string id = plan(now() + 200);
  settings(AccessMode::network, 32190);  // the port changed after the plan was made
  const CommandRun changed = run({"--apply-network-plan", id});
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.err, "FIREWALL_PLAN_STALE_OR_INVALID\n");
  // A refusal leaves the plan in place and starts no journal, so neither the request nor the
  // updater's record is altered by the attempt.
  EXPECT_TRUE(fs::exists(data / "firewall-plans" / (id + ".json")));
  EXPECT_FALSE(fs::exists(root / "firewall" / "state.json"));
}

// The commands inside a namespace of the test's own.
class FirewallCommandsInNamespace : public FirewallCommands {
 protected:
  // Replaces the root check of the base fixture: without root, adding the namespace fails and the
  // test is skipped here instead. A missing nft or ip is a failure, not a skip.
  void SetUp() override {
    ASSERT_EQ(::access("/usr/sbin/nft", X_OK), 0) << "nft is required (package nftables)";
    ASSERT_EQ(::access("/usr/sbin/ip", X_OK), 0) << "ip is required (package iproute2)";
    // The counter separates the tests of one process and the pid separates test processes running
    // side by side, so two namespaces do not get the same name.
    static std::atomic<int> next{0};
    name = "tavrin-cmd-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
    if (std::system(("/usr/sbin/ip netns add " + name + " 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "network namespaces are unavailable here (needs root and CAP_SYS_ADMIN)";
    // Set once the namespace exists. GoogleTest calls TearDown after a skip or failure in SetUp
    // too, and this flag keeps it from deleting a namespace that was not made.
    created = true;
    install();
  }
  void TearDown() override {
    if (created) std::system(("/usr/sbin/ip netns delete " + name).c_str());
  }
  std::string in_namespace() const { return "/usr/sbin/ip netns exec " + name; }
  // Standard input comes from a file even when there is no input, so nft cannot wait on the test's
  // own. The arguments are split by the shell; "-f -" makes nft read its rules from that file.
  // Errors are merged into the returned text.
  std::string nft(const std::string& args, const std::string& input = "") {
    const fs::path file = base / "nft-input";
    write_file(file, input);
    const std::string command = in_namespace() + " /usr/sbin/nft " + args + " <" + shell_quoted(file.string()) + " >" +
                                shell_quoted((base / "nft-out").string()) + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << args << ": " << read_file(base / "nft-out");
    return read_file(base / "nft-out");
  }
  // Reads the file afresh on each call, so the object shows the state after the latest command and
  // an object kept earlier does not change.
  json::Object journal() {
    return json::parse_value(read_file(root / "firewall" / "state.json")).value().as_object();
  }
  std::string name;
  bool created = false;
};

TEST_F(FirewallCommandsInNamespace, SyncThenRemoveWithBrokenSettings) {
  settings(AccessMode::network);
  const CommandRun synced = run({"--sync-network-firewall"}, in_namespace());
  ASSERT_EQ(synced.status, 0) << synced.err;
  // The whole line is compared, including the order of its members. No plan has chosen any
  // profiles yet, so the sync reports the three of them.
  EXPECT_EQ(synced.out,
            R"({"applied":true,"manager":"linux","ports":[32180],"profiles":["Domain","Private","Public"],"scope":"all_remote_addresses"})"
            "\n");
  EXPECT_NE(nft("list table inet tavrin_ai_server").find("tcp dport 32180 accept"), std::string::npos);
  json::Object entry = journal();
  EXPECT_EQ(entry.at("phase").as_string(), "completed");
  EXPECT_FALSE(entry.at("authorized").as_bool()) << "no earlier authorisation";
  EXPECT_EQ(entry.at("pending_until").to_number<std::int64_t>(), 0);

  // A table of another owner on the same hook. It must survive the removal, which shows that the
  // command takes out its own table and does not flush the ruleset.
  nft("-f -", "table ip other {\n chain in {\n  type filter hook input priority 10; policy accept;\n  tcp dport 22 accept\n }\n}\n");
  // Both files stop being valid JSON, so the removal has to succeed without a readable
  // configuration.
  write_file(data / "settings.json", "{broken");
  write_file(data / "tls" / "state.json", "{broken");
  const CommandRun removed = run({"--remove-managed-firewall"}, in_namespace());
  ASSERT_EQ(removed.status, 0) << removed.err;
  const std::string ruleset = nft("list ruleset");
  EXPECT_EQ(ruleset.find("tavrin_ai_server"), std::string::npos) << ruleset;
  EXPECT_NE(ruleset.find("tcp dport 22 accept"), std::string::npos) << ruleset;
  entry = journal();
  // The target still carries port 32180 although settings.json cannot be parsed now. The entry
  // describes a closed state: network is false and there is no HTTPS port.
  EXPECT_EQ(json::write_compact(entry.at("target")),
            R"({"http_port":32180,"http_required":true,"https_port":null,"network":false})");
  EXPECT_FALSE(entry.at("authorized").as_bool());
  struct stat info {};
  ASSERT_EQ(::stat((root / "firewall" / "state.json").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions, which must let root alone read
  // and write the journal.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(FirewallCommandsInNamespace, AForeignBlockNeedsAReviewAndNothingChanges) {
  settings(AccessMode::network);
  // In nftables a drop in one base chain is final, whatever another chain on the same hook
  // accepts. An accept rule in our table could not open port 32180 past this one.
  nft("-f -", "table ip other {\n chain in {\n  type filter hook input priority 10; policy accept;\n"
              "  tcp dport 32180 drop\n }\n}\n");
  // The foreign rules hold no counter statement, so the two listings can be compared as plain text
  // without traffic changing them.
  const std::string before = nft("list ruleset");
  const CommandRun result = run({"--sync-network-firewall"}, in_namespace());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "FIREWALL_BLOCK_REQUIRES_MANUAL_REVIEW\n");
  EXPECT_EQ(nft("list ruleset"), before);
}

TEST_F(FirewallCommandsInNamespace, ApplyingAPlanAuthorisesAndRemovesIt) {
  settings(AccessMode::network);
  // The full 300 s is the far edge of the accepted window. Time that passes before the command
  // reads its clock only shortens the remainder, so the plan stays inside.
  const std::string id = plan(now() + 300);
  const CommandRun applied = run({"--apply-network-plan", id}, in_namespace());
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(std::count(applied.out.begin(), applied.out.end(), '\n'), 1);
  const std::string table = nft("list table inet tavrin_ai_server");
  EXPECT_NE(table.find("tcp dport 32180 accept"), std::string::npos) << table;
  // The plan's target was made without HTTPS, and the neighbouring port 32181 gets a rule that
  // begins with a counter rather than an accept.
  EXPECT_NE(table.find("tcp dport 32181 counter"), std::string::npos) << table;
  const json::Object entry = journal();
  EXPECT_TRUE(entry.at("authorized").as_bool());
  // Applying a plan opens a pending period counted from the journal's own time: an entry made at T
  // is pending until T + 300. A plain sync, as tested above, leaves 0 here.
  EXPECT_EQ(entry.at("pending_until").to_number<std::int64_t>(), entry.at("at").to_number<std::int64_t>() + 300);
  EXPECT_EQ(json::write_compact(entry.at("profiles")), R"(["Private"])");
  // A plan that was applied is used up, unlike a refused one, which stays on disk.
  EXPECT_FALSE(fs::exists(data / "firewall-plans" / (id + ".json")));

  // A later sync keeps the authorisation and the profiles.
  ASSERT_EQ(run({"--sync-network-firewall"}, in_namespace()).status, 0);
  EXPECT_TRUE(journal().at("authorized").as_bool());
  EXPECT_EQ(json::write_compact(journal().at("profiles")), R"(["Private"])");
}

// The files that the server's account wrote: accepted as the server's, by
// the uid recorded at installation or, without one, by the account's own;
// an unprivileged user's files otherwise are refused. The account database
// the command sees is a file of the test's, mounted in a namespace of its own.
TEST_F(FirewallCommandsInNamespace, FilesOfTheServersAccountAreItsOwn) {
  constexpr uid_t server_uid = 64101;
  constexpr uid_t other_uid = 64102;
  const std::string system_accounts = read_file("/etc/passwd");
  std::string accounts;
  // Copies the account list line by line. For a last line without a newline, find gives npos, min
  // turns that into the size, and the next start lies past the end, which stops the loop.
  for (std::size_t at = 0; at < system_accounts.size();) {
    const std::size_t end = std::min(system_accounts.find('\n', at), system_accounts.size());
    const std::string entry = system_accounts.substr(at, end - at);
    // Leaves out an account of this name that the machine may already have; otherwise the list
    // without the account could still contain it.
    if (!entry.empty() && !entry.starts_with("tavrin-ai-server:")) accounts += entry + "\n";
    at = end + 1;
  }
  write_file(base / "passwd-without", accounts);
  write_file(base / "passwd-with", accounts + "tavrin-ai-server:x:" + std::to_string(server_uid) + ":" +
                                       std::to_string(server_uid) + "::/nonexistent:/usr/sbin/nologin\n");
  // Ends in a shell script whose $0 is the account file; the program and arguments that run()
  // appends become "$@". The quoting keeps the outer shell from expanding either. The bind mount
  // lives in a private mount namespace, so the machine's own /etc/passwd is not covered.
  const auto with_accounts = [&](const std::string& file) {
    return in_namespace() + " /usr/bin/unshare --mount --propagation private /bin/sh -c " +
           shell_quoted("mount --bind \"$0\" /etc/passwd && exec \"$@\"") + " " + shell_quoted((base / file).string());
  };
  const auto own = [](const fs::path& file, uid_t owner) { ASSERT_EQ(::chown(file.c_str(), owner, owner), 0) << file; };

  struct Case {
    const char* label;
    // Zero stands for no uid recorded, which leaves the account list to decide.
    std::uint32_t recorded;  // Config.server_uid
    const char* accounts;
    uid_t owner;
    const char* code;  // empty: applied
  };
  // The first row leaves the account out, so the recorded uid has to be enough by itself. The
  // second has both and still refuses a file of another uid. The last has neither, so even the uid
  // accepted in the first row is refused.
  const Case cases[] = {
      {"recorded uid, its files", server_uid, "passwd-without", server_uid, ""},
      {"recorded uid, another user's files", server_uid, "passwd-with", other_uid, "FIREWALL_LOCAL_CONFIGURATION_REQUIRED"},
      {"the account's uid, its files", 0, "passwd-with", server_uid, ""},
      {"the account's uid, another user's files", 0, "passwd-with", other_uid, "FIREWALL_LOCAL_CONFIGURATION_REQUIRED"},
      {"no account, a user's files", 0, "passwd-without", server_uid, "FIREWALL_LOCAL_CONFIGURATION_REQUIRED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(updater::write_config_json(root / "config.json", {server_program.string(), data.string(), c.recorded, c.recorded}));
    settings(AccessMode::network);
    write_file(data / "tls" / "state.json", json::to_pretty(TlsState{}));
    // The files are written first and handed over afterwards, in every round, so the owner is the
    // one the row names whatever the round before left.
    own(data / "settings.json", c.owner);
    own(data / "tls" / "state.json", c.owner);
    const CommandRun synced = run({"--sync-network-firewall"}, with_accounts(c.accounts));
    // An empty code means success: nothing on stderr and status 0. Otherwise the code alone is
    // printed and the status is 1.
    EXPECT_EQ(synced.err, *c.code ? std::string(c.code) + "\n" : std::string());
    EXPECT_EQ(synced.status, *c.code ? 1 : 0);
  }

  // A plan and the security record the server wrote under its account, on
  // a firewall without our table, as the plan saw it.
  nft("delete table inet tavrin_ai_server");
  ASSERT_TRUE(updater::write_config_json(root / "config.json", {server_program.string(), data.string(), 0, 0}));
  settings(AccessMode::network);
  const std::string id = plan(now() + 300);
  // plan() has just written security.json and the plan file, so the owners can be set only after
  // it.
  for (const fs::path& file : {data / "settings.json", data / "tls" / "state.json", data / "security.json"})
    own(file, server_uid);
  // The plan is now the one file with a foreign owner, so the refusal must come from the plan
  // itself and not from the settings, TLS state or security record.
  own(data / "firewall-plans" / (id + ".json"), other_uid);
  EXPECT_EQ(run({"--apply-network-plan", id}, with_accounts("passwd-with")).err,
            "FIREWALL_LOCAL_CONFIGURATION_REQUIRED\n");
  // The same id is applied again with nothing but the owner changed, which also shows that the
  // refusal did not consume the plan.
  own(data / "firewall-plans" / (id + ".json"), server_uid);
  const CommandRun applied = run({"--apply-network-plan", id}, with_accounts("passwd-with"));
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_FALSE(fs::exists(data / "firewall-plans" / (id + ".json")));
}

// The server inside its namespace and a second namespace for another host of
// the LAN, joined by a veth pair; 10.x addresses exist only inside the two.
class FirewallWithLanPeer : public FirewallCommandsInNamespace {
 protected:
  void SetUp() override {
    FirewallCommandsInNamespace::SetUp();
    // A skip or a failed assertion leaves just the base SetUp, not this one, so the outcome has to
    // be asked for before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    peer = name + "-peer";
    ASSERT_EQ(std::system(("/usr/sbin/ip netns add " + peer).c_str()), 0);
    peer_created = true;
    // The order matters: the link must exist before it can take an address or come up. Its far end
    // is created directly inside the peer's namespace. Loopback is brought up too, since a new
    // namespace starts with it down and local() uses 127.0.0.1.
    for (const std::string& step : {"-n " + name + " link add tvs0 type veth peer name tvp0 netns " + peer,
                                    "-n " + name + " addr add " + server_address + "/24 dev tvs0",
                                    "-n " + name + " link set tvs0 up", "-n " + name + " link set lo up",
                                    "-n " + peer + " addr add 10.231.0.2/24 dev tvp0",
                                    "-n " + peer + " link set tvp0 up"})
      ASSERT_EQ(std::system(("/usr/sbin/ip " + step).c_str()), 0) << step;
  }
  void TearDown() override {
    // The server is stopped before the namespaces it runs and talks in are deleted.
    server.reset();
    if (peer_created) std::system(("/usr/sbin/ip netns delete " + peer).c_str());
    FirewallCommandsInNamespace::TearDown();
  }
  // The server in its namespace; the stand-in systemctl names it as the service.
  void start_server() {
    server = std::make_unique<tavrin::testing::ServerProcess>(
        std::vector<std::string>{"--data-dir", data.string()},
        tavrin::testing::ServerLaunch{.binary = server_program.string(), .launcher = {"/usr/sbin/ip", "netns", "exec", name}});
    // Waits until the server listens, so the first request cannot come too early. The expected
    // line fixes port 32180, so settings() has to run first with its default port.
    ASSERT_EQ(server->read_line(), "SERVER_READY port=32180 transport=http") << server->stderr_text();
    // The service is now a process apart from the command, so the script prints the server's pid
    // in place of its own parent's.
    write_file(bin / "systemctl", "#!/bin/sh\nprintf 'MainPID=" + std::to_string(server->pid()) +
                                      "\\nActiveState=active\\n'\n");
  }
  // curl from inside a namespace: the HTTP status, or "exit N" when no answer came.
  std::string fetch(const std::string& from, const std::string& url, const std::string& body = "",
                    const std::string& method = "GET") {
    std::string command = "/usr/sbin/ip netns exec " + from + " curl -s --max-time 10 -X " + method +
                          " -o " + shell_quoted((base / "body").string()) + " -w '%{http_code}'";
    if (!body.empty()) {
      write_file(base / "request", body);
      command += " -H 'content-type: application/json' --data-binary @" + shell_quoted((base / "request").string());
    }
    command += " " + shell_quoted(url) + " >" + shell_quoted((base / "status").string()) + " 2>/dev/null";
    const int status = std::system(command.c_str());
    // Without its fail option curl exits with 0 for an HTTP error, so a 404 is returned as "404".
    // "exit 7" means that no connection was made.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return read_file(base / "status");
  }
  // Holds the answer to the latest fetch; the next one overwrites the file, so callers keep a copy
  // of what they need later.
  json::Object answer_body() { return json::parse_value(read_file(base / "body")).value().as_object(); }
  std::string local(const std::string& path) { return "http://127.0.0.1:32180" + path; }
  // A plan made by the server for `diagnostic`, applied by the command in the namespace.
  void apply_plan_for(const json::Value& diagnostic) {
    json::Object request;
    request["diagnostic"] = diagnostic;
    // The proposal is sent twice, here by itself and below inside the plan request, where
    // configuration_id and checked_at tie the plan to this diagnosis.
    ASSERT_EQ(fetch(name, local("/api/v1/network/diagnostics"), json::write_compact(diagnostic), "POST"), "200");
    const json::Object checked = answer_body();
    request["configuration_id"] = checked.at("configuration_id");
    request["checked_at"] = checked.at("checked_at");
    request["profiles"] = json::Array{"Private"};
    ASSERT_EQ(fetch(name, local("/api/v1/network/firewall-plan"), json::write_compact(request), "POST"), "200")
        << read_file(base / "body");
    // Makes a string of its own, because the object that answer_body() returns is gone at the end
    // of the statement.
    const std::string id(answer_body().at("id").as_string());
    const CommandRun applied = run({"--apply-network-plan", id}, in_namespace());
    ASSERT_EQ(applied.status, 0) << applied.err;
    EXPECT_EQ(std::count(applied.out.begin(), applied.out.end(), '\n'), 1) << applied.out;
    EXPECT_FALSE(fs::exists(data / "firewall-plans" / (id + ".json")));
  }

  const std::string server_address = "10.231.0.1";
  std::string peer;
  bool peer_created = false;
  std::unique_ptr<tavrin::testing::ServerProcess> server;
};

TEST_F(FirewallWithLanPeer, ThePeerConnectsOnlyWhileThePlanOpensThePort) {
  settings(AccessMode::network);
  start_server();
  const std::string from_peer = "http://" + server_address + ":32180/health";
  ASSERT_EQ(fetch(peer, from_peer), "200") << "no rule yet: the namespace accepts";

  ASSERT_EQ(fetch(name, local("/api/v1/network/diagnostics"), "{}", "POST"), "200");
  bool listed = false;
  const json::Object diagnostic = answer_body();
  // The list may hold other addresses too, so it is searched for the one entry with both the veth
  // address and the scope of a server interface.
  for (const auto& url : diagnostic.at("reconnect_urls").as_array())
    listed |= url.as_object().at("url").as_string() == "http://" + server_address + ":32180/settings" &&
              url.as_object().at("scope").as_string() == "server_interface";
  EXPECT_TRUE(listed) << read_file(base / "body");

  // A plan for local access closes the port to other hosts while the server still listens on all of them.
  ASSERT_EQ(fetch(name, local("/api/v1/settings")), "200");
  json::Object closed = answer_body();
  // Changes the proposal alone. The server keeps its saved network access and goes on listening,
  // so a failed connection from the peer must come from the firewall.
  closed["access"] = "local";
  json::Object closing;
  closing["settings"] = closed;
  apply_plan_for(closing);
  EXPECT_EQ(fetch(peer, from_peer), "exit 7") << "reset by our rule";
  EXPECT_EQ(fetch(name, local("/health")), "200") << "loopback always works";

  // An empty proposal stands for the saved settings, which still ask for network access, so this
  // plan opens the port again.
  apply_plan_for(json::Object{});
  EXPECT_EQ(fetch(peer, from_peer), "200");
  EXPECT_EQ(fetch(name, local("/health")), "200");
  const std::string table = nft("list table inet tavrin_ai_server");
  EXPECT_NE(table.find("tcp dport 32180 accept"), std::string::npos) << table;
  // The closing rule must be gone and not merely preceded by an accept: the second plan replaces
  // the content of the table.
  EXPECT_EQ(table.find("reject"), std::string::npos) << table;
  const json::Object entry = journal();
  EXPECT_TRUE(entry.at("authorized").as_bool());
  EXPECT_EQ(entry.at("pending_until").to_number<std::int64_t>(), entry.at("at").to_number<std::int64_t>() + 300);
}

}  // namespace
}  // namespace tavrin::server
