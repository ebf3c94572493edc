// The test builds of the server and of the updater as the units
// TavrinAIServer and TavrinAIServerUpdater under the fake systemctl, each
// checking the other's identity, and a release service on loopback: an
// update requested over POST /api/v1/updates is staged by the updater.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include "ai-core/config/settings.hpp"
#include "ai-core/json/json.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/service_host.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-server/tests/server_process.hpp"
#include "ai-updater/chat/installed_bundle.hpp"
#include "ai-updater/chat/tests/bundle_fixture.hpp"
#include "ai-updater/contract/updater_config.hpp"
#include "ai-updater/helper/tests/curl_support.hpp"
#include "ai-updater/platform/child_processes.hpp"
#include "ai-updater/platform/journal.hpp"
#include "ai-updater/helper/tests/stage_test_support.hpp"
#include "test-support/fake_systemd.hpp"
#include "test-support/release_fixtures.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::updater::testing {
namespace {

namespace fs = std::filesystem;

// Builds a whole installation in a temporary folder: server and updater binaries, their units, the
// updater's storage and a release service. The tests start the units themselves, the updater
// first, and then watch the update through the server's HTTP API, the units' logs and the files on
// disk.
class UpdaterEndToEnd : public ::testing::Test {
 protected:
  // port, service and releases are declared last but have their initialisers in the class, so they
  // are ready before this body uses them for the unit and the environment.
  UpdaterEndToEnd() : base(make_temporary_folder("updater-end-to-end")), systemd(TAVRIN_FAKE_SYSTEMCTL, base / "systemd") {
    program_data = base / "ProgramData";
    fs::create_directories(program_data);
    // The units get the same folder as TAVRIN_TEST_VAR_LIB, so this process and the updater work
    // on one storage. It has to be set before storage_root() is asked for below.
    var_lib.emplace(program_data);
    data = program_data / "Tavrin" / "AI-Server";
    install = base / "install";
    fs::create_directories(install);
    server_copy = install / "tavrin-ai-server";
    fs::copy_file(TAVRIN_TEST_SERVER_BINARY, server_copy);
    const fs::path updater_copy = install / "tavrin-ai-updater";
    fs::copy_file(TAVRIN_TEST_UPDATER, updater_copy);
    socket = base / "updater.sock";
    // The bin folder comes first in TAVRIN_TEST_CHILD_PATH, so this dpkg is found before the one
    // in /usr/bin.
    test_support::write_standin_dpkg(systemd.bin_folder());

    const fs::path root = platform::storage_root();
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // setup aborts the test program.
    if (!platform::create_storage_directory(root)) std::abort();
    // Names the same executable and data folder as the server's unit below; the two have to be
    // changed together.
    if (!write_config_json(root / "config.json", {server_copy.string(), data.string(), 0, 0})) std::abort();
    platform::ServiceManager manager("systemctl", systemd.unit_folder());
    if (!manager.install_root_service("TavrinAIServerUpdater", "Tavrin AI Server Updater", updater_copy)) std::abort();
    systemd.write_unit("TavrinAIServer.service", "[Service]\nExecStart=\"" + server_copy.string() +
                                                     "\" \"--data-dir\" \"" + data.string() + "\" \"--port\" \"" +
                                                     std::to_string(port) + "\"\n");
    const auto settings = releases.settings();
    // TAVRIN_TEST_CONNECT_TO has the form of curl's --connect-to, host:port:host:port. Requests
    // keep the release host and port 443 in their URL, so the certificate is checked for that
    // name, while the connection goes to the loopback service.
    systemd.add_environment({"TAVRIN_TEST_VAR_LIB=" + program_data.string(), "TAVRIN_TEST_UPDATER_SOCKET=" + socket.string(),
                             "TAVRIN_TEST_CHILD_PATH=" + systemd.bin_folder().string() + ":/usr/sbin:/usr/bin:/sbin:/bin",
                             "TAVRIN_TEST_REBOOT_FLAG=" + (base / "reboot-required").string(),
                             "TAVRIN_TEST_DPKG_ADMIN_FOLDER=" + base.string(),
                             "TAVRIN_TEST_UPDATE_ORIGIN=" + settings.origin,
                             "TAVRIN_TEST_UPDATE_RELEASE_KEY=" + settings.release_key.substr(0, settings.release_key.size() - 1),
                             "TAVRIN_TEST_CA_FILE=" + release_ca().ca_file.string(),
                             "TAVRIN_TEST_CONNECT_TO=" + std::string(release_host) + ":443:127.0.0.1:" +
                                 std::to_string(service.port())});
  }
  // The units run from and write below base, so they are stopped before it is removed. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  ~UpdaterEndToEnd() override {
    systemd.stop_all();
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  // Puts the Host header in front of the caller's arguments, so each request names localhost
  // although url() addresses 127.0.0.1.
  CurlResult curl(std::vector<std::string> more) const {
    more.insert(more.begin(), "-H");
    more.insert(more.begin() + 1, "Host: localhost:" + std::to_string(port));
    return run_curl(more);
  }
  // The HTTP status is not looked at: an error answer with a JSON body is returned like any other,
  // and a body that does not parse becomes null.
  json::Value get(const std::string& path) const {
    const auto answer = curl({url(path)});
    auto value = json::parse_value(answer.body);
    return value ? *value : json::Value(nullptr);
  }
  // The updater's transaction as GET /api/v1/updates shows it.
  json::Value transaction() const {
    const json::Value body = get("/api/v1/updates");
    // Null stands for no transaction as well as for no usable answer. text_of turns it into an
    // empty text and number_of into 0, so a polling condition just tries again.
    if (!body.is_object() || !body.as_object().contains("transaction")) return nullptr;
    return body.as_object().at("transaction");
  }
  static std::string text_of(const json::Value& value, const char* key) {
    if (!value.is_object() || !value.as_object().contains(key) || !value.as_object().at(key).is_string()) return "";
    return std::string(value.as_object().at(key).as_string());
  }
  // The parser may hold a whole number as signed or unsigned, so both are taken. A missing member
  // or another type gives 0; a negative number would wrap to a very large one.
  static std::uint64_t number_of(const json::Value& value, const char* key) {
    if (!value.is_object() || !value.as_object().contains(key)) return 0;
    const auto& number = value.as_object().at(key);
    return number.is_uint64() ? number.as_uint64() : number.is_int64() ? static_cast<std::uint64_t>(number.as_int64()) : 0;
  }
  // Searches the whole answer depth first for an object with this id, so it does not depend on how
  // the operations are nested or grouped. An empty result means not found, or found without a
  // status.
  std::string operation_status(const std::string& id) const {
    const std::string body = curl({url("/api/v1/operations")}).body;
    const auto value = json::parse_value(body);
    if (!value) return "";
    // A std::function captured by reference, because a lambda held by auto could not call itself
    // by name.
    std::function<std::string(const json::Value&)> find = [&](const json::Value& v) -> std::string {
      if (v.is_object()) {
        if (text_of(v, "id") == id) return text_of(v, "status");
        for (const auto& [key, member] : v.as_object()) {
          if (auto found = find(member); !found.empty()) return found;
        }
      }
      if (v.is_array()) {
        for (const auto& element : v.as_array()) {
          if (auto found = find(element); !found.empty()) return found;
        }
      }
      return "";
    };
    return find(*value);
  }
  // What the units wrote, for a failure's message.
  std::string slurp_log() const {
    std::string text;
    std::error_code error;
    // With the error_code overload a missing logs folder gives an empty text instead of an
    // exception, which matters as this runs while a failure is being reported.
    for (const auto& entry : fs::directory_iterator(systemd.root() / "logs", error))
      text += "\n--- " + entry.path().filename().string() + "\n" + slurp(entry.path());
    return text;
  }
  // Tries the condition every 20 ms until it holds or the time is up. The deadline is looked at
  // only between tries, so a slow condition can overrun it, and there is no last try after it.
  static bool eventually(const std::function<bool()>& condition, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Declared first because systemd, and the payload and control folders of FullUpdate, are built
  // from it.
  fs::path base;
  test_support::FakeSystemd systemd;
  // Optional because its folder is created only in the constructor's body.
  std::optional<ScopedVarLib> var_lib;
  fs::path program_data;
  fs::path data;
  fs::path install;
  fs::path server_copy;
  fs::path socket;
  unsigned short port = tavrin::testing::free_port();
  // Has to come before releases, which publishes through it.
  test_support::FakeHttpsService service{release_ca()};
  test_support::ReleaseFixture releases{service, release_host};
};

// Runs one update twice: first with a download that stalls, to see its progress and cancel it,
// then with the whole package, to see it staged.
TEST_F(UpdaterEndToEnd, StagedThroughTheServerThenCancelled) {
  releases.put_package_release("1.0.4", std::string(4096, 'o'));
  const std::string body = test_support::bundle_package("1.3.0", install, 3 << 20);
  const Release offered = releases.put_package_release("1.3.0", body);
  releases.put_latest(offered);
  test_support::Resource stalling{200, body};
  // 2.5 MiB, or 2621440 bytes. The wait below needs 2 MiB, 2097152 bytes, so the download gets
  // there with 524288 bytes to spare and then hangs, which leaves time to cancel it.
  stalling.cut_after = (5 << 20) / 2;
  stalling.stall = true;
  // Replaces the whole package at the same path; the release itself still names the full size and
  // content.
  service.put(test_support::ReleaseFixture::package_path(offered), stalling);

  ASSERT_EQ(systemd.systemctl({"start", "TavrinAIServerUpdater"}), 0);
  // The server is started only once the updater's socket exists, so it finds its partner from the
  // beginning.
  ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
  ASSERT_EQ(systemd.systemctl({"start", "TavrinAIServer"}), 0);
  ASSERT_TRUE(eventually([&] { return curl({url("/api/v1/updates")}).status == 200; }))
      << slurp_log();
  EXPECT_EQ(text_of(get("/api/v1/updates"), "unavailable_reason"), "");

  // The download stops halfway: the journal shows it in progress.
  auto requested = curl({"-X", "POST", "-H", "content-type: application/json", "--data", R"({"offer":"1.3.0"})",
                         url("/api/v1/updates")});
  ASSERT_EQ(requested.status, 200u) << requested.body << slurp_log();
  const auto request_body = json::parse_value(requested.body);
  // The id the server gave the update; the cancel request and the operation list both refer to it.
  const std::string operation = text_of(*request_body, "operation");
  std::uint64_t last = 0;
  bool shrank = false;
  bool saw_partial = false;
  ASSERT_TRUE(eventually([&] {
    const json::Value t = transaction();
    // Polls before the download has begun, or before its total is known, are passed over, so they
    // cannot count as a step backwards.
    if (text_of(t, "phase") != "downloading" || number_of(t, "total") != offered.size) return false;
    const std::uint64_t bytes = number_of(t, "bytes");
    // Remembers any fall between two polls, since the condition's result tells only that 2 MiB
    // were reached in the end.
    shrank = shrank || bytes < last;
    last = bytes;
    saw_partial = saw_partial || (bytes > 0 && bytes < offered.size);
    return bytes >= (2u << 20);
  })) << transaction();
  EXPECT_FALSE(shrank);
  EXPECT_TRUE(saw_partial);

  auto cancelled = curl({"-X", "DELETE", "-H", "content-type: application/json", url("/api/v1/updates/" + operation)});
  EXPECT_EQ(cancelled.status, 200u) << cancelled.body;
  // Read once without waiting: when the DELETE is answered, the updater has to have recorded the
  // cancel already. The server's own operation may follow later and is therefore polled.
  EXPECT_EQ(text_of(transaction(), "phase"), "cancelled");
  EXPECT_TRUE(eventually([&] { return operation_status(operation) == "cancelled"; }))
      << curl({url("/api/v1/operations")}).body;
  // The updater's log says by whom: curl of this account, without a key.
  EXPECT_NE(slurp_log().find("The update from 1.0.4 to 1.3.0 is cancelled by a command of account " +
                             platform::account_name(::geteuid()).value_or("?") + " (uid " +
                             std::to_string(::geteuid()) + "), without a key: nothing was installed, 1.0.4 runs on.\n"),
            std::string::npos)
      << slurp_log();

  // Whole this time: "ready" (or the apply that follows it at once).
  service.put(test_support::ReleaseFixture::package_path(offered), test_support::Resource{200, body});
  // The server has to let go of the cancelled update before the same offer is requested again.
  ASSERT_TRUE(eventually([&] { return curl({url("/api/v1/updates")}).body.find("\"pending\":null") != std::string::npos; }));
  requested = curl({"-X", "POST", "-H", "content-type: application/json", "--data", R"({"offer":"1.3.0"})",
                    url("/api/v1/updates")});
  ASSERT_EQ(requested.status, 200u) << requested.body;
  std::string phase;
  ASSERT_TRUE(eventually([&] {
    const json::Value t = transaction();
    phase = text_of(t, "phase");
    // Byte count and total both have to equal the offered size, so a phase reached with a part of
    // the package would not do.
    return (phase == "ready" || phase == "applying") && number_of(t, "bytes") == offered.size &&
           number_of(t, "total") == offered.size;
  })) << transaction();
  EXPECT_TRUE(fs::exists(platform::storage_root() / "cache" / "1.3.0" / "package.deb"));
}

// An installation of 1.0.4 (the test builds of server and updater, a chat
// file, bundle.json) and the releases 1.0.4 and 1.0.5 whose packages are
// stand-in install programs copying their payloads.

class FullUpdate : public UpdaterEndToEnd {
 protected:
  // Runs after the constructors and replaces the binaries copied there by the files of the 1.0.4
  // payload, so that what is installed matches the digests in its bundle.json.
  void SetUp() override {
    // The server of the base fixture is the 1.0.4 payload's.
    make_payload("1.0.4", TAVRIN_TEST_SERVER_BINARY, TAVRIN_TEST_UPDATER);
    fs::create_directories(control);
    for (const char* name : {"tavrin-ai-server", "tavrin-ai-updater", "tavrin-ai-chat", "bundle.json"}) {
      // copy_file refuses to overwrite, so the old file goes first. For the chat file and
      // bundle.json there is none yet, and remove then does nothing.
      fs::remove(install / name);
      fs::copy_file(payload / "1.0.4" / name, install / name);
    }
    Settings settings = default_settings();
    settings.port = port;
    // Limits how long a new server may stay unhealthy, and with it how long the rollback test has
    // to wait.
    settings.update_health_timeout_seconds = 30;
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    std::ofstream(data / "settings.json") << json::to_pretty(settings);
  }

