// The built server as the service, against the stand-in updater on a socket
// of the test's own (its peer check naming this process): a settings change
// brings a reconcile_network request at once. In a network namespace of the
// test's own, the stand-in reconciles as the updater does, and nft shows the
// rules of the new access mode.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ai-core/json/record.hpp"
#include "ai-core/network/network_rules.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-platform/firewall/firewall_runner.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"
#include "ai-updater/network/network_reconciliation.hpp"
#include "test-support/standin_updater.hpp"
#include "test-support/test_ca.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin::testing::read_file;
using tavrin::testing::ServerLaunch;
using tavrin::testing::ServerProcess;
using tavrin::testing::write_file;
using test_support::shell_quoted;
using test_support::StandinAnswer;
using test_support::StandinUpdater;

constexpr const char* ip_program = "/usr/sbin/ip";
constexpr const char* nft_program = "/usr/sbin/nft";

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class ReconcileRequest : public ::testing::Test {
 protected:
  // The test build as systemd would start the unit: --service, a notify
  // socket (nobody reads it), the stand-in as the updater.
  ServerLaunch launch(std::vector<std::string> launcher = {}) const {
    ServerLaunch value = tavrin::testing::test_server_launch({
        "NOTIFY_SOCKET=" + (sockets.path() / "notify").string(),
        "TAVRIN_TEST_UPDATER_SOCKET=" + updater.socket_path().string(),
        "TAVRIN_TEST_UPDATER_PID=" + std::to_string(::getpid()),
    });
    value.launcher = std::move(launcher);
    return value;
  }
  std::vector<std::string> args() const {
    return {"--service", "--data-dir", data.string(), "--port", std::to_string(port)};
  }
  static void stop(ServerProcess& server) {
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(20s), 0) << server.stderr_text();
  }
  // The saved settings with `change` made, as the console sends them.
  std::string changed_settings(const std::string& current, const std::function<void(json::Object&)>& change) const {
    auto settings = json::parse_value(current);
    if (!settings || !settings->is_object()) {
      ADD_FAILURE() << current;
      return "{}";
    }
    change(settings->as_object());
    return json::write_compact(*settings);
  }

  platform::testing::TempDir sockets;
  StandinUpdater updater{sockets.path() / "updater.sock"};
  fs::path data = tavrin::testing::temp_folder("reconcile-request");
  unsigned short port = tavrin::testing::free_port();
};

TEST_F(ReconcileRequest, ASettingsChangeAsksTheUpdaterAtOnce) {
  ServerProcess server(args(), launch());
  ASSERT_TRUE(server.read_line()) << server.stderr_text();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/settings";
  const std::string host = "Host: localhost:" + std::to_string(port);
  const auto current = tavrin::testing::run_curl({"-H", host, url});
  ASSERT_EQ(current.status, 200u) << current.body;
  updater.clear_log();
  const auto saved = tavrin::testing::run_curl(
      {"-X", "PUT", "-H", host, "-H", "content-type: application/json", "--data",
       changed_settings(current.body, [](json::Object& s) { s["name"] = "renamed"; }), url});
  ASSERT_EQ(saved.status, 200u) << saved.body;
  // Well inside the watcher's 10 s interval: the notice, not the clock, sent it.
  EXPECT_TRUE(eventually([&] { return updater.count("reconcile_network") > 0; }, 8s))
      << ::testing::PrintToString(updater.commands());
  ASSERT_FALSE(updater.frames().empty());
  EXPECT_EQ(updater.frames().front().substr(4), R"({"protocol":2,"request":{"command":"reconcile_network"}})");
  stop(server);
}

