#include "ai-core/front_door/login_windows.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace tavrin;
using Kind = LoginWindows::Judgement::Kind;

constexpr std::uint64_t start = 1'700'000'000;

LoginTrierKeys v4(const std::string& network, int host) {
  return {network + "." + std::to_string(host), {network + ".0/24"}};
}

std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// An address of the /64 numbered `net` within 2001:db8::/54 (its fourth group).
LoginTrierKeys v6(unsigned net, unsigned host = 1) {
  const std::string prefix = "2001:db8:0:" + hex(net);
  return {prefix + "::" + hex(host), {prefix + "::/64", "2001:db8:0:" + hex(net & 0xff00) + "::/56", "2001:db8::/48"}};
}

// Judges and counts one try; its verdict.
LoginWindows::Judgement attempt(LoginWindows& windows, const LoginTrierKeys& trier, std::uint64_t now = start) {
  auto judged = windows.judge(trier, now);
  if (judged.kind != Kind::limited) windows.count(trier, judged, now);
  return judged;
}

TEST(LoginWindows, TenWrongFromOneAddressLeaveAnotherOfItsNetworkIn) {
  LoginWindows windows;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(attempt(windows, v4("192.168.77", 20)).kind, Kind::open) << i;
  const auto locked = windows.judge(v4("192.168.77", 20), start + 1);
  EXPECT_EQ(locked.kind, Kind::limited);
  EXPECT_EQ(locked.window, "192.168.77.20");
  const auto colleague = windows.judge(v4("192.168.77", 77), start + 1);
  EXPECT_EQ(colleague.kind, Kind::open);
  EXPECT_TRUE(colleague.fresh);
  EXPECT_EQ(colleague.window, "192.168.77.77");

  // A right password ends the trier's own window only.
  windows.forget("192.168.77.77");
  EXPECT_EQ(windows.judge(v4("192.168.77", 20), start + 1).kind, Kind::limited);
  windows.forget("192.168.77.20");
  EXPECT_EQ(windows.judge(v4("192.168.77", 20), start + 1).kind, Kind::open);
}

// Past the members a group tracks, the others share the group's own window:
// a machine taking one address after another slows its network, while the
// members already tracked keep their own limit.
TEST(LoginWindows, MembersPastTheBoundShareTheirGroupsWindow) {
  LoginWindows windows({.members_per_group = 4});
  for (int host = 1; host <= 4; ++host) EXPECT_EQ(attempt(windows, v4("10.1.1", host)).window, "10.1.1." + std::to_string(host));
  const auto first_untracked = attempt(windows, v4("10.1.1", 5));
  EXPECT_EQ(first_untracked.window, "10.1.1.0/24");
  EXPECT_TRUE(first_untracked.fresh);
  for (int host = 6; host <= 14; ++host) {
    const auto shared = attempt(windows, v4("10.1.1", host));
    EXPECT_EQ(shared.window, "10.1.1.0/24");
    EXPECT_FALSE(shared.fresh);
  }
  EXPECT_EQ(windows.judge(v4("10.1.1", 200), start).kind, Kind::limited) << "the group's window is used up";
  for (int host = 1; host <= 4; ++host)
    EXPECT_EQ(windows.judge(v4("10.1.1", host), start).kind, Kind::open) << "a tracked member keeps its own";
  EXPECT_EQ(windows.judge(v4("10.1.2", 200), start).kind, Kind::open) << "another network";
  // The proxy's clients within its account follow the same rule.
  const LoginTrierKeys proxied{"account:33 via 203.0.113.7", {"account:33"}};
  EXPECT_EQ(attempt(windows, proxied).window, "account:33 via 203.0.113.7");
}

TEST(LoginWindows, ElevenHundredNetworksLeaveANewOneIn) {
  LoginWindows windows;
  for (int i = 0; i < 1100; ++i)
    ASSERT_EQ(attempt(windows, v4("10." + std::to_string(i / 256) + "." + std::to_string(i % 256), 20)).kind, Kind::open) << i;
  const auto newcomer = attempt(windows, v4("192.168.1", 20), start + 1);
  EXPECT_EQ(newcomer.kind, Kind::open);
  EXPECT_TRUE(newcomer.fresh);
  EXPECT_EQ(windows.size(), 1101u) << "none forgotten";

  // Only a table at its bound with nothing to fold refuses a newcomer, until a window ends.
  LoginWindows small({.table_bound = 8, .reserve = 2});
  for (int i = 0; i < 8; ++i) ASSERT_EQ(attempt(small, v4("10.0." + std::to_string(i), 1), start + i).kind, Kind::open) << i;
  const auto joined = small.judge(v4("10.0.0", 2), start + 8);
  EXPECT_EQ(joined.kind, Kind::open);
  EXPECT_EQ(joined.window, "10.0.0.0/24") << "at the bound, it shares its network's window, folded";
  EXPECT_EQ(small.size(), 8u);
  EXPECT_EQ(small.judge(v4("10.9.9", 1), start + 8).kind, Kind::full);
  EXPECT_EQ(small.judge(v4("10.9.9", 1), start + 60).kind, Kind::open) << "the first window has ended";
}

