// reconcile_network on temporary roots: the refusals with a firewall tool
// that must never run, and the decisions against nft in a network namespace
// of the test's own.
#include "ai-updater/network/network_reconciliation.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "ai-core/network/network_rules.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/firewall/firewall_runner.hpp"
#include "ai-updater/platform/tests/updater_test_support.hpp"

namespace tavrin::updater {
namespace {
namespace fs = std::filesystem;

constexpr const char* ip_program = "/usr/sbin/ip";
constexpr const char* nft_program = "/usr/sbin/nft";
// A fixed clock, so a pending time can be placed exactly one second ahead of it.
constexpr std::uint64_t now_seconds = 1'900'000'000;

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed by the end of the statement and
  // the next call reads the full content.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The code, or "" for success.
std::string outcome(const CodeResult<void>& result) { return result ? std::string() : result.error(); }

// Text that does not parse throws from value(), which fails the test instead of letting it go on
// with an empty value.
json::Value parsed(std::string_view text) { return json::parse_value(text).value(); }

// A storage root with the firewall folder, a data folder with its
// network-configuration lock, an installed server and a journal that
// authorises it.
class Installation {
 public:
  Installation() {
    write(server, "server");
    write(data / "firewall-plans" / "configuration.lock", "");
    config = Config{server.string(), data.string(), 0, 0};
    // The ASSERT macros cannot be used in a constructor, so a broken setup ends the program.
    if (!platform::create_storage_directory(folder())) std::abort();
    // Matches what an absent settings file yields: port 32180 with local access, completed and
    // nothing pending. An unchanged Installation is therefore already in line, and a test changes
    // just what it is about. "note" is a member reconcile_network does not know, there to show
    // that it survives a rewrite.
    journal = json::Object{{"authorized", true},
                           {"phase", "completed"},
                           {"program", server.string()},
                           {"profiles", json::Array{"Private", "Public"}},
                           {"target", firewall_target_value({32180, true, std::nullopt, false})},
                           {"pending_until", 0},
                           {"note", json::Object{{"kept", json::Array{1, 2.5, "x"}}}}};
  }

  fs::path folder() const { return storage.root() / "firewall"; }
  fs::path journal_file() const { return folder() / "state.json"; }

  void save_journal() const { save_journal_text(json::write_compact(journal)); }
  // Takes raw text so that a journal which is not an object can be stored too. The protection is
  // needed for the file to pass the access check, otherwise a test would see that refusal instead
  // of its own.
  void save_journal_text(const std::string& text) const {
    write(journal_file(), text);
    if (!platform::protect_storage_file(journal_file())) std::abort();
  }
  json::Object saved_journal() const { return parsed(testing::slurp(journal_file())).as_object(); }

  CodeResult<void> reconcile(platform::NftRun nft, std::uint64_t now = now_seconds) const {
    // The time is captured by value, so the clock stands still for the whole call.
    return reconcile_network(config, ReconcileOptions{std::move(nft), [now] { return now; }});
  }

