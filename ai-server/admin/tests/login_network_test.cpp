// Login attempt windows through the built server, in a network namespace of
// the test's own: the server on 10.77.0.1 serving the network, and the
// machines of a LAN as addresses of the namespace's loopback device, each
// trying with curl from its own address.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "ai-core/config/settings.hpp"
#include "ai-core/json/record.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/tests/server_process.hpp"
#include "test-support/tls_fixtures.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using test_support::shell_output;

constexpr const char* server_address = "10.77.0.1";

class LoginOnALan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access("/usr/sbin/ip", X_OK), 0) << "ip is required (package iproute2)";
    std::random_device random;
    std::ostringstream name;
    name << "tavrin-login-" << std::hex << random() << random();
    name_ = name.str();
    if (std::system(("/usr/sbin/ip netns add " + name_ + " 2>/dev/null").c_str()) != 0)
      GTEST_SKIP() << "network namespaces are unavailable here (needs root)";
    created_ = true;
    ASSERT_EQ(ip("link set lo up"), 0);
    ASSERT_EQ(ip(std::string("addr add ") + server_address + "/32 dev lo"), 0);

    Settings settings = default_settings();
    settings.access = AccessMode::network;
    settings.allowed_hosts = {server_address};
    write_file(data_.path() / "settings.json", json::to_pretty(settings));
    write_file(data_.path() / "wrong.json", R"({"username":"admin","password":"wrong-password"})");
    write_file(data_.path() / "right.json", R"({"username":"admin","password":"12345678"})");
    write_file(data_.path() / "password.json", R"({"revision":1,"enabled":true,"username":"admin","password":"12345678"})");
    server_.emplace(std::vector<std::string>{"--data-dir", data_.path().string(), "--port", std::to_string(port_)},
                    ServerLaunch{{}, {}, {"/usr/sbin/ip", "netns", "exec", name_}});
    ASSERT_EQ(server_->read_line(), "SERVER_READY port=" + std::to_string(port_) + " transport=http")
        << server_->stderr_text();
    // No password yet: set from the server's own loopback.
    ASSERT_EQ(send("127.0.0.1", "PUT", "/api/v1/security/password", "password.json"), "200");
  }

  void TearDown() override {
    server_.reset();
    if (created_) std::system(("/usr/sbin/ip netns delete " + name_).c_str());
  }

  int ip(const std::string& command) const {
    return std::system(("/usr/sbin/ip -n " + name_ + " " + command + " >/dev/null").c_str());
  }

  // Addresses of the LAN's machines, added in one batch.
  void add_addresses(const std::vector<std::string>& addresses) {
    std::string batch;
    for (const auto& address : addresses) batch += "addr add " + address + "/32 dev lo\n";
    write_file(data_.path() / "addresses.batch", batch);
    ASSERT_EQ(std::system(("/usr/sbin/ip -n " + name_ + " -batch " + (data_.path() / "addresses.batch").string()).c_str()), 0);
  }

  // curl inside the namespace; the status code it got.
  std::string curl_command(const std::string& from, const std::string& method, const std::string& path,
                           const std::string& body) const {
    const std::string host = std::string(from) == "127.0.0.1" ? "127.0.0.1" : server_address;
    return "/usr/bin/curl -s -o /dev/null -m 30 -w '%{http_code}\\n' -X " + method + " --interface " + from +
           " -H 'content-type: application/json' --data-binary @" + (data_.path() / body).string() + " http://" + host +
           ":" + std::to_string(port_) + path;
  }
  std::string send(const std::string& from, const std::string& method, const std::string& path,
                   const std::string& body) const {
    std::string code = shell_output("/usr/sbin/ip netns exec " + name_ + " " + curl_command(from, method, path, body));
    while (!code.empty() && code.back() == '\n') code.pop_back();
    return code;
  }
  std::string login(const std::string& from, const std::string& body) const {
    return send(from, "POST", "/api/v1/security/login", body);
  }

  // One login from each address, eight at a time; how many of each status came.
  std::map<std::string, int> logins_from(const std::vector<std::string>& addresses, const std::string& body) {
    std::string list;
    for (const auto& address : addresses) list += address + "\n";
    write_file(data_.path() / "from.txt", list);
    write_file(data_.path() / "login.sh", "#!/bin/sh\nexec " + curl_command("\"$1\"", "POST", "/api/v1/security/login", body) + "\n");
    const std::string codes = shell_output("/usr/sbin/ip netns exec " + name_ + " /usr/bin/xargs -P 8 -n 1 /bin/sh " +
                                           (data_.path() / "login.sh").string() + " < " + (data_.path() / "from.txt").string());
    std::map<std::string, int> counted;
    std::istringstream lines(codes);
    for (std::string code; std::getline(lines, code);) ++counted[code];
    return counted;
  }

 private:
  std::string name_;
  bool created_ = false;
  platform::testing::TempDir data_;
  unsigned short port_ = free_port();
  std::optional<ServerProcess> server_;
};

// A colleague on the same network is another trier: ten wrong passwords
// from one machine lock out only that machine.
TEST_F(LoginOnALan, TenWrongFromOneAddressLeaveAnotherOfTheNetworkIn) {
  add_addresses({"192.168.77.20", "192.168.77.77"});
  for (int attempt = 1; attempt <= 10; ++attempt) ASSERT_EQ(login("192.168.77.20", "wrong.json"), "401") << attempt;
  EXPECT_EQ(login("192.168.77.20", "right.json"), "429");
  for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(login("192.168.77.77", "right.json"), "200") << attempt;
}

// Wrong tries from 1,100 networks, one each, fill no table: a new network's
// right password gets in.
TEST_F(LoginOnALan, WrongTriesFromElevenHundredNetworksLeaveANewOneIn) {
  std::vector<std::string> attackers;
  for (int i = 0; i < 1100; ++i) attackers.push_back("10." + std::to_string(100 + i / 256) + "." + std::to_string(i % 256) + ".20");
  add_addresses(attackers);
  add_addresses({"192.168.5.20"});
  EXPECT_EQ(logins_from(attackers, "wrong.json"), (std::map<std::string, int>{{"401", 1100}}));
  EXPECT_EQ(login("192.168.5.20", "right.json"), "200");
}

}  // namespace
}  // namespace tavrin::testing
