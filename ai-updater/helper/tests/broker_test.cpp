/*
 * Runs the updater as a service under a fake systemd and talks to it over its socket through a
 * scripted client. The fixture lays out the programs, the configuration and the updater's unit.
 * The tests that use it write a journal first, because the updater acts on it as it starts, and
 * then look at the journal, the replies and the files it leaves. The last test does without the
 * fixture and starts the updater with no configuration.
 */
#include "ai-updater/helper/broker.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "ai-platform/service_host.hpp"
#include "ai-updater/contract/pipe_messages.hpp"
#include "ai-updater/contract/updater_config.hpp"
#include "ai-updater/platform/journal.hpp"
#include "ai-updater/platform/tests/updater_test_support.hpp"
#include "test-support/fake_systemd.hpp"
#include "test-support/test_paths.hpp"

using namespace tavrin;
using namespace tavrin::updater;
using namespace tavrin::updater::testing;
namespace fs = std::filesystem;

namespace {

// The test build of the updater as the unit TavrinAIServerUpdater, and the
// scripted client as the unit TavrinAIServer.
class BrokerUnitTest : public ::testing::Test {
 protected:
  BrokerUnitTest() : systemd(TAVRIN_FAKE_SYSTEMCTL, storage.base() / "systemd") {
    const fs::path install = storage.base() / "install";
    fs::create_directories(install);
    updater_copy = install / "tavrin-ai-updater";
    fs::copy_file(TAVRIN_TEST_UPDATER, updater_copy);
    client = install / "tavrin-ai-server";
    fs::copy_file(TAVRIN_PIPE_CLIENT, client);
    // The same bytes as the client, at a path the configuration does not name, so only the path
    // can explain a different answer.
    other_client = storage.base() / "other-client";
    fs::copy_file(TAVRIN_PIPE_CLIENT, other_client);
    socket = storage.base() / "updater.sock";
    // Names the client's copy as the server program, which makes it the one that the updater
    // answers.
    Config config{client.string(), storage.program_data().string(), 0, 0};
    // GoogleTest's ASSERT macros cannot be used in a constructor, so a broken setup aborts
    // instead.
    if (!write_config_json(storage.root() / "config.json", config)) std::abort();
    platform::ServiceManager manager("systemctl", systemd.unit_folder());
    if (!manager.install_root_service("TavrinAIServerUpdater", "Tavrin AI Server Updater", updater_copy))
      std::abort();
    // The units run as processes of their own, so the test's storage and socket paths reach them
    // through the environment.
    systemd.add_environment({"TAVRIN_TEST_VAR_LIB=" + storage.program_data().string(),
                             "TAVRIN_TEST_UPDATER_SOCKET=" + socket.string()});
  }
  // Runs before the members are destroyed, so the services end while their storage still exists.
  ~BrokerUnitTest() override { systemd.stop_all(); }

  void start_updater() {
    ASSERT_EQ(systemd.systemctl({"start", "TavrinAIServerUpdater"}), 0);
    // The start may return before the socket exists, so it is polled for up to 30 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(socket) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(socket));
  }

  // The server unit runs `program`, which sends `request` and keeps the reply.
  std::string exchange_as_server(const fs::path& program, const std::string& body) {
    const fs::path request = storage.base() / "request";
    const fs::path reply = storage.base() / "reply";
    // Otherwise the wait below could take an earlier exchange's reply for this one.
    fs::remove(reply);
    // The request begins with its length in four bytes, highest first: a body of 300 bytes starts
    // with 0, 0, 1, 44.
    const auto n = static_cast<std::uint32_t>(body.size());
    std::ofstream(request, std::ios::binary) << std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                                            static_cast<char>(n >> 8), static_cast<char>(n)}
                                             << body;
    // Written anew for each exchange, so the same unit name can run either client.
    systemd.write_unit("TavrinAIServer.service", "[Service]\nExecStart=\"" + program.string() + "\" \"" +
                                                     socket.string() + "\" \"" + request.string() + "\" \"" +
                                                     reply.string() + "\"\n");
    if (systemd.systemctl({"start", "TavrinAIServer"}) != 0) return "server unit failed";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(reply) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The reply file can appear before it is fully written; once the unit is inactive, its program
    // has ended.
    systemd.wait_for_state("TavrinAIServer.service", "inactive");
    const std::string bytes = slurp(reply);
    // Cuts off the reply's own four length bytes; anything shorter counts as no reply.
    return bytes.size() < 4 ? "no reply" : bytes.substr(4);
  }