  // Server and updater are given apart from the version, so a payload can carry a build that
  // reports another one; the rollback test needs just that. bundle.json is written last, as it
  // records the digests of the finished files.
  void make_payload(const std::string& version, const fs::path& server, const fs::path& updater) {
    const fs::path folder = payload / version;
    fs::create_directories(folder);
    fs::copy_file(server, folder / "tavrin-ai-server", fs::copy_options::overwrite_existing);
    fs::copy_file(updater, folder / "tavrin-ai-updater", fs::copy_options::overwrite_existing);
    std::ofstream(folder / "tavrin-ai-chat", std::ios::trunc) << "chat " << version << "\n";
    // Mode 0755, the one an installed program has; bundle.json below gets 0644. The snapshot test
    // looks for these modes again.
    fs::permissions(folder / "tavrin-ai-chat", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                       fs::perms::others_read | fs::perms::others_exec);
    std::string digests[3];
    // This order decides which digest goes to which argument of bundle_json_of: server, chat,
    // updater.
    const char* names[3] = {"tavrin-ai-server", "tavrin-ai-chat", "tavrin-ai-updater"};
    for (int i = 0; i < 3; ++i) digests[i] = sha256_hex(slurp(folder / names[i]));
    std::ofstream(folder / "bundle.json", std::ios::trunc) << bundle_json_of(version, digests[0], digests[1], digests[2]);
    fs::permissions(folder / "bundle.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                fs::perms::others_read);
  }

  // Both releases on the service, 1.0.5 offered.
  void publish() {
    // Needs the 1.0.5 payload, so a test calls make_payload for it before request_update. Both
    // versions can be downloaded, but only 1.0.5 becomes the latest.
    releases.put_package_release("1.0.4", test_support::standin_package(payload / "1.0.4", control, "1.0.4", install));
    const Release next =
        releases.put_package_release("1.0.5", test_support::standin_package(payload / "1.0.5", control, "1.0.5", install));
    releases.put_latest(next);
  }

  // Both units up, the update requested; its operation id.
  std::string request_update() {
    // The release has to be published before the units start. A step that fails gives an empty id
    // instead of an assertion, because ASSERT cannot be used in a function that returns a value;
    // the tests assert on the id.
    publish();
    if (systemd.systemctl({"start", "TavrinAIServerUpdater"}) != 0) return "";
    if (!eventually([&] { return fs::exists(socket); })) return "";
    if (systemd.systemctl({"start", "TavrinAIServer"}) != 0) return "";
    if (!eventually([&] { return curl({url("/api/v1/updates")}).status == 200; })) return "";
    const auto requested = curl({"-X", "POST", "-H", "content-type: application/json", "--data", R"({"offer":"1.0.5"})",
                                 url("/api/v1/updates")});
    const auto body = json::parse_value(requested.body);
    if (requested.status != 200) ADD_FAILURE() << "POST /api/v1/updates: " << requested.status << " " << requested.body;
    return requested.status == 200 && body ? text_of(*body, "operation") : "";
  }

  // The journal's phases in the order they were first seen, until one of `last`.
  std::vector<std::string> follow_journal(const std::vector<std::string>& last, int seconds = 240) const {
    std::vector<std::string> seen;
    // The result is dropped on purpose: after a timeout the list just ends with a phase that is
    // not in last, and the caller's check of back() fails.
    eventually(
        [&] {
          // Reads the journal from disk and not over HTTP, so the update can be followed while the
          // server is down.
          const auto journal = read_journal();
          if (!journal || !*journal) return false;
          const std::string& phase = (*journal)->phase;
          // Repeats of one phase in a row are kept once. A phase shorter than the 20 ms between
          // polls can be missed, so a test should ask only for phases that last.
          if (seen.empty() || seen.back() != phase) seen.push_back(phase);
          return std::find(last.begin(), last.end(), phase) != last.end();
        },
        seconds);
    return seen;
  }

  // Throws when the journal cannot be read or there is none, so call it once follow_journal has
  // seen a phase.
  Transaction journal() const { return read_journal().value().value(); }

  // The data files the snapshot copied, each beside its manifest entry.
  void expect_data_as_snapshot(const std::string& id) const {
    const fs::path snapshot = platform::storage_root() / "snapshots" / id;
    const auto manifest = json::parse_value(slurp(snapshot / "snapshot.json"));
    ASSERT_TRUE(manifest && manifest->is_array());
    // The index is also the file name of the copy: the file of entry 0 is kept as "0" in the
    // snapshot folder.
    for (std::size_t i = 0; i < manifest->as_array().size(); ++i) {
      const json::Object& entry = manifest->as_array()[i].as_object();
      const fs::path file = data / std::string(entry.at("name").as_string());
      // A file that was not there before the update must not be left behind by it.
      if (!entry.at("existed").as_bool()) {
        EXPECT_FALSE(fs::exists(file)) << file;
        continue;
      }
      EXPECT_EQ(slurp(file), slurp(snapshot / std::to_string(i))) << file;
      struct stat info {};
      ASSERT_EQ(::stat(file.c_str(), &info), 0);
      // The mask drops the file type and keeps the permission bits, which have to be 0600 after
      // the restore.
      EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
      // Owner 0 is root, so this holds only when the units run as root.
      EXPECT_EQ(info.st_uid, 0u) << file;
    }
  }

  fs::path payload = base / "payload";
  fs::path control = base / "control";
};

TEST_F(FullUpdate, CompletedAndSettledByTheNewServer) {
  make_payload("1.0.5", TAVRIN_TEST_SERVER_NEXT, TAVRIN_TEST_UPDATER_NEXT);
  const std::string operation = request_update();
  ASSERT_FALSE(operation.empty()) << slurp_log();
  // Every ending is listed, not just the one hoped for, so an update that goes wrong ends the wait
  // at once and not after 240 seconds.
  const auto phases = follow_journal({"completed", "failed", "recovered", "recovery_required", "reboot_required"});
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), "completed") << journal().error.value_or("") << slurp_log();
  for (const char* phase : {"applying", "restarting"})
    EXPECT_NE(std::find(phases.begin(), phases.end(), phase), phases.end()) << phase;
  const Transaction t = journal();
  EXPECT_FALSE(t.rollback_attempted);
  EXPECT_TRUE(verify_installed_bundle(install, "1.0.5").has_value());

