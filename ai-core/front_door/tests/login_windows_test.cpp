#include "ai-core/front_door/login_windows.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ai-core/front_door/tests/login_windows_support.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::testing;
using Kind = LoginWindows::Judgement::Kind;

TEST(LoginWindows, TenWrongFromOneAddressLeaveAnotherOfItsNetworkIn) {
  LoginWindows windows;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(attempt(windows, v4("192.168.77", 20)).kind, Kind::open) << i;
  const auto locked = windows.judge(v4("192.168.77", 20), start + 1);
  EXPECT_EQ(locked.kind, Kind::limited);
  EXPECT_EQ(locked.window, "192.168.77.20");
  EXPECT_EQ(locked.retry_after, 59u) << "until its window ends";
  const auto colleague = windows.judge(v4("192.168.77", 77), start + 1);
  EXPECT_EQ(colleague.kind, Kind::open);
  EXPECT_TRUE(colleague.fresh);
  EXPECT_EQ(colleague.window, "192.168.77.77");

  // A right password ends the trier's own window only.
  windows.signed_in(v4("192.168.77", 77), start + 1);
  EXPECT_EQ(windows.judge(v4("192.168.77", 20), start + 1).kind, Kind::limited);
  windows.signed_in(v4("192.168.77", 20), start + 1);
  EXPECT_EQ(windows.judge(v4("192.168.77", 20), start + 1).kind, Kind::open);
}

// Past the members a group tracks, the others share the group's own window,
// which lets one try out every window ÷ limit (here 6 s) and gives each to
// the address waiting longest for a turn. The tracked members keep their own.
TEST(LoginWindows, AGroupsOwnWindowGoesInTurns) {
  LoginWindows windows({.group_attempts = 10, .members_per_group = 4});
  for (int host = 1; host <= 4; ++host) EXPECT_EQ(attempt(windows, v4("10.1.1", host)).window, "10.1.1." + std::to_string(host));
  const auto first = attempt(windows, v4("10.1.1", 5));
  EXPECT_EQ(first.kind, Kind::open);
  EXPECT_EQ(first.window, "10.1.1.0/24");
  EXPECT_TRUE(first.fresh);
  const auto paced = attempt(windows, v4("10.1.1", 6));
  EXPECT_EQ(paced.kind, Kind::limited) << "the next try comes out 6 s later";
  EXPECT_EQ(paced.retry_after, 6u);
  EXPECT_FALSE(paced.fresh);
  for (int host = 1; host <= 4; ++host)
    EXPECT_EQ(windows.judge(v4("10.1.1", host), start).kind, Kind::open) << "a tracked member keeps its own";
  EXPECT_EQ(windows.judge(v4("10.1.2", 200), start).kind, Kind::open) << "another network";

  // .5 had a turn, .6 has waited since the start: .6 goes first, however
  // often .5 asks; then .7, who has had none, before .5 again.
  EXPECT_EQ(attempt(windows, v4("10.1.1", 7), start + 2).kind, Kind::limited);
  EXPECT_EQ(attempt(windows, v4("10.1.1", 5), start + 6).kind, Kind::limited) << "not its turn";
  EXPECT_EQ(attempt(windows, v4("10.1.1", 6), start + 6).kind, Kind::open);
  EXPECT_EQ(attempt(windows, v4("10.1.1", 5), start + 11).kind, Kind::limited);
  EXPECT_EQ(attempt(windows, v4("10.1.1", 7), start + 12).kind, Kind::open) << "it has had no turn";
  // Nobody else waits: the one with the oldest turn may go.
  EXPECT_EQ(attempt(windows, v4("10.1.1", 5), start + 23).kind, Kind::open);
  const auto group = windows.window("10.1.1.0/24");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->count, 4u);
}