// The server in a namespace of its own: its network access mode opens the
// port on the namespace's interfaces only. The stand-in answers
// reconcile_network with the updater's own reconciliation, nft run inside.
class ReconcileInNamespace : public ReconcileRequest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(nft_program, X_OK), 0) << "nft is required (package nftables)";
    ASSERT_EQ(::access(ip_program, X_OK), 0) << "ip is required (package iproute2)";
    static std::atomic<int> next{0};
    name = "tavrin-watch-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
    if (!ip({"netns", "add", name})) GTEST_SKIP() << "network namespaces are unavailable here (needs root)";
    created = true;
    ASSERT_TRUE(ip({"-n", name, "link", "set", "lo", "up"}));
    nft = platform::system_nft(ip_program, {"netns", "exec", name, nft_program});

    // The updater's storage root, its firewall folder and a journal that
    // authorises the server program for local access.
    previous_var_lib = platform::system_data_folder();
    platform::set_system_data_folder(storage.path() / "ProgramData");
    fs::create_directories(storage.path() / "ProgramData");
    ASSERT_TRUE(platform::create_storage_directory(platform::storage_root()));
    ASSERT_TRUE(platform::create_storage_directory(platform::storage_root() / "firewall"));
    write_file(data / "firewall-plans" / "configuration.lock", "");
    // The installed program the updater's configuration names; the rules carry its digest.
    const fs::path installed = storage.path() / "install" / "tavrin-ai-server";
    write_file(installed, "server");
    config = updater::Config{installed.string(), data.string(), 0, 0};
    const FirewallTarget network_target{port, true, std::nullopt, true};
    json::Object journal{
        {"authorized", true},
        {"phase", "completed"},
        {"program", config.server_executable},
        {"profiles", json::Array{"Private"}},
        {"target", updater::firewall_target_value({port, true, std::nullopt, false})},
        {"observed_profiles",
         firewall_baseline_view(platform::inspect_firewall_blocking(nft, network_target, config.server_executable))},
        {"pending_until", 0}};
    journal_file = platform::storage_root() / "firewall" / "state.json";
    write_file(journal_file, json::write_compact(json::Value(std::move(journal))));
    ASSERT_TRUE(platform::protect_storage_file(journal_file));

    updater.set_script([this](const std::string& tag, const json::Value&) -> std::optional<StandinAnswer> {
      if (tag != "reconcile_network") return std::nullopt;
      const auto outcome = updater::reconcile_network(config, updater::ReconcileOptions{nft, [] {
                                                        return static_cast<std::uint64_t>(std::time(nullptr));
                                                      }});
      std::lock_guard lock(mutex);
      outcomes.push_back(outcome ? std::string("ok") : outcome.error());
      return StandinAnswer{StandinUpdater::reply(std::nullopt, outcome ? std::nullopt : std::optional(outcome.error()))};
    });
  }
  void TearDown() override {
    updater.set_script(nullptr);
    if (created) ip({"netns", "delete", name});
    if (previous_var_lib) platform::set_system_data_folder(*previous_var_lib);
  }
  static std::optional<std::string> ip(std::vector<std::string> arguments) {
    platform::FirewallRun run;
    run.program = ip_program;
    run.arguments = std::move(arguments);
    return platform::run_firewall_tool_blocking(run);
  }
  std::string our_table() const { return nft({"list", "table", "inet", "tavrin_ai_server"}, std::nullopt).value_or(""); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return outcomes;
  }
  // curl inside the namespace: the status line's code and the body.
  std::pair<std::string, std::string> fetch(const std::string& path, const std::string& method = "GET",
                                            const std::string& body = "") {
    const fs::path out = storage.path() / "body";
    std::string command = std::string(ip_program) + " netns exec " + name + " curl -s --max-time 10 -X " + method +
                          " -o " + shell_quoted(out.string()) + " -w '%{http_code}'";
    if (!body.empty()) {
      write_file(storage.path() / "request", body);
      command += " -H 'content-type: application/json' --data-binary @" + shell_quoted((storage.path() / "request").string());
    }
    command += " " + shell_quoted("http://127.0.0.1:" + std::to_string(port) + path) + " >" +
               shell_quoted((storage.path() / "status").string()) + " 2>/dev/null";
    (void)std::system(command.c_str());
    return {read_file(storage.path() / "status"), read_file(out)};
  }

  platform::testing::TempDir storage;
  std::optional<std::filesystem::path> previous_var_lib;
  std::string name;
  bool created = false;
  platform::NftRun nft;
  updater::Config config;
  fs::path journal_file;
  std::mutex mutex;
  std::vector<std::string> outcomes;
};

TEST_F(ReconcileInNamespace, ChangingTheAccessModeOpensThePort) {
  ServerProcess server(args(), launch({ip_program, "netns", "exec", name}));
  ASSERT_TRUE(server.read_line()) << server.stderr_text();

  const auto [status, current] = fetch("/api/v1/settings");
  ASSERT_EQ(status, "200") << current;
  const auto [saved, answer] =
      fetch("/api/v1/settings", "PUT", changed_settings(current, [](json::Object& s) { s["access"] = "network"; }));
  ASSERT_EQ(saved, "200") << answer;

  // The journal is replaced whole; nft is left to the stand-in meanwhile. The
  // stand-in records the outcome only after the journal is written.
  const auto applied = [&] {
    auto journal = json::parse_value(read_file(journal_file));
    return journal && journal->is_object() && journal->as_object().contains("target") &&
           journal->as_object().at("target").as_object().at("network") == json::Value(true) && !seen().empty();
  };
  ASSERT_TRUE(eventually(applied, 8s)) << ::testing::PrintToString(seen()) << read_file(journal_file);
  EXPECT_EQ(seen().back(), "ok");
  const std::string table = our_table();
  EXPECT_NE(table.find("tcp dport " + std::to_string(port) + " accept"), std::string::npos) << table;
  const json::Object journal = json::parse_value(read_file(journal_file)).value().as_object();
  EXPECT_EQ(journal.at("phase"), "completed");
  EXPECT_EQ(json::write_compact(journal.at("target")),
            R"({"http_port":)" + std::to_string(port) + R"(,"http_required":true,"https_port":null,"network":true})");
  stop(server);
}

}  // namespace
}  // namespace tavrin::server