  const fs::path snapshot = platform::storage_root() / "snapshots" / t.id;
  const auto manifest = json::parse_value(slurp(snapshot / "snapshot.json"));
  ASSERT_TRUE(manifest && manifest->is_array());
  // The order is part of the check, since the copies in the snapshot are named by their position
  // in this list.
  const char* names[] = {"settings.json", "security.json", "profiles.json", "tls/state.json", "tls/cert.pem", "tls/key.pem"};
  ASSERT_EQ(manifest->as_array().size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const json::Object& entry = manifest->as_array()[i].as_object();
    EXPECT_EQ(entry.at("name").as_string(), names[i]);
    // 384 is 0600 in decimal, 6 times 64. Entries for files that did not exist carry it too.
    EXPECT_EQ(json::write_compact(entry.at("mode")), "384");
    if (!entry.at("existed").as_bool()) {
      EXPECT_EQ(entry.at("sha256").as_string(), "") << names[i];
    }
  }
  const auto chat = json::parse_value(slurp(snapshot / "chat.json"));
  ASSERT_TRUE(chat && chat->is_array());
  ASSERT_EQ(chat->as_array().size(), 4u);
  // Decimal again: 493 is 0755 (448 + 40 + 5) and 420 is 0644 (384 + 32 + 4). A null entry has no
  // mode and is passed over.
  const std::uint64_t modes[] = {493, 420, 493, 493};
  for (std::size_t i = 0; i < 4; ++i) {
    const json::Value& entry = chat->as_array()[i];
    if (!entry.is_null()) {
      EXPECT_EQ(number_of(entry, "mode"), modes[i]) << i;
    }
  }