// One device tries wrong passwords from many addresses of its network for
// 70 s, every address every second: a colleague of that network who has not
// tried gets in within three tries over 10 s, and a machine of another
// network signs in every time.
TEST(LoginWindows, OneDeviceOfANetworkLeavesAColleagueItsTurn) {
  const auto proxied = [](const std::string& client) {
    const LoginTrierKeys address = v4(client.substr(0, client.rfind('.')), std::stoi(client.substr(client.rfind('.') + 1)));
    LoginTrierKeys keys{"account:33 via " + client, {}};
    for (const auto& network : address.folds) keys.folds.push_back("account:33 via " + network);
    keys.folds.push_back("account:33");
    return keys;
  };
  struct Case {
    const char* name;
    std::vector<LoginTrierKeys> device;
    LoginTrierKeys colleague;
  };
  std::vector<Case> cases{{"41 addresses of an IPv4 /24", {}, v4("192.168.77", 200)},
                          {"64 addresses of an IPv6 /64", {}, v6(0x42, 0xbeef)},
                          {"41 addresses of a client of the proxy", {}, proxied("198.51.100.200")}};
  for (int host = 1; host <= 41; ++host) cases[0].device.push_back(v4("192.168.77", host));
  for (unsigned host = 1; host <= 64; ++host) cases[1].device.push_back(v6(0x42, host));
  for (int host = 1; host <= 41; ++host) cases[2].device.push_back(proxied("198.51.100." + std::to_string(host)));
  for (const Case& c : cases) {
    LoginWindows windows;
    std::uint64_t now = start;
    const auto second_of_attack = [&] {
      for (const auto& address : c.device) attempt(windows, address, now);
    };
    for (; now < start + 70; ++now) second_of_attack();
    std::vector<Kind> tries;
    for (; now <= start + 80 && (tries.empty() || tries.back() != Kind::open); ++now) {
      second_of_attack();
      if ((now - start) % 5 == 0) tries.push_back(attempt(windows, c.colleague, now).kind);
    }
    EXPECT_EQ(tries.back(), Kind::open) << c.name << ": " << tries.size() << " tries";
    EXPECT_LE(tries.size(), 3u) << c.name;
  }

  LoginWindows windows;
  int in = 0;
  for (std::uint64_t now = start; now < start + 60; ++now) {
    for (int host = 1; host <= 41; ++host) attempt(windows, v4("192.168.77", host), now);
    if ((now - start) % 2 == 0 && attempt(windows, v4("192.168.78", 5), now).kind == Kind::open) {
      windows.signed_in(v4("192.168.78", 5), now);
      ++in;
    }
  }
  EXPECT_EQ(in, 30) << "a machine of another network";
}

// A member whose own window ends has had its tries: judged by its group's
// window from then on, it goes behind a newcomer that has had none.
TEST(LoginWindows, AFormerMemberGoesBehindANewcomer) {
  LoginWindows windows({.group_attempts = 2, .members_per_group = 1});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(attempt(windows, v4("10.8.8", 1)).window, "10.8.8.1");
  ASSERT_EQ(attempt(windows, v4("10.8.8", 3), start + 50).window, "10.8.8.0/24") << "one try every 30 s";
  EXPECT_EQ(attempt(windows, v4("10.8.8", 1), start + 60).window, "10.8.8.0/24") << "its own window has ended";
  EXPECT_EQ(attempt(windows, v4("10.8.8", 9), start + 61).kind, Kind::limited);
  // Each asks again within the wait.
  EXPECT_EQ(attempt(windows, v4("10.8.8", 1), start + 69).kind, Kind::limited);
  EXPECT_EQ(attempt(windows, v4("10.8.8", 9), start + 70).kind, Kind::limited);
  EXPECT_EQ(attempt(windows, v4("10.8.8", 1), start + 78).kind, Kind::limited);
  EXPECT_EQ(attempt(windows, v4("10.8.8", 9), start + 79).kind, Kind::limited);
  EXPECT_EQ(attempt(windows, v4("10.8.8", 1), start + 80).kind, Kind::limited);
  EXPECT_EQ(attempt(windows, v4("10.8.8", 9), start + 80).kind, Kind::open);
}

// An address keeps its place while it asks again within the wait of the
// time it was told to come again: one that pauses past it gives up its
// place, and one that asks from then on goes before it.
TEST(LoginWindows, APlaceIsKeptByAskingAgainWithinTheWait) {
  LoginWindows windows({.group_attempts = 10, .members_per_group = 0});
  ASSERT_EQ(attempt(windows, v4("10.3.3", 1)).kind, Kind::open);
  ASSERT_EQ(attempt(windows, v4("10.3.3", 2), start + 1).retry_after, 5u) << "the next try comes out at 6 s";
  ASSERT_EQ(attempt(windows, v4("10.3.3", 3), start + 2).kind, Kind::limited);
  // .3 comes again as told; .2 pauses past the wait of its time (6 + 10 s).
  EXPECT_EQ(attempt(windows, v4("10.3.3", 3), start + 8).kind, Kind::limited) << ".2 still waits before it";
  EXPECT_EQ(attempt(windows, v4("10.3.3", 3), start + 14).kind, Kind::limited);
  EXPECT_EQ(attempt(windows, v4("10.3.3", 2), start + 17).kind, Kind::limited) << "back, but after .3 now";
  EXPECT_EQ(attempt(windows, v4("10.3.3", 3), start + 20).kind, Kind::open);
}

