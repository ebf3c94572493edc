#include "ai-updater/helper/health_check.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "ai-core/json/json.hpp"
#include "ai-server/tests/server_process.hpp"
#include "ai-updater/platform/failure_cause.hpp"
#include "ai-updater/platform/tests/updater_test_support.hpp"
#include "test-support/fake_systemd.hpp"
#include "test-support/test_ca.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::updater {
namespace {
namespace fs = std::filesystem;

class HealthCheckProbe : public ::testing::Test {
 protected:
  HealthCheckProbe() {
    fs::create_directories(installation);
    fs::create_directories(data);
    fs::copy_file(TAVRIN_HEALTH_STANDIN, installation / "tavrin-ai-server");
    write(installation / "version", "1.0.5\n");
    write(data / "settings.json", R"({"port":)" + std::to_string(port) + "}");
    config = Config{(installation / "tavrin-ai-server").string(), data.string(), 0, 0};
  }
  // Runs before the members are destroyed, so the unit is stopped while its folders below storage
  // still exist.
  ~HealthCheckProbe() override { systemd.stop_all(); }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  // tls is appended to the ExecStart line as it is, so a caller passing certificate and key has to
  // begin it with a space.
  void serve(const std::string& status, const std::string& body, const std::string& tls = "") {
    systemd.stop_all();
    // The body travels in a file because spaces and line breaks in it would not survive as one
    // argument of ExecStart.
    write(storage.base() / "body", body);
    systemd.write_unit("TavrinAIServer.service",
                       "[Service]\nType=simple\nExecStart=" + config.server_executable + " " + std::to_string(port) +
                           " " + status + " " + (storage.base() / "body").string() + tls + "\n");
    // The cases start it more often than its start limit allows.
    ASSERT_EQ(systemd.systemctl({"reset-failed", "TavrinAIServer.service"}), 0);
    ASSERT_EQ(systemd.systemctl({"start", "TavrinAIServer.service"}), 0);
    ASSERT_TRUE(::testing::AssertionResult(listening()));
  }

