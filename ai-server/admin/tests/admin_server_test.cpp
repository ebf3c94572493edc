// The management routes of the built server, over loopback HTTP.
#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

// Runs the server as a child process on a free port with its own data folder. Starting is a
// separate call and not part of the set-up, so that a test can first write files into the folder
// for the server to load.
class ManagementServer : public ::testing::Test {
 protected:
  // Returns once the server has printed its ready line, so requests made afterwards find the port
  // bound. The function is void because the ASSERT macros leave it with a bare return.
  void start() {
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"--data-dir", data.string(), "--port",
                                                                       std::to_string(port)});
    auto ready = server->read_line();
    ASSERT_TRUE(ready) << server->stderr_text();
    ASSERT_EQ(*ready, fmt::format("SERVER_READY port={} transport=http", port));
  }
  void TearDown() override {
    // A test that never called start has no process to stop.
    if (!server) return;
    // Every test that started the server thereby also checks its shutdown: SIGTERM has to end it
    // with exit code 0 within ten seconds.
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(std::chrono::seconds(10)), 0) << server->stderr_text();
  }
  CurlResult request(const std::string& method, const std::string& path, const std::string& body = "",
                     unsigned short on_port = 0) {
    // An on_port of 0 stands for the fixture's own port; a test passes another one after it has
    // moved the listener.
    std::vector<std::string> args{"-X", method, fmt::format("http://127.0.0.1:{}{}", on_port ? on_port : port, path)};
    // The front door wants the JSON media type on every changing request, a body or not.
    if (method != "GET") args.insert(args.end(), {"-H", "content-type: application/json"});
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    return run_curl(args);
  }
  // A body that is not JSON becomes a null value, which code_of can test for without an exception.
  static json::Value parsed(const CurlResult& answer) {
    auto value = json::parse_value(answer.body);
    return value ? std::move(*value) : json::Value();
  }
  // Gives "" for an answer without an error member, so comparing it with an expected code fails as
  // a plain mismatch that shows both strings.
  static std::string code_of(const CurlResult& answer) {
    const json::Value body = parsed(answer);
    if (!body.is_object() || !body.as_object().contains("error")) return "";
    return std::string(body.at("error").at("code").as_string());
  }

  fs::path data = temp_folder("admin-server");
  unsigned short port = free_port();
  std::unique_ptr<ServerProcess> server;
};

TEST_F(ManagementServer, FreshServerReportsItself) {
  start();
  const CurlResult status = request("GET", "/api/v1/status");
  ASSERT_EQ(status.status, 200u) << status.body;
  // The whole text is compared, so the names, their order and the compact form are all fixed here:
  // a field added to server_status_document, or moved in it, has to be changed here too. Doubled
  // braces are literal ones for fmt, which leaves two placeholders, the architecture and the port.
  // With no offers installed no model can resolve, hence inference_ready is false.
  EXPECT_EQ(status.body,
            fmt::format(R"({{"name":"Tavrin AI Server","version":"1.0.4","platform":"linux","architecture":"{}",)"
                        R"("access":"local","port":{},"default_model":null,"resident":null,"engine_busy":false,)"
                        R"("maintenance":false,"component_storage_busy":false,"queue":0,"queued_requests":0,)"
                        R"("inference_ready":false,"restart_required":false,"tls":{{"enabled":false,"active":false,)"
                        R"("domain":null,"expires_at":null,"last_error":null,"canonical_url":null,"pending":false,)"
                        R"("mode":null,"config":null,"renew_at":null,"retry_at":null}},"admin_password_enabled":false,)"
                        R"("require_client_keys":false,"catalog_service":true,"job_file_damage":[]}})",
                        own_architecture(), port));

  const CurlResult capabilities = request("GET", "/api/v1/capabilities");
  EXPECT_EQ(capabilities.status, 200u);
  // 32 * 1024 * 1024 = 33554432, the limit in bytes.
  EXPECT_EQ(parsed(capabilities).at("max_body_bytes"), 33554432);

  EXPECT_EQ(request("GET", "/api/v1/generation").body, R"({"tokens_per_second":null,"phase":null})");

  const CurlResult hardware = request("GET", "/api/v1/hardware");
  ASSERT_EQ(hardware.status, 200u) << hardware.body;
  const json::Value hardware_view = parsed(hardware);
  const json::Object& view = hardware_view.as_object();
  EXPECT_TRUE(view.at("runtime").is_null());
  // Members keep the order in which they were inserted, so counting back from end() checks that
  // these two close the document, with runtime, null here, just before the recommendation.
  EXPECT_EQ((view.end() - 1)->key(), "model_recommendation");
  EXPECT_EQ((view.end() - 2)->key(), "runtime");

  // Nothing is loaded, as the null resident above shows, and unloading still succeeds.
  EXPECT_EQ(request("POST", "/api/v1/engine/unload", "{}").body, R"({"unloaded":true})");
}