// An address that asks again before the time its refusal named has not
// waited: it starts again behind one that came after it and waited as told.
TEST(LoginWindows, AnAddressThatAsksBeforeItsTimeStartsItsWaitAgain) {
  LoginWindows windows({.group_attempts = 10, .members_per_group = 0});
  ASSERT_EQ(attempt(windows, v4("10.4.4", 1)).kind, Kind::open);
  ASSERT_EQ(attempt(windows, v4("10.4.4", 2), start + 1).retry_after, 5u) << "the next try comes out at 6 s";
  ASSERT_EQ(attempt(windows, v4("10.4.4", 3), start + 2).retry_after, 6u) << "behind .2: a pace at the soonest";
  EXPECT_EQ(attempt(windows, v4("10.4.4", 2), start + 3).kind, Kind::limited) << "before its time";
  EXPECT_EQ(attempt(windows, v4("10.4.4", 3), start + 8).kind, Kind::open) << "as it was told, before .2 now";
}

// Within a shared window an address keeps the limit of its own: a folded
// window lets tries out faster, but one address has ten in its window.
TEST(LoginWindows, AnAddressKeepsItsOwnLimitInASharedWindow) {
  LoginWindows windows({.table_bound = 4, .reserve = 1});
  for (int host = 1; host <= 3; ++host) ASSERT_EQ(attempt(windows, alone("10.2.2", host)).kind, Kind::open);
  std::uint64_t now = start;
  ASSERT_EQ(attempt(windows, alone("10.2.2", 9), now).window, "10.2.2.0/24") << "the three folded";
  const auto merged = windows.window("10.2.2.0/24");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->limit, 30u) << "one try every 2 s";
  int turns = 0;
  for (now = start; now < start + 50; ++now)
    if (attempt(windows, alone("10.2.2", 9), now).kind == Kind::open) ++turns;
  EXPECT_EQ(turns, 10);
  const auto limited = windows.judge(alone("10.2.2", 9), now);
  EXPECT_EQ(limited.kind, Kind::limited);
  EXPECT_EQ(limited.window, "10.2.2.0/24");
  EXPECT_GE(limited.retry_after, 10u) << "until its own ten are a window old";
  EXPECT_EQ(attempt(windows, alone("10.2.2", 10), now).kind, Kind::open) << "another address of the network";
}

// A shared window's line outlives the window: when the window ends, those
// who had turns go in the order of their last ones.
TEST(LoginWindows, TurnsOutliveTheirSharedWindow) {
  LoginWindows windows({.group_attempts = 10, .members_per_group = 0});
  // Turns in rotation: the last of .2 at 42 s, of .3 at 48 s, of .1 at 54 s.
  for (int turn = 0; turn < 10; ++turn)
    ASSERT_EQ(attempt(windows, v4("10.4.4", 1 + turn % 3), start + 6 * turn).kind, Kind::open) << turn;
  EXPECT_EQ(attempt(windows, v4("10.4.4", 1), start + 61).kind, Kind::open) << "the window's next, opened";
  EXPECT_EQ(attempt(windows, v4("10.4.4", 3), start + 62).kind, Kind::limited);
  EXPECT_EQ(attempt(windows, v4("10.4.4", 2), start + 63).kind, Kind::limited);
  EXPECT_EQ(attempt(windows, v4("10.4.4", 3), start + 67).kind, Kind::limited) << ".2's last turn is older";
  EXPECT_EQ(attempt(windows, v4("10.4.4", 2), start + 67).kind, Kind::open);
}

// A flood of addresses that each ask once fills a line: those who come back
// take places from them, and a newcomer that keeps asking is answered.
TEST(LoginWindows, AFullLineTakesInThoseWhoComeBack) {
  LoginWindows windows({.members_per_group = 0, .places_per_line = 8});
  const auto flooder = [](int i) { return v6(0, 0x1000 + i); };
  ASSERT_EQ(attempt(windows, flooder(0)).kind, Kind::open);
  int next = 1;
  std::vector<Kind> colleague;
  for (std::uint64_t now = start; now < start + 30; ++now) {
    for (int i = 0; i < 50; ++i) attempt(windows, flooder(next++), now);
    if ((now - start) % 5 == 0) colleague.push_back(attempt(windows, v6(0, 7), now).kind);
    if (colleague.back() == Kind::open) break;
  }
  EXPECT_EQ(colleague.back(), Kind::open) << colleague.size() << " tries";
  EXPECT_LE(colleague.size(), 4u);
}

