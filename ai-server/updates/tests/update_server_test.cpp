// The built server with no updater installed (no socket at its path): what
// an administrator sees with curl, and a pending record at start-up.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

class UpdateServer : public ::testing::Test {
 protected:
  fs::path data = temp_folder("update-server");
  unsigned short port = free_port();
  std::vector<std::string> args() const { return {"--data-dir", data.string(), "--port", std::to_string(port)}; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  CurlResult curl(std::vector<std::string> more) {
    more.insert(more.begin(), "-H");
    more.insert(more.begin() + 1, "Host: localhost:" + std::to_string(port));
    return run_curl(more);
  }
};

TEST_F(UpdateServer, UpdaterAbsent) {
  ServerProcess server(args());
  ASSERT_TRUE(server.read_line()) << server.stderr_text();
  auto status = curl({url("/api/v1/updates")});
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.body,
            R"({"platform":"linux","pending":null,"transaction":null,"unavailable_reason":"UPDATER_NOT_INSTALLED"})");
  auto request = curl({"-X", "POST", "-H", "content-type: application/json", "--data", R"({"offer":"1.0.5"})",
                       url("/api/v1/updates")});
  EXPECT_EQ(request.status, 503u);
  EXPECT_NE(request.body.find("UPDATER_NOT_INSTALLED"), std::string::npos);
  auto cancel = curl({"-X", "DELETE", "-H", "content-type: application/json", url("/api/v1/updates/not-a-uuid")});
  EXPECT_EQ(cancel.status, 400u);
  EXPECT_NE(cancel.body.find("UNKNOWN_OPERATION"), std::string::npos);
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(std::chrono::seconds(15)), 0);
}

TEST_F(UpdateServer, MaintenanceRecordStartsInMaintenance) {
  write_file(data / "updates/pending.json",
             R"({"operation":"o","transaction":"t","maintenance":true,"drain_started":1760000000})");
  ServerProcess server(args());
  ASSERT_TRUE(server.read_line()) << server.stderr_text();
  auto refused = curl({"-X", "POST", "-H", "content-type: application/json", "--data", "{}", url("/api/v1/catalog/refresh")});
  EXPECT_EQ(refused.status, 503u);
  EXPECT_NE(refused.body.find("SERVER_UPDATING"), std::string::npos);
  auto status = curl({url("/api/v1/updates")});
  EXPECT_EQ(status.status, 200u);
  EXPECT_NE(status.body.find(R"("pending":{"operation":"o","transaction":"t","maintenance":true,)"), std::string::npos);
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(std::chrono::seconds(15)), 0);
}

TEST_F(UpdateServer, MalformedRecordStopsTheStart) {
  for (const std::string text :
       {std::string(R"({"operation":"o","transaction":"t","maintenance":true,"drain_started":-1})"),
        std::string(R"({"operation":"o","transaction":"t","maintenance":true,"drain_started":1.5})"), std::string()}) {
    write_file(data / "updates/pending.json", text);
    auto run = run_server_command(args());
    EXPECT_EQ(run.exit_status, 1) << text;
    EXPECT_EQ(run.err, "STORAGE_CORRUPT\n") << text;
  }
}

}  // namespace
}  // namespace tavrin::testing
