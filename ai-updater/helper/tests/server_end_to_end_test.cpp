// The test builds of the server and of the updater as the units
// TavrinAIServer and TavrinAIServerUpdater under the fake systemctl, each
// checking the other's identity, and a release service on loopback: an
// update requested over POST /api/v1/updates is staged by the updater.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

#include "ai-core/json/json.hpp"
#include "ai-platform/service_host.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-server/tests/server_process.hpp"
#include "ai-updater/contract/updater_config.hpp"
#include "ai-updater/helper/tests/stage_test_support.hpp"
#include "test-support/fake_systemd.hpp"
#include "test-support/release_fixtures.hpp"

namespace tavrin::updater::testing {
namespace {

namespace fs = std::filesystem;

struct CurlResult {
  unsigned status = 0;
  std::string body;
};

// curl -s; the body and the status code.
CurlResult run_curl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"-s", "-m", "30", "-w", "\n%{http_code}"};
  all.insert(all.end(), args.begin(), args.end());
  const auto run = run_program_for_test("/usr/bin/curl", all);
  const auto cut = run.out.rfind('\n');
  if (cut == std::string::npos) return {};
  return {static_cast<unsigned>(std::strtoul(run.out.c_str() + cut + 1, nullptr, 10)), run.out.substr(0, cut)};
}