// A device on more addresses than a line holds, each asking again every
// second and at once when refused, keeps the line full of places whose wait
// began a second or two ago: a newcomer that comes back as told, asking
// before the device within each second, still takes a place and its turn.
TEST(LoginWindows, AFullLineTakesInANewcomerBesideADeviceThatAsksEverySecond) {
  for (const int addresses : {9, 40}) {
    LoginWindows windows({.members_per_group = 0, .places_per_line = 8});
    const auto device = [](int i) { return v6(0, 0x1000 + i); };
    std::vector<Kind> colleague;
    std::uint64_t due = start + 10;
    for (std::uint64_t now = start; now < start + 60 && (colleague.empty() || colleague.back() != Kind::open); ++now) {
      if (now >= due) {
        const auto judged = attempt(windows, v6(0, 7), now);
        colleague.push_back(judged.kind);
        due = now + judged.retry_after;
      }
      for (int i = 0; i < addresses; ++i)
        if (attempt(windows, device(i), now).kind == Kind::limited) attempt(windows, device(i), now);
    }
    ASSERT_FALSE(colleague.empty());
    EXPECT_EQ(colleague.back(), Kind::open) << addresses << " addresses: " << colleague.size() << " tries";
    EXPECT_LE(colleague.size(), 3u) << addresses << " addresses";
  }
}

// A newcomer that takes a line's last free place keeps it until the time it
// was told: one that comes back to the full line meanwhile takes another's.
TEST(LoginWindows, ANewcomerKeepsTheLastFreePlaceUntilItsTime) {
  LoginWindows windows({.members_per_group = 0, .places_per_line = 4});
  const auto device = [](int host) { return v4("10.5.5", host); };
  const auto colleague = v4("10.5.5", 200);
  const auto returner = v4("10.5.5", 100);
  // .1 to .4 fill the line, .4 asking once only; .100 finds it full.
  for (int host = 1; host <= 4; ++host) attempt(windows, device(host), start);
  ASSERT_EQ(attempt(windows, returner, start).kind, Kind::limited);
  std::vector<Kind> tries;
  std::uint64_t due = start + 12;  // .4's place has passed by then
  for (std::uint64_t now = start + 1; now < start + 30 && (tries.empty() || tries.back() != Kind::open); ++now) {
    if (now == due) {
      const auto judged = attempt(windows, colleague, now);
      tries.push_back(judged.kind);
      due = now + judged.retry_after;
    }
    if (now == start + 13) attempt(windows, returner, now);
    // .1 to .3 ask every second, and again at once when refused.
    for (int host = 1; host <= 3; ++host)
      if (attempt(windows, device(host), now).kind == Kind::limited) attempt(windows, device(host), now);
  }
  ASSERT_EQ(tries.size(), 2u) << "in at its second try, as it was told";
  EXPECT_EQ(tries.front(), Kind::limited);
  EXPECT_EQ(tries.back(), Kind::open);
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
  for (int i = 0; i < 8; ++i) ASSERT_EQ(attempt(small, alone("10.0." + std::to_string(i), 1), start + i).kind, Kind::open) << i;
  const auto joined = small.judge(alone("10.0.0", 2), start + 8);
  EXPECT_EQ(joined.kind, Kind::open);
  EXPECT_EQ(joined.window, "10.0.0.0/24") << "at the bound, it shares its network's window, folded";
  EXPECT_EQ(small.size(), 8u);
  const auto full = small.judge(alone("10.9.9", 1), start + 8);
  EXPECT_EQ(full.kind, Kind::full);
  EXPECT_EQ(full.retry_after, 52u) << "when the first window ends";
  EXPECT_EQ(small.judge(alone("10.9.9", 1), start + 60).kind, Kind::open) << "the first window has ended";
}

// 16,500 networks in one window, one try each: their windows fold into
// their /16s a few at each try, the table stays within its bound, and a
// network of another /16 gets a window of its own.
TEST(LoginWindows, NetworksPastTheBoundFoldIntoTheirSlash16s) {
  LoginWindows windows;
  for (int i = 0; i < 16'500; ++i) {
    const auto judged = attempt(windows, v4("10." + std::to_string(i / 256) + "." + std::to_string(i % 256), 20), start + i / 500);
    ASSERT_NE(judged.kind, Kind::full) << i;
    ASSERT_LE(windows.size(), windows.limits().table_bound);
  }
  const auto newcomer = attempt(windows, v4("192.168.5", 20), start + 40);
  EXPECT_EQ(newcomer.kind, Kind::open);
  EXPECT_EQ(newcomer.window, "192.168.5.20");
  EXPECT_TRUE(windows.window("10.0.0.0/16")) << "the fullest /16 folded first";
}