  // The new server finds the transaction completed and settles its operation.
  EXPECT_TRUE(eventually([&] { return operation_status(operation) == "completed"; }, 120))
      << curl({url("/api/v1/operations")}).body << slurp_log();
  EXPECT_TRUE(eventually([&] { return curl({url("/api/v1/updates")}).body.find("\"pending\":null") != std::string::npos; }));
  EXPECT_EQ(text_of(get("/api/v1/status"), "version"), "1.0.5");
}

TEST_F(FullUpdate, NeverHealthyIsRolledBackAndRecovered) {
  // The new payload's server is the old build: its /health names 1.0.4.
  make_payload("1.0.5", TAVRIN_TEST_SERVER_BINARY, TAVRIN_TEST_UPDATER_NEXT);
  // Read before the update is requested, because the installation replaces the file.
  const std::string old_bundle = slurp(install / "bundle.json");
  const std::string operation = request_update();
  ASSERT_FALSE(operation.empty()) << slurp_log();
  // Longer than the usual 240 seconds, as the run includes the full health timeout and then a
  // second installation.
  const auto phases = follow_journal({"completed", "failed", "recovered", "recovery_required", "reboot_required"}, 420);
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), "recovered") << slurp_log();
  const Transaction t = journal();
  EXPECT_EQ(t.error, "UPDATE_HEALTH_TIMEOUT");
  // All four steps have to be on record: the install began, and the rollback was tried, put the
  // old package back and restored the data.
  EXPECT_TRUE(t.install_started && t.rollback_attempted && t.rollback_installed && t.rollback_restored);
  EXPECT_TRUE(verify_installed_bundle(install, "1.0.4").has_value());
  EXPECT_EQ(slurp(install / "bundle.json"), old_bundle);
  for (const char* name : {"tavrin-ai-server", "tavrin-ai-updater", "tavrin-ai-chat"})
    EXPECT_EQ(slurp(install / name), slurp(payload / "1.0.4" / name)) << name;
  expect_data_as_snapshot(t.id);
  // For the server's operation a recovered update still counts as failed: 1.0.5 was not installed
  // for good.
  EXPECT_TRUE(eventually([&] { return operation_status(operation) == "failed"; }, 120))
      << curl({url("/api/v1/operations")}).body << slurp_log();
  EXPECT_NE(curl({url("/api/v1/operations")}).body.find("UPDATE_ROLLED_BACK"), std::string::npos);
}