  // Must stay above `systemd`, whose constructor takes a path from it: members are built in the
  // order of declaration.
  StorageFixture storage;
  test_support::FakeSystemd systemd;
  fs::path updater_copy;
  fs::path client;
  fs::path other_client;
  fs::path socket;
};

TEST_F(BrokerUnitTest, RepairsAtStartServesTheServerAloneAndIsUnique) {
  // A download on record that no process carries on, which the starting updater must turn into a
  // failure.
  ASSERT_TRUE(write_journal(journal_record("downloading")));
  start_updater();
  const Transaction repaired = *read_journal().value();
  EXPECT_EQ(repaired.phase, "failed");
  EXPECT_EQ(repaired.error, "UPDATE_DOWNLOAD_INTERRUPTED");

  Reply status;
  // The expected reply is built from the repaired journal and written by the updater's own
  // serializer, so the whole text is compared.
  status.transaction = repaired;
  const std::string request = R"({"protocol":2,"request":{"command":"status"}})";
  EXPECT_EQ(exchange_as_server(client, request), *write_updater_reply(status));
  EXPECT_EQ(exchange_as_server(other_client, request),
            R"({"protocol":2,"transaction":null,"error":"UPDATER_SERVICE_REQUIRED"})")
      << "the unit's MainPID, but not the configured image";

  // Shares the storage and the socket path with the updater that still runs, so it has to give
  // way: status 1 and no output.
  const auto second = run_program_for_test(updater_copy.string(), {"--service"},
                                           {"TAVRIN_TEST_VAR_LIB=" + storage.program_data().string(),
                                            "NOTIFY_SOCKET=" + (storage.base() / "no-such-socket").string(),
                                            "TAVRIN_TEST_UPDATER_SOCKET=" + socket.string()});
  EXPECT_EQ(second.status, 1) << "broker.lock is held";
  EXPECT_EQ(second.out + second.err, "");

  ASSERT_EQ(systemd.systemctl({"stop", "TavrinAIServerUpdater"}), 0);
  EXPECT_EQ(systemd.show("TavrinAIServerUpdater.service")["ActiveState"], "inactive") << "a stop ends it cleanly";
}

TEST_F(BrokerUnitTest, AnApplyingTransactionWithoutAWorkerGetsOne) {
  Transaction applying = journal_record("applying");
  ASSERT_TRUE(write_journal(applying));
  start_updater();
  // The socket can be there before the worker is on record, so the journal is polled as well.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!read_journal().value()->worker_pid && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(read_journal().value()->worker_pid);
  // The worker's copy of the program lies in a folder named by the transaction's id.
  EXPECT_TRUE(fs::exists(storage.root() / "workers" / applying.id / "tavrin-ai-updater"));
}

TEST(Broker, RefusesWithoutConfiguration) {
  StorageFixture storage;
  // Confirms that the fixture's storage alone holds no configuration, which the exit status below
  // depends on.
  EXPECT_EQ(load_config().error(), "UPDATER_NOT_INSTALLED");
  const auto run = run_program_for_test(TAVRIN_TEST_UPDATER, {"--service"},
                                        {"TAVRIN_TEST_VAR_LIB=" + storage.program_data().string(),
                                         "NOTIFY_SOCKET=" + (storage.base() / "none").string()});
  EXPECT_EQ(run.status, 1);
}

}  // namespace