// 1,024 IPv6 /64s of one /54 against a table of 512: their windows fold
// into the /54's four /56s, counts and limits kept, and a newcomer finds
// room; the /56s' windows, full, refuse their own newcomers.
TEST(LoginWindows, IPv6NetworksFoldIntoTheirSlash56AndKeepTheirCounts) {
  LoginWindows windows({.table_bound = 512, .reserve = 64});
  for (unsigned net = 0; net < 1024; ++net) {
    const auto judged = attempt(windows, v6(net));
    ASSERT_NE(judged.kind, Kind::full) << net;
  }
  EXPECT_LT(windows.size(), 512u);
  std::uint32_t counted = 0;
  for (unsigned slash56 = 0; slash56 < 4; ++slash56) {
    const auto folded = windows.window("2001:db8:0:" + hex(slash56 << 8) + "::/56");
    if (!folded) continue;
    counted += folded->count;
    EXPECT_EQ(folded->limit, folded->count * 10) << "each folded window brought its limit";
  }
  for (unsigned net = 0; net < 1024; ++net)
    if (const auto own = windows.window(v6(net).caller)) counted += own->count;
  EXPECT_EQ(counted, 1024u) << "folding resets no count";

  const auto newcomer = attempt(windows, LoginTrierKeys{"2001:db8:1::1", {"2001:db8:1::/64", "2001:db8:1::/56", "2001:db8:1::/48"}});
  EXPECT_EQ(newcomer.kind, Kind::open);
  EXPECT_EQ(newcomer.window, "2001:db8:1::1");
  EXPECT_EQ(attempt(windows, v4("192.168.1", 20)).kind, Kind::open);
}

// With the /56s' windows too many still, they fold into their /48.
TEST(LoginWindows, SlashFiftySixesFoldIntoTheirSlash48) {
  LoginWindows windows({.table_bound = 8, .reserve = 2});
  std::vector<std::string> keys{"2001:db8::/48"};
  for (unsigned slash56 = 0; slash56 < 8; ++slash56) {
    keys.push_back(v6(slash56 << 8).folds[1]);
    for (unsigned net = 0; net < 2; ++net) {
      const auto trier = v6((slash56 << 8) + net);
      keys.push_back(trier.caller);
      keys.push_back(trier.folds[0]);
      ASSERT_NE(attempt(windows, trier).kind, Kind::full);
    }
  }
  ASSERT_TRUE(windows.window("2001:db8::/48"));
  std::uint32_t counted = 0;
  for (const auto& key : keys)
    if (const auto window = windows.window(key)) counted += window->count;
  EXPECT_EQ(counted, 16u);
  EXPECT_LT(windows.size(), 8u);
}

// A folded window ends with the last of its parts; a window is dropped
// only once it has ended.
TEST(LoginWindows, WindowsEndOnlyWithTheirTimeAndFoldedOnesWithTheirLastPart) {
  LoginWindows windows({.table_bound = 4, .reserve = 1});
  for (int i = 0; i < 10; ++i) attempt(windows, v4("10.0.0", 1), start);
  attempt(windows, v4("10.0.0", 2), start + 30);
  EXPECT_EQ(windows.judge(v4("10.0.0", 1), start + 59).kind, Kind::limited);
  EXPECT_EQ(windows.judge(v4("10.0.0", 1), start + 60).kind, Kind::open) << "its window has ended";
  EXPECT_FALSE(windows.window("10.0.0.1"));
  EXPECT_TRUE(windows.window("10.0.0.2"));

  // Three addresses fill the table to its fold: they merge into the /24.
  for (int i = 0; i < 10; ++i) attempt(windows, v4("10.0.0", 1), start + 60);
  attempt(windows, v4("10.0.0", 3), start + 70);
  attempt(windows, v4("10.0.0", 4), start + 75);
  const auto merged = windows.window("10.0.0.0/24");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->count, 13u) << "the three's tries, and the fourth's in their network";
  EXPECT_EQ(merged->limit, 30u);
  EXPECT_EQ(merged->started, start + 70);
  EXPECT_FALSE(windows.window("10.0.0.1"));
  EXPECT_EQ(windows.judge(v4("10.0.0", 1), start + 129).window, "10.0.0.0/24") << "still counted in its network";
  windows.judge(v4("10.0.0", 9), start + 130);
  EXPECT_FALSE(windows.window("10.0.0.0/24")) << "ended with its last part";
}

}  // namespace
