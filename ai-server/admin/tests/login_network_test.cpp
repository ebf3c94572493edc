// Login attempt windows through the built server, in a network namespace of
// the test's own: the server on 10.77.0.1 serving the network, and the
// machines of a LAN as addresses of the namespace's loopback device, each
// trying with curl from its own address, or from a thread of the test that
// entered the namespace when many tries go at once.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "ai-core/config/settings.hpp"
#include "ai-core/front_door/login_windows.hpp"
#include "ai-core/json/record.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"
#include "test-support/tls_fixtures.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using test_support::shell_output;

constexpr const char* server_address = "10.77.0.1";
constexpr const char* server_address_v6 = "fd77::1";

std::string login_request(unsigned short port, const std::string& body) {
  return "POST /api/v1/security/login HTTP/1.1\r\nHost: " + std::string(server_address) + ":" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// One login from `from`, over IPv6 from an IPv6 address: its whole answer
// ("" when none came), or, not waiting for it, "sent".
std::string login_answer(const std::string& from, unsigned short port, const std::string& body, bool wait = true) {
  const bool v6 = from.find(':') != std::string::npos;
  const int fd = connect_from(from.c_str(), v6 ? server_address_v6 : server_address, port);
  if (fd < 0) return "";
  const std::string request = login_request(port, body);
  const bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string answer;
  char buffer[4096];
  for (ssize_t got; sent && wait && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
  ::close(fd);
  if (!sent) return "";
  if (!wait) return "sent";
  return answer;
}

// The status of a login's answer, as login_answer has it.
std::string login_over_socket(const std::string& from, unsigned short port, const std::string& body, bool wait = true) {
  const std::string answer = login_answer(from, port, body, wait);
  return answer.size() >= 12 ? answer.substr(9, 3) : answer;
}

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
    ASSERT_EQ(ip(std::string("-6 addr add ") + server_address_v6 + "/128 dev lo nodad"), 0);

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
    for (const auto& address : addresses)
      batch += address.find(':') != std::string::npos ? "addr add " + address + "/128 dev lo nodad\n"
                                                       : "addr add " + address + "/32 dev lo\n";
    write_file(data_.path() / "addresses.batch", batch);
    ASSERT_EQ(std::system(("/usr/sbin/ip -n " + name_ + " -batch " + (data_.path() / "addresses.batch").string()).c_str()), 0);
  }

  // curl inside the namespace; the status code it got.
  std::string curl_command(const std::string& from, const std::string& method, const std::string& path,
                           const std::string& body) const {
    const std::string host = std::string(from) == "127.0.0.1" ? "127.0.0.1" : server_address;
    const std::string data =
        body.empty() ? "" : " -H 'content-type: application/json' --data-binary @" + (data_.path() / body).string();
    return "/usr/bin/curl -s -o /dev/null -m 30 -w '%{http_code}\\n' -X " + method + " --interface " + from + data +
           " http://" + host + ":" + std::to_string(port_) + path;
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

  // Runs `work` on `threads` threads that entered the namespace, until it returns false.
  std::vector<std::thread> in_namespace(int threads, std::function<bool(int thread)> work) const {
    std::vector<std::thread> started;
    for (int t = 0; t < threads; ++t) {
      started.emplace_back([this, t, work] {
        const int own = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (own < 0 || ::setns(own, CLONE_NEWNET) != 0) {
          ADD_FAILURE() << "cannot enter the namespace";
          return;
        }
        ::close(own);
        while (work(t)) {
        }
      });
    }
    return started;
  }
  unsigned short port() const { return port_; }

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

// One device sends wrong passwords from many addresses of its network, every
// address again as soon as it is answered: 41 or 245 of its /24, or 300 of
// an IPv6 /64. It holds the network's 32 member windows and asks for every
// turn of the network's own. A colleague of that network who has not tried
// comes a few seconds in and asks again after each Retry-After, of at most
// 2 s: it is in at the first turn after the addresses that asked before it
// have come again or let their wait pass. On a fast machine the device comes
// again to each within the pace, and the colleague is in within a few tries;
// on a loaded one, by a pace and a wait past its first. A machine of another
// network signs in every time throughout.
TEST_F(LoginOnALan, OneDevicesWrongPasswordsFromManyAddressesLeaveAColleagueIn) {
  struct Case {
    std::string network;  // the addresses' text before the host's number
    int hosts;
    std::string colleague;
  };
  const std::vector<Case> cases{{"192.168.77.", 41, "192.168.77.250"},
                                {"192.168.79.", 245, "192.168.79.250"},
                                {"2001:db8:77:1::", 300, "2001:db8:77:1::beef"}};
  for (const Case& c : cases) add_addresses([&] {
      std::vector<std::string> all{c.colleague};
      for (int host = 1; host <= c.hosts; ++host)
        all.push_back(c.network + (c.network.find(':') != std::string::npos ? std::to_string(1000 + host) : std::to_string(host)));
      return all;
    }());
  add_addresses({"192.168.78.5"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colleague);
    std::vector<std::string> device;
    for (int host = 1; host <= c.hosts; ++host)
      device.push_back(c.network + (c.network.find(':') != std::string::npos ? std::to_string(1000 + host) : std::to_string(host)));
    std::atomic<bool> stop = false;
    std::mutex counted_mutex;
    std::map<std::string, int> attack;
    auto attackers = in_namespace(8, [&](int thread) {
      // Each thread asks from its addresses in turn; a refused address asks
      // again at once before the next, and so starts its wait again. (When a
      // loaded machine brings the thread back to an address only after the
      // time it was told, that address has waited as told, a waiter like the
      // colleague: it takes its place behind those that waited longer.)
      for (std::size_t at = static_cast<std::size_t>(thread); at < device.size() && !stop; at += 8) {
        for (int ask = 0; ask < 2 && !stop; ++ask) {
          const std::string code = login_over_socket(device[at], port(), R"({"username":"admin","password":"wrong-password"})");
          std::lock_guard lock(counted_mutex);
          ++attack[code];
          if (code != "429") break;
        }
      }
      return !stop;
    });
    std::map<std::string, int> machine;
    std::thread other([&] {
      while (!stop) {
        const auto began = std::chrono::steady_clock::now();
        ++machine[login("192.168.78.5", "right.json")];
        std::this_thread::sleep_until(began + std::chrono::seconds(1));
      }
    });
    // The colleague comes a few seconds in, once the device's addresses are
    // refused: on a loaded machine its first tries, each a password check,
    // may take longer than that.
    const auto device_began = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto refused = [&] {
      std::lock_guard lock(counted_mutex);
      return attack["429"] > 0;
    };
    while (!refused() && std::chrono::steady_clock::now() < device_began + std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The colleague's tries, each after the Retry-After of the one before.
    // The addresses before it keep their places for their wait past the time
    // they were told, a pace away at most; one that comes back to a full
    // line counts its wait from a pace before. So the colleague is in by its
    // try after those waits: a first try, a pace, a pace and the wait.
    constexpr LoginWindowLimits limits;
    constexpr std::uint64_t pace = limits.window_seconds / limits.group_attempts;
    constexpr std::size_t most_tries = 2 + (pace + pace + limits.turn_wait_seconds) / pace;
    std::vector<std::string> colleague;
    const auto began = std::chrono::steady_clock::now();
    auto trying = in_namespace(1, [&](int) {
      const std::string answer = login_answer(c.colleague, port(), R"({"username":"admin","password":"12345678"})");
      const std::string status = answer.size() >= 12 ? answer.substr(9, 3) : "none";
      const std::string field = "\r\nretry-after: ";
      const auto at = answer.find(field);
      const int retry = at == std::string::npos ? 0 : std::atoi(answer.c_str() + at + field.size());
      colleague.push_back(status + (retry == 0 ? "" : " retry after " + std::to_string(retry)));
      if (status == "200" || colleague.size() == most_tries + 3) return false;
      std::this_thread::sleep_for(std::chrono::seconds(retry == 0 ? 1 : retry));
      return true;
    });
    trying.front().join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    stop = true;
    other.join();
    for (auto& attacker : attackers) attacker.join();
    EXPECT_EQ(colleague.back(), "200") << ::testing::PrintToString(colleague) << " in " << took.count() << " ms";
    EXPECT_LE(colleague.size(), most_tries) << ::testing::PrintToString(colleague) << " in " << took.count() << " ms";
    EXPECT_EQ(machine.size(), 1u) << ::testing::PrintToString(machine);
    EXPECT_GT(attack["429"], 0) << ::testing::PrintToString(attack);
    EXPECT_EQ(attack["200"], 0);
    std::printf("%s: the colleague in after %zu tries, %lld ms; the device %s\n", c.colleague.c_str(), colleague.size(),
                static_cast<long long>(took.count()), ::testing::PrintToString(attack).c_str());
  }
}

// Wrong logins from 16,500 /24s, more networks than the windows' table
// holds, one each, whose senders do not wait for the answers: /health is
// answered throughout, and the right password from a new network gets in
// within three tries. (bench/login_lan.sh runs it at full size, four passes
// of 256 senders, and times /health.)
TEST_F(LoginOnALan, AFloodOfWrongLoginsFromManyNetworksLeavesHealthAndANewNetworkIn) {
  std::vector<std::string> flood;
  for (int i = 0; i < 16'500; ++i)
    flood.push_back("10." + std::to_string(100 + i / 256) + "." + std::to_string(i % 256) + ".20");
  add_addresses(flood);
  add_addresses({"192.168.5.20", "192.168.6.20"});
  std::atomic<int> sent = 0;
  std::atomic<bool> stop = false;
  auto flooders = in_namespace(8, [&](int thread) {
    for (std::size_t at = static_cast<std::size_t>(thread); at < flood.size() && !stop; at += 8)
      if (login_over_socket(flood[at], port(), R"({"username":"admin","password":"wrong-password"})", false) == "sent")
        ++sent;
    return false;
  });
  std::map<std::string, int> health;
  std::thread sampler([&] {
    while (!stop) {
      ++health[send("192.168.6.20", "GET", "/health", "")];
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (auto& flooder : flooders) flooder.join();
  std::vector<std::string> newcomer;
  for (int attempt = 0; attempt < 3 && (newcomer.empty() || newcomer.back() != "200"); ++attempt)
    newcomer.push_back(login("192.168.5.20", "right.json"));
  stop = true;
  sampler.join();
  EXPECT_EQ(newcomer.back(), "200") << ::testing::PrintToString(newcomer);
  EXPECT_EQ(sent.load(), 16'500);
  EXPECT_EQ(health.size(), 1u) << ::testing::PrintToString(health);
  EXPECT_GT(health["200"], 0);
}

}  // namespace
}  // namespace tavrin::testing