TEST_F(FullUpdate, RebootRequiredThenRecoveredByCommand) {
  make_payload("1.0.5", TAVRIN_TEST_SERVER_NEXT, TAVRIN_TEST_UPDATER_NEXT);
  // The file's presence is what counts, not its content. It has to be there before the package
  // runs; SetUp has created the folder.
  std::ofstream(control / "reboot-1.0.5") << "";
  const std::string operation = request_update();
  ASSERT_FALSE(operation.empty()) << slurp_log();
  const auto phases = follow_journal({"completed", "failed", "recovered", "recovery_required", "reboot_required"});
  ASSERT_FALSE(phases.empty());
  ASSERT_EQ(phases.back(), "reboot_required") << slurp_log();
  // The worker starts the services best effort after it has written the
  // phase; it has done so once it ends. (Stopped before the worker saw it
  // running, the server would hold the worker to its service limit.)
  const Transaction waiting = journal();
  // Waits for the worker itself to end, because the journal already shows the phase while it is
  // still starting services.
  ASSERT_TRUE(eventually([&] { return !worker_process_alive(waiting.id, waiting.worker_pid, platform::storage_root()); },
                         180))
      << slurp_log();
  EXPECT_TRUE(eventually([&] { return text_of(get("/api/v1/status"), "version") == "1.0.5"; }, 120)) << slurp_log();

  // As a worker that died between dpkg and its reload of the units leaves
  // it: the server stopped, its unit changed on disk and not yet reloaded.
  ASSERT_EQ(systemd.systemctl({"stop", "TavrinAIServer"}), 0);
  // Opened for appending, so the unit stays as it is and gains one variable that only a server
  // started after a reload can have.
  std::ofstream(systemd.unit_folder() / "TavrinAIServer.service", std::ios::app)
      << "Environment=TAVRIN_TEST_UNIT_RELEASE=1.0.5\n";
  const auto worker_before = waiting.worker_pid;
  // The updater run here is the installed one, by now the 1.0.5 build. It gets the test's storage
  // by environment, as it is not started as a unit.
  const auto recovered = run_program_for_test((install / "tavrin-ai-updater").string(), {"--recover"},
                                              {"TAVRIN_TEST_VAR_LIB=" + program_data.string(), "TAVRIN_TEST_SERVICE_LIMIT_MS=60000"});
  EXPECT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_EQ(journal().phase, "completed");
  // A new worker would have put its own pid into the journal; the old one shows that the command
  // settled the update itself.
  EXPECT_EQ(journal().worker_pid, worker_before) << "settled without a worker";
  // /proc shows the environment a process was started with, so the variable proves which unit text
  // this server came from.
  const std::string environment = slurp("/proc/" + systemd.show("TavrinAIServer.service")["MainPID"] + "/environ");
  // Entries there end in a null byte. The text has 30 characters and the null makes 31; without
  // the explicit length the string would stop before it, and a longer value such as 1.0.50 would
  // match as well.
  EXPECT_NE(environment.find(std::string("TAVRIN_TEST_UNIT_RELEASE=1.0.5\0", 31)), std::string::npos)
      << "the server runs the unit on disk";
  EXPECT_TRUE(eventually([&] { return operation_status(operation) == "completed"; }, 120))
      << curl({url("/api/v1/operations")}).body << slurp_log();
}

}  // namespace
}  // namespace tavrin::updater::testing