  // Declared before `data` and `server`, whose initializers take their paths from it; members are
  // initialized in the order of declaration.
  testing::StorageFixture storage;
  fs::path data = storage.base() / "data";
  fs::path server = storage.base() / "install" / "tavrin-ai-server";
  Config config;
  json::Object journal;
};

// An nft that must not be reached: each run is counted and fails.
struct CountedNft {
  // Shared, because the returned function holds its own copy of the pointer and may itself be
  // copied; all copies add to the same count the test reads.
  std::shared_ptr<int> runs = std::make_shared<int>(0);
  platform::NftRun run() const {
    return [runs = runs](const std::vector<std::string>&, std::optional<std::string>) -> std::optional<std::string> {
      ++*runs;
      return std::nullopt;
    };
  }
};

// Covers both directions of looseness: member order does not matter, but array order, letter case,
// a surplus null member and the written form of a number do.
TEST(NetworkTarget, JsonEqualityKeepsNumberForms) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {R"({"a":1,"b":[true,null]})", R"({"b":[true,null],"a":1})", true},
      {"1", "1.0", false},
      {"-1", "-1", true},
      {"-1", "-1.0", false},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {"[1,2]", "[2,1]", false},
      {R"("x")", R"("X")", false},
      {"null", "{}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_equal(parsed(c.a), parsed(c.b)), c.equal) << c.a << " " << c.b;
}

TEST(NetworkSettingsFile, ReadAsOneObjectWithinTheLimit) {
  const fs::path folder = testing::make_temporary_folder("network-settings");
  const fs::path file = folder / "settings.json";
  // The same missing path gives an empty object or a refusal, depending on the flag alone.
  EXPECT_EQ(read_network_settings(file, true).value(), json::Object{});
  EXPECT_EQ(read_network_settings(file, false).error(), "FIREWALL_CONFIGURATION_UNSAFE");
  // Ten bytes long. Padding of the limit less ten therefore ends exactly at the limit, and one
  // space more pushes the closing brace past it, where it is cut off and the parse fails.
  const std::string object = R"({"port":1})";
  const struct {
    const char* label;
    std::string bytes;
    const char* code;  // empty: read
  } cases[] = {
      {"object", object, ""},
      {"ends at the limit, more beyond", object + std::string(network_settings_limit - object.size(), ' ') + "x", ""},
      {"ends past the limit", std::string(network_settings_limit - object.size() + 1, ' ') + object,
       "FIREWALL_CONFIGURATION_INVALID"},
      {"byte-order mark", "\xEF\xBB\xBF" + object, "FIREWALL_CONFIGURATION_INVALID"},
      {"a list", "[1]", "FIREWALL_CONFIGURATION_INVALID"},
      {"trailing text", object + " {}", "FIREWALL_CONFIGURATION_INVALID"},
  };
  // Every case overwrites the same file, and the label names the one that failed.
  for (const auto& c : cases) {
    write(file, c.bytes);
    const auto read = read_network_settings(file, true);
    EXPECT_EQ(read ? std::string() : read.error(), c.code) << c.label;
  }
  // The link leads to a file with valid content, so the refusal can come from the link alone.
  write(folder / "real.json", object);
  fs::remove(file);
  fs::create_symlink(folder / "real.json", file);
  EXPECT_EQ(read_network_settings(file, true).error(), "FIREWALL_CONFIGURATION_UNSAFE");
  fs::remove(file);
  // A directory can be opened for reading, so it is the regular-file test that has to refuse this
  // one.
  fs::create_directory(file);
  EXPECT_EQ(read_network_settings(file, true).error(), "FIREWALL_CONFIGURATION_UNSAFE");
  fs::remove_all(folder);
}

// Each case breaks one thing in an otherwise valid installation. The cases roughly follow the
// order of the checks in reconcile_network, from the folder and journal through the lock to the
// settings, and all of them must end before the firewall is inspected.
TEST(ReconcileRefusals, NothingRunsAndTheJournalStays) {
  struct Case {
    const char* label;
    // Runs after the valid journal has been saved, so a case that edits the journal has to save it
    // again itself.
    std::function<void(Installation&)> change;
    const char* code;
  };
  const auto member = [](const char* key, json::Value value) {
    // Key and value are captured by copy, since the returned function runs long after this call
    // has ended.
    return [key, value](Installation& i) {
      i.journal[key] = value;
      i.save_journal();
    };
  };
  const auto drop = [](const char* key) {
    return [key](Installation& i) {
      i.journal.erase(key);
      i.save_journal();
    };
  };
  const Case cases[] = {
      {"no firewall folder", [](Installation& i) { fs::remove_all(i.folder()); }, "UPDATER_NOT_INSTALLED"},
      {"no journal", [](Installation& i) { fs::remove(i.journal_file()); }, "UPDATER_NOT_INSTALLED"},
      {"journal readable by others", [](Installation& i) { fs::permissions(i.journal_file(), fs::perms::others_read, fs::perm_options::add); },
       "UPDATE_STORAGE_UNSAFE"},
      {"journal a list", [](Installation& i) { i.save_journal_text("[]"); }, "FIREWALL_CONFIGURATION_INVALID"},
      {"authorized false", member("authorized", false), "FIREWALL_SYSTEM_AUTHORIZATION_REQUIRED"},
      {"authorized a text", member("authorized", "true"), "FIREWALL_SYSTEM_AUTHORIZATION_REQUIRED"},
      {"phase failed", member("phase", "failed"), "FIREWALL_SYSTEM_AUTHORIZATION_REQUIRED"},
      {"another program", member("program", "/usr/bin/env"), "FIREWALL_SYSTEM_AUTHORIZATION_REQUIRED"},
      {"program a number", member("program", 5), "FIREWALL_JOURNAL_UNSAFE"},
      {"no profiles", drop("profiles"), "FIREWALL_JOURNAL_UNSAFE"},
      {"a profile not a text", member("profiles", json::Array{"Public", 1}), "FIREWALL_JOURNAL_UNSAFE"},
      {"no configuration lock", [](Installation& i) { fs::remove(i.data / "firewall-plans" / "configuration.lock"); },
       "FIREWALL_CONFIGURATION_UNSAFE"},
      {"configuration lock a link",
       [](Installation& i) {
         const fs::path lock = i.data / "firewall-plans" / "configuration.lock";
         // The real lock is moved and linked back, so its content is still reachable and just the
         // link is wrong.
         fs::rename(lock, i.data / "elsewhere.lock");
         fs::create_symlink(i.data / "elsewhere.lock", lock);
       },
       "FIREWALL_CONFIGURATION_UNSAFE"},
      {"data folder a link",
       [](Installation& i) {
         // The folder behind the link is complete, with its lock in place; the link itself has to
         // be what is refused.
         fs::rename(i.data, i.storage.base() / "real-data");
         fs::create_directory_symlink(i.storage.base() / "real-data", i.data);
       },
       "FIREWALL_CONFIGURATION_UNSAFE"},
      {"settings a link",
       [](Installation& i) {
         // An empty object would be accepted as settings, which leaves the link as the sole reason
         // to refuse.
         write(i.data / "real.json", "{}");
         fs::create_symlink(i.data / "real.json", i.data / "settings.json");
       },
       "FIREWALL_CONFIGURATION_UNSAFE"},
      {"access Network", [](Installation& i) { write(i.data / "settings.json", R"({"access":"Network"})"); },
       "FIREWALL_CONFIGURATION_INVALID"},
      {"tls folder a link",
       [](Installation& i) {
         fs::create_directories(i.storage.base() / "tls");
         fs::create_directory_symlink(i.storage.base() / "tls", i.data / "tls");
       },
       "FIREWALL_CONFIGURATION_UNSAFE"},
      {"tls state invalid",
       [](Installation& i) { write(i.data / "tls" / "state.json", R"({"enabled":true,"config":{"mode":"external"}})"); },
       "FIREWALL_CONFIGURATION_INVALID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh installation for each case, so one case's damage does not reach the next.
    Installation installation;
    installation.save_journal();
    c.change(installation);
    // Read after the change, as this is the state the call has to preserve. Some cases have
    // removed the journal, and then there is nothing to compare.
    const std::string before = fs::exists(installation.journal_file()) ? testing::slurp(installation.journal_file()) : "";
    CountedNft nft;
    EXPECT_EQ(outcome(installation.reconcile(nft.run())), c.code);
    EXPECT_EQ(*nft.runs, 0);
    if (fs::exists(installation.journal_file())) {
      EXPECT_EQ(testing::slurp(installation.journal_file()), before);
    }
  }
}

// The test holds one lock at a time and expects the matching code. The locks are taken in
// sequence, so the first refusal also shows that the firewall lock is tried before the
// configuration lock.
TEST(ReconcileRefusals, HeldLocksAreBusyAtOnce) {
  Installation installation;
  installation.save_journal();
  CountedNft nft;
  {
    auto held = platform::lock_instance(installation.folder());
    ASSERT_TRUE(held);
    EXPECT_EQ(installation.reconcile(nft.run()).error(), "FIREWALL_OPERATION_BUSY");
  }
  {
    const fs::path lock = installation.data / "firewall-plans" / "configuration.lock";
    // flock belongs to the open file, not to the process. This separate open therefore conflicts
    // with the one inside reconcile_network although both are in the same process.
    platform::UniqueFd held(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(installation.reconcile(nft.run()).error(), "FIREWALL_CONFIGURATION_BUSY");
  }
  EXPECT_EQ(*nft.runs, 0);
  // Both let go: the call gets as far as the firewall.
  EXPECT_TRUE(installation.reconcile(nft.run()));
  // The call above succeeds although every run of the tool fails: the journal already records the
  // local target as completed. The count shows that the inspection was reached.
  EXPECT_GT(*nft.runs, 0);
}

// Every nft run happens inside a network namespace of the test's own.
class ReconcileNft : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the updater does: a batch refused before nft reads it is an EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    // Missing tools skip the test instead of failing it, since that says nothing about the code
    // tested.
    if (::access(nft_program, X_OK) != 0 || ::access(ip_program, X_OK) != 0)
      GTEST_SKIP() << "nft and ip are required (packages nftables, iproute2)";
    // Not named by the process id: in its PID namespace, every test program has the same one.
    name_ = "tavrin-reconcile-" + sha256_hex(random_token()).substr(0, 12);
    // A failed add also skips, before `created_` is set. TearDown still runs after a skip and uses
    // that flag to avoid deleting a namespace that was not made.
    if (!ip({"netns", "add", name_})) GTEST_SKIP() << "network namespaces are unavailable here (needs root and CAP_SYS_ADMIN)";
    created_ = true;
    // nft is started through ip inside the namespace, so the rules these tests load do not reach
    // the host's own tables.
    nft_ = platform::system_nft(ip_program, {"netns", "exec", name_, nft_program});
  }
  void TearDown() override {
    if (created_) ip({"netns", "delete", name_});
  }

  static std::optional<std::string> ip(std::vector<std::string> arguments) {
    platform::FirewallRun run;
    run.program = ip_program;
    run.arguments = std::move(arguments);
    return platform::run_firewall_tool_blocking(run);
  }

  // nft in the namespace, except that a batch (-f) runs `failure` instead.
  platform::NftRun nft_failing_batches(const std::string& failure) const {
    // The arguments are joined with a space at each end so that -f matches as a whole word in any
    // position. `failure` has to end with an exit, or the script would go on to the real nft. The
    // "nft" after the script becomes $0, which leaves "$@" with exactly the arguments of the run.
    const std::string script = "case \" $* \" in *\" -f \"*) " + failure + ";; esac\nexec " + ip_program +
                               " netns exec " + name_ + " " + nft_program + " \"$@\"\n";
    return platform::system_nft("/bin/sh", {"-c", script, "nft"});
  }

  // A missing table makes the list command fail and gives an empty text, so comparing with ""
  // checks that nothing was applied.
  std::string our_table() const { return nft_({"list", "table", "inet", "tavrin_ai_server"}, std::nullopt).value_or(""); }

  // What the elevated commands recorded: the profiles the firewall shows now.
  json::Value observed(const FirewallTarget& target) const {
    // Uses the same inspection and view as reconcile_network, so the recorded profiles match until
    // something changes them.
    return firewall_baseline_view(platform::inspect_firewall_blocking(nft_, target, installation.server.string()));
  }

  // Network access on at port 32180; the journal holds the local target and
  // the profiles as observed.
  void go_network() {
    // Writes the settings file but changes the journal just in memory; the caller has to save it
    // afterwards.
    write(installation.data / "settings.json", R"({"port":32180,"access":"network"})");
    installation.journal["observed_profiles"] = observed(network_target);
  }

  // Has to stay above `network_value`, which is computed from it during initialization.
  const FirewallTarget network_target{32180, true, std::nullopt, true};
  const json::Value network_value = firewall_target_value(network_target);
  Installation installation;
  std::string name_;
  bool created_ = false;
  platform::NftRun nft_;
};

// Follows the full path: the journal holds the local target, the settings ask for network access,
// and the call must load the rule and rewrite the journal. Members it does not manage have to come
// through unchanged.
TEST_F(ReconcileNft, AChangedTargetIsAppliedAndRecorded) {
  go_network();
  installation.save_journal();
  ASSERT_EQ(outcome(installation.reconcile(nft_)), "");
  const json::Object journal = installation.saved_journal();
  EXPECT_EQ(journal.at("phase"), "completed");
  EXPECT_TRUE(json_equal(journal.at("target"), network_value)) << json::write_compact(journal);
  EXPECT_EQ(journal.at("result").at("applied"), true);
  EXPECT_FALSE(journal.contains("pending_target"));
  EXPECT_EQ(journal.at("note"), installation.journal.at("note"));
  EXPECT_EQ(journal.at("authorized"), true);
  EXPECT_NE(our_table().find("tcp dport 32180 accept"), std::string::npos) << our_table();
  struct stat info {};
  ASSERT_EQ(::stat(installation.journal_file().c_str(), &info), 0);
  // The journal was replaced during the call, so this checks that its protection was set again
  // after the last write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Now in line: a second call changes nothing.
  const std::string settled = testing::slurp(installation.journal_file());
  // Target, phase and a pending time of zero all match now, so the call returns before any write.
  ASSERT_EQ(outcome(installation.reconcile(nft_)), "");
  EXPECT_EQ(testing::slurp(installation.journal_file()), settled);
}

TEST_F(ReconcileNft, SameCompletedTargetOnlyClearsAPendingTime) {
  // 4000000000 lies after the fixed clock and is cleared all the same, as a pending time holds
  // back just a changed target. Zero needs no write, and an absent, negative or fractional value
  // does not count as a pending time and is left as it stands.
  const struct {
    const char* pending;  // empty: absent
    bool rewritten;
  } cases[] = {{"5", true}, {"4000000000", true}, {"0", false}, {"", false}, {"-3", false}, {"1.5", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pending);
    if (*c.pending == '\0') {
      installation.journal.erase("pending_until");
    } else {
      installation.journal["pending_until"] = parsed(c.pending);
    }
    installation.save_journal();
    const std::string before = testing::slurp(installation.journal_file());
    ASSERT_EQ(outcome(installation.reconcile(nft_)), "");
    if (c.rewritten) {
      // The whole text is compared, so a second changed member would fail the test as well.
      json::Object expected = installation.journal;
      expected["pending_until"] = 0;
      EXPECT_EQ(testing::slurp(installation.journal_file()), json::write_compact(expected));
    } else {
      EXPECT_EQ(testing::slurp(installation.journal_file()), before);
    }
    EXPECT_EQ(our_table(), "") << "nothing applied";
  }
}

TEST_F(ReconcileNft, APendingTimeHoldsBackAChangedNetworkTarget) {
  go_network();
  // One second ahead is the smallest wait. The first call stands before it and must leave journal
  // and rules alone.
  installation.journal["pending_until"] = now_seconds + 1;
  installation.save_journal();
  const std::string before = testing::slurp(installation.journal_file());
  ASSERT_EQ(outcome(installation.reconcile(nft_)), "");
  EXPECT_EQ(testing::slurp(installation.journal_file()), before);
  EXPECT_EQ(our_table(), "");
  // The same journal with the clock one second on: the pending time now equals the present, is no
  // longer ahead, and the target is applied.
  ASSERT_EQ(outcome(installation.reconcile(nft_, now_seconds + 1)), "");
  EXPECT_EQ(installation.saved_journal().at("phase"), "completed");
  EXPECT_NE(our_table(), "");
}

TEST_F(ReconcileNft, NetworkOffIsAppliedAtOnceWhateverTheFirewallShows) {
  // The journal names a network target; access is local now, the profiles
  // were never recorded and a foreign rule blocks the port.
  ASSERT_TRUE(nft_({"-f", "-"}, "table ip other {\n chain in {\n  type filter hook input priority 10; policy accept;\n"
                                "  tcp dport 32180 drop\n }\n}\n"));
  // No settings file is written, so the derived target is local and differs from this one. The
  // pending time ahead of the clock and the foreign drop rule would each stop a network target,
  // but must not delay closing access.
  installation.journal["target"] = network_value;
  installation.journal["pending_until"] = now_seconds + 100;
  installation.save_journal();
  ASSERT_EQ(outcome(installation.reconcile(nft_)), "");
  const json::Object journal = installation.saved_journal();
  EXPECT_EQ(journal.at("phase"), "completed");
  EXPECT_TRUE(json_equal(journal.at("target"), firewall_target_value({32180, true, std::nullopt, false})));
  EXPECT_NE(our_table().find("reject"), std::string::npos) << our_table();
}

TEST_F(ReconcileNft, NetworkOnNeedsTheRecordedProfilesAndNoBlock) {
  go_network();
  // Without the member the comparison is between null and the current view, which differ.
  installation.journal.erase("observed_profiles");
  installation.save_journal();
  EXPECT_EQ(installation.reconcile(nft_).error(), "FIREWALL_NETWORK_PROFILE_CHANGED");

  // The profiles are recorded again before the foreign rule is loaded. The call then gets past the
  // profile comparison, and the refusal has to come from the block.
  go_network();
  installation.save_journal();
  ASSERT_TRUE(nft_({"-f", "-"}, "table ip other {\n chain in {\n  type filter hook input priority 10; policy accept;\n"
                                "  tcp dport 32180 drop\n }\n}\n"));
  const std::string before = testing::slurp(installation.journal_file());
  EXPECT_EQ(installation.reconcile(nft_).error(), "FIREWALL_BLOCK_REQUIRES_MANUAL_REVIEW");
  // The block is found before the phase is changed, so the journal must be the same byte for byte.
  EXPECT_EQ(testing::slurp(installation.journal_file()), before);
  EXPECT_EQ(our_table(), "");
}

TEST_F(ReconcileNft, FailedAppliesStayApplyingAndTheNextCallFinishes) {
  struct Case {
    const char* label;
    json::Array profiles;
    std::string failure;  // empty: the real nft
  };
  // The first two cases use the real nft, so it is their lists of none and four names that are
  // refused. The other two have valid profiles and a tool that fails on the batch or prints too
  // much.
  const Case cases[] = {
      {"no profile", json::Array{}, ""},
      {"four profiles", json::Array{"Domain", "Private", "Public", "Public"}, ""},
      {"batch exits with 1", json::Array{"Public"}, "exit 1"},
      {"batch prints 262,145 bytes", json::Array{"Public"}, "/usr/bin/head -c 262145 /dev/zero; exit 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The installation is shared by the cases. reconcile_network does not touch the journal in
    // memory, so saving it here puts back "completed" and the local target over what the previous
    // case left.
    go_network();
    installation.journal["profiles"] = c.profiles;
    installation.save_journal();
    const auto nft = c.failure.empty() ? nft_ : nft_failing_batches(c.failure);
    EXPECT_EQ(installation.reconcile(nft).error(), "FIREWALL_APPLY_OR_RECOVERY_REQUIRED");
    const json::Object journal = installation.saved_journal();
    EXPECT_EQ(journal.at("phase"), "applying");
    EXPECT_TRUE(json_equal(journal.at("pending_target"), network_value));
    // The old target has to stay until an apply succeeds; the wanted one is found under
    // "pending_target" alone.
    EXPECT_FALSE(json_equal(journal.at("target"), network_value));
    EXPECT_EQ(our_table(), "");
  }
  // The same target, still "applying": applied again, now with a sound tool.
  installation.journal = installation.saved_journal();
  // Makes the recorded target equal to the wanted one while the phase is still "applying", so the
  // phase is what must cause the new apply.
  installation.journal["target"] = network_value;
  // A repeated name is accepted and, as the last check shows, comes back in the result without
  // being merged.
  installation.journal["profiles"] = json::Array{"Public", "Public"};
  installation.save_journal();
  ASSERT_EQ(outcome(installation.reconcile(nft_)), "");
  const json::Object journal = installation.saved_journal();
  EXPECT_EQ(journal.at("phase"), "completed");
  EXPECT_FALSE(journal.contains("pending_target"));
  EXPECT_EQ(json::write_compact(journal.at("result").at("profiles")), R"(["Public","Public"])");
}

}  // namespace
}  // namespace tavrin::updater