TEST_F(ManagementServer, ANewPortIsBoundAfterTheAnswer) {
  start();
  const CurlResult read = request("GET", "/api/v1/settings");
  ASSERT_EQ(read.status, 200u);
  // Sending back exactly what was read is a valid save. The revision rises even though no value
  // changed: the body carries 1, which equals the live revision, and 2 is stored.
  const CurlResult same = request("PUT", "/api/v1/settings", read.body);
  ASSERT_EQ(same.status, 200u) << same.body;
  EXPECT_EQ(parsed(same).at("settings").at("revision"), 2);
  EXPECT_EQ(parsed(same).at("listener_change"), "applied_after_response");
  // The same body still carries revision 1 while the live one is now 2, so it is refused.
  EXPECT_EQ(code_of(request("PUT", "/api/v1/settings", read.body)), "REVISION_CONFLICT");

  const unsigned short moved = free_port();
  // Built from the saved answer and not from the first read, because it must carry revision 2 to
  // be accepted.
  json::Value next = parsed(same).at("settings");
  next.as_object()["port"] = moved;
  const CurlResult changed = request("PUT", "/api/v1/settings", json::write_compact(next));
  ASSERT_EQ(changed.status, 200u) << changed.body;
  // The 200 only says that the settings were saved; the listener moves afterwards. The server
  // prints a second ready line once the new port is in use, and waiting for it keeps the next
  // request from arriving too early.
  auto ready = server->read_line(std::chrono::seconds(5));
  ASSERT_TRUE(ready) << server->stderr_text();
  EXPECT_EQ(*ready, fmt::format("SERVER_READY port={} transport=http", moved));
  const CurlResult there = request("GET", "/api/v1/status", "", moved);
  EXPECT_EQ(parsed(there).at("port"), moved);
  // The file is searched as text, so this also relies on its layout with a space after the colon,
  // unlike the compact answers.
  EXPECT_NE(read_file(data / "settings.json").find(fmt::format("\"port\": {}", moved)), std::string::npos);
}

TEST_F(ManagementServer, OperationsFromTheRegistryFile) {
  // One record of each kind; the running ones are failed by the restart, the update is left to its task.
  std::string records;
  // The ids are not in sorted order here, so the order expected from the listing cannot simply be
  // the order of the file.
  const std::pair<const char*, const char*> kinds[] = {
      {"5f0c0000-0000-4000-8000-000000000001", "install"}, {"1a000000-0000-4000-8000-000000000002", "storage"},
      {"9c000000-0000-4000-8000-000000000003", "calibration"}, {"3b000000-0000-4000-8000-000000000004", "update"},
      {"7d000000-0000-4000-8000-000000000005", "tls"},
  };
  for (const auto& [id, kind] : kinds) {
    if (!records.empty()) records += ",";
    // The install is the one finished record; the cancel request below depends on that.
    const bool done = std::string_view(kind) == "install";
    records += fmt::format(
        R"("{0}":{{"id":"{0}","kind":"{1}","target":"x","status":"{2}","phase":"{2}","bytes":5,"total":5,)"
        R"("error":null,"created_at":1,"cancelled":false,"result":null}})",
        id, kind, done ? "completed" : "running");
  }
  // The registry is one object keyed by operation id. It has to be in place before start, since
  // the server loads it while starting.
  write_file(data / "operations.json", "{" + records + "}");
  start();

  const CurlResult listing = request("GET", "/api/v1/operations");
  const json::Value listed = parsed(listing);
  ASSERT_TRUE(listed.is_object() && listed.at("data").is_array()) << listing.body;
  std::vector<std::string> ids, kinds_seen;
  for (const auto& entry : listed.at("data").as_array()) {
    ids.emplace_back(entry.at("id").as_string());
    kinds_seen.emplace_back(entry.at("kind").as_string());
  }
  // Sorted by id the records run 1a, 3b, 5f, 7d, 9c, which gives storage, update, install, tls,
  // calibration.
  EXPECT_EQ(kinds_seen, (std::vector<std::string>{"storage", "update", "install", "tls", "calibration"}));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));

  const CurlResult unknown = request("DELETE", "/api/v1/operations/00000000-0000-4000-8000-000000000000");
  // An id that is not in the registry is answered 400 with its own code, not 404.
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(code_of(unknown), "UNKNOWN_OPERATION");

  const std::string install = "5f0c0000-0000-4000-8000-000000000001";
  // Cancelling a finished operation is accepted: it sets the cancelled flag but leaves the status
  // at completed, as the loop below checks.
  EXPECT_EQ(request("DELETE", "/api/v1/operations/" + install).body, R"({"accepted":true})");
  const json::Value after = parsed(request("GET", "/api/v1/operations"));
  ASSERT_TRUE(after.is_object());
  for (const auto& entry : after.at("data").as_array()) {
    if (entry.at("id") != install.c_str()) continue;
    EXPECT_EQ(entry.at("cancelled"), true);
    EXPECT_EQ(entry.at("status"), "completed");
  }
  // An update is not cancelled like the install above: the request needs the updater, and without
  // one it is answered 503.
  const CurlResult update = request("DELETE", "/api/v1/operations/3b000000-0000-4000-8000-000000000004");
  EXPECT_EQ(update.status, 503u);
  EXPECT_EQ(code_of(update), "UPDATER_NOT_INSTALLED");
}

}  // namespace
}  // namespace tavrin::testing