class UpdaterEndToEnd : public ::testing::Test {
 protected:
  UpdaterEndToEnd() : base(make_temporary_folder("updater-end-to-end")), systemd(TAVRIN_FAKE_SYSTEMCTL, base / "systemd") {
    if (const char* old = std::getenv("PROGRAMDATA")) previous = old;
    program_data = base / "ProgramData";
    fs::create_directories(program_data);
    ::setenv("PROGRAMDATA", program_data.c_str(), 1);
    data = program_data / "Tavrin" / "AI-Server";
    install = base / "install";
    fs::create_directories(install);
    server_copy = install / "tavrin-ai-server.exe";
    fs::copy_file(TAVRIN_TEST_SERVER_BINARY, server_copy);
    const fs::path updater_copy = install / "tavrin-ai-updater.exe";
    fs::copy_file(TAVRIN_TEST_UPDATER, updater_copy);
    socket = base / "updater.sock";

    const fs::path root = platform::storage_root();
    if (!platform::create_storage_directory(root)) std::abort();
    if (!write_config_json(root / "config.json", {server_copy.string(), data.string(), 0, 0})) std::abort();
    platform::ServiceManager manager("systemctl", systemd.unit_folder());
    if (!manager.install_root_service("TavrinAIServerUpdater", "Tavrin AI Server Updater", updater_copy)) std::abort();
    systemd.write_unit("TavrinAIServer.service", "[Service]\nExecStart=\"" + server_copy.string() +
                                                     "\" \"--data-dir\" \"" + data.string() + "\" \"--port\" \"" +
                                                     std::to_string(port) + "\"\n");
    const auto settings = releases.settings();
    systemd.add_environment({"PROGRAMDATA=" + program_data.string(), "TAVRIN_TEST_UPDATER_SOCKET=" + socket.string(),
                             "TAVRIN_TEST_UPDATE_ORIGIN=" + settings.origin,
                             "TAVRIN_TEST_UPDATE_RELEASE_KEY=" + settings.release_key.substr(0, settings.release_key.size() - 1),
                             "TAVRIN_TEST_CA_FILE=" + release_ca().ca_file.string(),
                             "TAVRIN_TEST_CONNECT_TO=" + std::string(release_host) + ":443:127.0.0.1:" +
                                 std::to_string(service.port())});
  }
  ~UpdaterEndToEnd() override {
    systemd.stop_all();
    if (previous) {
      ::setenv("PROGRAMDATA", previous->c_str(), 1);
    } else {
      ::unsetenv("PROGRAMDATA");
    }
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  CurlResult curl(std::vector<std::string> more) const {
    more.insert(more.begin(), "-H");
    more.insert(more.begin() + 1, "Host: localhost:" + std::to_string(port));
    return run_curl(more);
  }
  json::Value get(const std::string& path) const {
    const auto answer = curl({url(path)});
    auto value = json::parse_value(answer.body);
    return value ? *value : json::Value(nullptr);
  }
  // The updater's transaction as GET /api/v1/updates shows it.
  json::Value transaction() const {
    const json::Value body = get("/api/v1/updates");
    if (!body.is_object() || !body.as_object().contains("transaction")) return nullptr;
    return body.as_object().at("transaction");
  }
  static std::string text_of(const json::Value& value, const char* key) {
    if (!value.is_object() || !value.as_object().contains(key) || !value.as_object().at(key).is_string()) return "";
    return std::string(value.as_object().at(key).as_string());
  }
  static std::uint64_t number_of(const json::Value& value, const char* key) {
    if (!value.is_object() || !value.as_object().contains(key)) return 0;
    const auto& number = value.as_object().at(key);
    return number.is_uint64() ? number.as_uint64() : number.is_int64() ? static_cast<std::uint64_t>(number.as_int64()) : 0;
  }
  std::string operation_status(const std::string& id) const {
    const std::string body = curl({url("/api/v1/operations")}).body;
    const auto value = json::parse_value(body);
    if (!value) return "";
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
    for (const auto& entry : fs::directory_iterator(systemd.root() / "logs", error))
      text += "\n--- " + entry.path().filename().string() + "\n" + slurp(entry.path());
    return text;
  }
  static bool eventually(const std::function<bool()>& condition, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  fs::path base;
  test_support::FakeSystemd systemd;
  std::optional<std::string> previous;
  fs::path program_data;
  fs::path data;
  fs::path install;
  fs::path server_copy;
  fs::path socket;
  unsigned short port = tavrin::testing::free_port();
  test_support::FakeHttpsService service{release_ca()};
  test_support::ReleaseFixture releases{service, release_host};
};

TEST_F(UpdaterEndToEnd, StagedThroughTheServerThenCancelled) {
  releases.put_package_release("1.0.4", std::string(4096, 'o'));
  const std::string body(3 << 20, 'n');
  const Release offered = releases.put_package_release("1.3.0", body);
  releases.put_latest(offered);
  test_support::Resource stalling{200, body};
  stalling.cut_after = (5 << 20) / 2;
  stalling.stall = true;
  service.put(test_support::ReleaseFixture::package_path(offered), stalling);

  ASSERT_EQ(systemd.systemctl({"start", "TavrinAIServerUpdater"}), 0);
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
  const std::string operation = text_of(*request_body, "operation");
  std::uint64_t last = 0;
  bool shrank = false;
  bool saw_partial = false;
  ASSERT_TRUE(eventually([&] {
    const json::Value t = transaction();
    if (text_of(t, "phase") != "downloading" || number_of(t, "total") != offered.size) return false;
    const std::uint64_t bytes = number_of(t, "bytes");
    shrank = shrank || bytes < last;
    last = bytes;
    saw_partial = saw_partial || (bytes > 0 && bytes < offered.size);
    return bytes >= (2u << 20);
  })) << transaction();
  EXPECT_FALSE(shrank);
  EXPECT_TRUE(saw_partial);

  auto cancelled = curl({"-X", "DELETE", "-H", "content-type: application/json", url("/api/v1/updates/" + operation)});
  EXPECT_EQ(cancelled.status, 200u) << cancelled.body;
  EXPECT_EQ(text_of(transaction(), "phase"), "cancelled");
  EXPECT_TRUE(eventually([&] { return operation_status(operation) == "cancelled"; }))
      << curl({url("/api/v1/operations")}).body;

  // Whole this time: "ready" (or the apply that follows it at once).
  service.put(test_support::ReleaseFixture::package_path(offered), test_support::Resource{200, body});
  ASSERT_TRUE(eventually([&] { return curl({url("/api/v1/updates")}).body.find("\"pending\":null") != std::string::npos; }));
  requested = curl({"-X", "POST", "-H", "content-type: application/json", "--data", R"({"offer":"1.3.0"})",
                    url("/api/v1/updates")});
  ASSERT_EQ(requested.status, 200u) << requested.body;
  std::string phase;
  ASSERT_TRUE(eventually([&] {
    const json::Value t = transaction();
    phase = text_of(t, "phase");
    return (phase == "ready" || phase == "applying") && number_of(t, "bytes") == offered.size &&
           number_of(t, "total") == offered.size;
  })) << transaction();
  EXPECT_TRUE(fs::exists(platform::storage_root() / "cache" / "1.3.0" / "package.exe"));
}

}  // namespace
}  // namespace tavrin::updater::testing