// Folding merges counts and limits: the parts' tries stay counted in their
// /56, and a /56 into its /48; the merged window ends with its last part.
TEST(LoginWindows, FoldingKeepsCountsLimitsAndEnds) {
  LoginWindows windows({.table_bound = 8, .reserve = 2, .steps_per_call = 16});
  // Two /64s of each of three /56s, two tries each: six windows.
  std::vector<LoginTrierKeys> triers;
  for (unsigned slash56 = 0; slash56 < 3; ++slash56)
    for (unsigned net = 0; net < 2; ++net) triers.push_back(v6((slash56 << 8) + net));
  std::uint64_t now = start;
  for (const auto& trier : triers) {
    for (int i = 0; i < 2; ++i) ASSERT_EQ(attempt(windows, trier, now).kind, Kind::open);
    ++now;
  }
  ASSERT_EQ(windows.size(), 6u);
  // The seventh trier finds the table at its fold: the /56s free alike, and
  // the first by name folds.
  ASSERT_EQ(attempt(windows, v6(0x300), now).kind, Kind::open);
  const auto folded = windows.window("2001:db8:0:0::/56");
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->count, 4u);
  EXPECT_EQ(folded->limit, 20u);
  EXPECT_EQ(folded->started, start + 1) << "the later part's start";
  EXPECT_FALSE(windows.window(triers[0].caller));
  EXPECT_FALSE(windows.window(triers[1].caller));
  // Its parts are judged by it now, and their own tries stay counted.
  EXPECT_EQ(windows.judge(triers[0], now).window, "2001:db8:0:0::/56");
  EXPECT_EQ(windows.judge(triers[0], start + 60).window, "2001:db8:0:0::/56") << "the later part has not ended";
  EXPECT_NE(windows.judge(triers[0], start + 61).window, "2001:db8:0:0::/56") << "ended with its last part";
}

// A trier that signed in has a window of its own outside its group, even
// with the group's members all taken: a browser that shows the server's
// signature, or an address that signed in before.
TEST(LoginWindows, ThoseWhoSignedInBeforeKeepAWindowOfTheirOwn) {
  LoginWindows windows({.group_attempts = 10, .members_per_group = 1, .known_bound = 2});
  ASSERT_EQ(attempt(windows, v4("10.5.5", 1)).window, "10.5.5.1");
  ASSERT_EQ(attempt(windows, v4("10.5.5", 2)).window, "10.5.5.0/24");
  ASSERT_EQ(attempt(windows, v4("10.5.5", 3)).kind, Kind::limited) << "the group's pace";

  windows.signed_in(v4("10.5.5", 3), start);
  const auto known = attempt(windows, v4("10.5.5", 3), start + 1);
  EXPECT_EQ(known.kind, Kind::open);
  EXPECT_EQ(known.window, "known:10.5.5.3");
  EXPECT_EQ(windows.known_windows(), 1u);
  EXPECT_EQ(windows.size(), 2u) << "beside the table";

  LoginTrierKeys browser{"browser:abc", v4("10.5.5", 4).folds, true};
  EXPECT_EQ(attempt(windows, browser, start + 1).window, "known:browser:abc");
  // The room of the known is full: another known trier is judged as a stranger.
  windows.signed_in(v4("10.5.5", 5), start + 1);
  EXPECT_EQ(windows.judge(v4("10.5.5", 5), start + 1).window, "10.5.5.0/24");

  // A known address is known for its time only.
  windows.signed_in(v4("10.6.6", 1), start + 2);
  EXPECT_EQ(windows.known_callers(), 2u) << "the oldest gave way";
  LoginWindows briefly({.members_per_group = 1, .known_seconds = 30});
  ASSERT_EQ(attempt(briefly, v4("10.5.5", 1)).window, "10.5.5.1");
  briefly.signed_in(v4("10.5.5", 2), start);
  EXPECT_EQ(briefly.judge(v4("10.5.5", 2), start + 29).window, "known:10.5.5.2");
  EXPECT_EQ(briefly.judge(v4("10.5.5", 2), start + 30).window, "10.5.5.0/24");
}

}  // namespace