  // Until the stand-in accepts connections.
  bool listening() const {
    // At most 2000 tries with 10 ms between them, so a server that never listens fails the test
    // after some 20 seconds. Each try takes a new socket, since one whose connect failed cannot
    // portably be used again.
    for (int i = 0; i < 2000; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  testing::StorageFixture storage;
  // Has to stay below storage, whose base folder it uses; the paths that follow depend on storage
  // in the same way.
  test_support::FakeSystemd systemd{TAVRIN_FAKE_SYSTEMCTL, storage.base() / "systemd"};
  fs::path installation = storage.base() / "install";
  fs::path data = storage.base() / "data";
  std::uint16_t port = tavrin::testing::free_port();
  Config config;
};

// A probe that fails says what the server answered: the version it reports.
TEST_F(HealthCheckProbe, OnlyTheExpectedAnswerPasses) {
  const std::string ok = R"({"status":"ok","version":"1.0.5"})";
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  struct Case {
    std::string status;
    std::string body;
    std::optional<std::string> failure;
  };
  // The last two padded bodies mark the size limit: ok has 33 bytes, so 4063 spaces make 4096
  // bytes, which pass, and 4064 make 4097, which count as no answer. A line break in the answer is
  // shown as a question mark, which keeps the message on one line.
  const std::vector<Case> cases{
      {"200", ok, std::nullopt},
      {"200", R"({"status":"ok","version":"1.0.4"})", url + R"( answered {"status":"ok","version":"1.0.4"})"},
      {"200", R"({"status":"starting","version":"1.0.5"})", url + R"( answered {"status":"starting","version":"1.0.5"})"},
      {"301", ok, url + " answered status 301"},
      {"500", ok, url + " answered status 500"},
      {"200", ok + std::string(4097 - ok.size(), ' '), url + " gave no answer"},
      {"200", ok + std::string(4096 - ok.size(), ' '), std::nullopt},
      {"200", "not\njson", url + " answered not?json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + std::to_string(c.body.size()));
    serve(c.status, c.body);
    EXPECT_EQ(probe_server_health(config, "1.0.5"), c.failure);
  }
}

TEST_F(HealthCheckProbe, ExecutableVersionAndSettingsComeFirst) {
  serve("200", R"({"status":"ok","version":"1.0.5"})");
  ASSERT_EQ(probe_server_health(config, "1.0.5"), std::nullopt);
  write(installation / "version", "1.0.4\n");
  // The running server still answers 1.0.5 on /health, so this failure can only come from asking
  // the executable first.
  EXPECT_EQ(probe_server_health(config, "1.0.5"), config.server_executable + " --version printed 1.0.4, not 1.0.5");
  write(installation / "version", "1.0.5\n");
  // 0 and 65536 lie just outside the valid ports 1 to 65535; the others are a port of the wrong
  // type and a missing one.
  for (const std::string settings : {R"({"port":0})", R"({"port":65536})", R"({"port":"1"})", R"({})"}) {
    write(data / "settings.json", settings);
    EXPECT_TRUE(probe_server_health(config, "1.0.5")) << settings;
  }
  // An enabled TLS state whose domain cannot be a host name.
  write(data / "settings.json", R"({"port":)" + std::to_string(port) + "}");
  // 254 characters are one more than the 253 a DNS name may have, and an underscore is not allowed
  // in a host name.
  for (const std::string& domain : {std::string(254, 'a'), std::string("a_b.test"), std::string("")}) {
    write(data / "tls" / "state.json", R"({"enabled":true,"domain":")" + domain + R"("})");
    EXPECT_TRUE(probe_server_health(config, "1.0.5")) << domain.size();
  }
  // Not JSON: plain HTTP as without a TLS state.
  write(data / "tls" / "state.json", "{");
  EXPECT_EQ(probe_server_health(config, "1.0.5"), std::nullopt);
  systemd.stop_all();
  EXPECT_EQ(probe_server_health(config, "1.0.5"), "TavrinAIServer.service does not run");
}

// The server serves the certificate its TLS state records, signed by an
// authority no public root list holds; the server writes no other copy.
TEST_F(HealthCheckProbe, HttpsToThePrivatelySignedDomain) {
  // Both authorities cover the same name, so when the second one's certificate is recorded, the
  // refusal cannot be due to the name.
  const auto ca = test_support::make_test_ca(storage.base() / "ca", {"server.example.test"});
  const auto other = test_support::make_test_ca(storage.base() / "other", {"server.example.test"});
  ASSERT_TRUE(ca.has_value() && other.has_value());
  // settings.json keeps the HTTP port; the server listens on the HTTPS one.
  port = tavrin::testing::free_port();
  // Reads port by reference and so records the new one, while settings.json keeps the port the
  // constructor wrote.
  const auto state = [&](const std::string& domain, const fs::path& served) {
    json::Object material{{"certificate", tavrin::testing::read_file(served)}, {"key", "(kept by the server)"}};
    json::Object tls{{"enabled", true},
                     {"domain", domain},
                     {"config", json::Object{{"https_port", port}}},
                     {"material", std::move(material)}};
    write(data / "tls" / "state.json", json::write_compact(json::Value(std::move(tls))));
  };
  serve("200", R"({"status":"ok","version":"1.0.5"})", " " + ca->certificate.string() + " " + ca->key.string());
  // The certificate names the host in lower case; the probe has to pass whatever the case of the
  // recorded domain.
  state("Server.Example.Test", ca->certificate);
  EXPECT_EQ(probe_server_health(config, "1.0.5"), std::nullopt);
  // The certificate is still checked for the name.
  state("other.example.test", ca->certificate);
  EXPECT_TRUE(probe_server_health(config, "1.0.5"));
  // A recorded certificate other than the one served is no trust for it.
  state("server.example.test", other->certificate);
  EXPECT_TRUE(probe_server_health(config, "1.0.5"));
  // TLS is enabled here with no certificate recorded, so the probe has nothing to trust the
  // private authority by.
  write(data / "tls" / "state.json", R"({"enabled":true,"domain":"server.example.test","config":{"https_port":)" +
                                         std::to_string(port) + "}}");
  EXPECT_TRUE(probe_server_health(config, "1.0.5"));
}

TEST_F(HealthCheckProbe, VerificationLoopsUntilTheDeadline) {
  serve("200", R"({"status":"ok","version":"1.0.2"})");
  write(installation / "version", "1.0.2\n");
  EXPECT_TRUE(verify_installation(config, "1.0.2", 30).has_value());
  // With no time allowed, even the healthy server of the line before ends in a timeout. The cause
  // this leaves is taken next, so that it cannot be mistaken for that of the following call.
  EXPECT_EQ(verify_installation(config, "1.0.2", 0).error(), "UPDATE_HEALTH_TIMEOUT");
  (void)take_failure_cause();
  // A timeout says what the last probe found.
  EXPECT_EQ(verify_installation(config, "1.0.1", 1).error(), "UPDATE_HEALTH_TIMEOUT");
  EXPECT_EQ(take_failure_cause(), "its last check: " + config.server_executable + " --version printed 1.0.2, not 1.0.1");
  // From 1.0.3 on the bundle is checked before any probe.
  EXPECT_EQ(verify_installation(config, "1.0.3", 30).error(), "UPDATE_BUNDLE_MISSING");
  // A version that does not parse is refused as such and is not waited for.
  EXPECT_EQ(verify_installation(config, "x", 30).error(), "UPDATE_VERSION_INVALID");
}

}  // namespace
}  // namespace tavrin::updater
