// Randomized sequences of login tries against the attempt windows: many
// addresses of many networks, the proxy's clients, local accounts, browsers
// that signed in, sign-ins and the clock moving on, each failure shrunk to
// its smallest sequence.
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ai-core/front_door/login_windows.hpp"
#include "ai-core/front_door/tests/login_windows_support.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::testing;
using Kind = LoginWindows::Judgement::Kind;

// Who may try: addresses of six IPv4 networks in two /16s, of four IPv6
// /64s in two /56s, the proxy's clients, local accounts and browsers.
LoginTrierKeys trier_numbered(unsigned n) {
  const unsigned host = 1 + n / 16 % 40;
  switch (n % 16) {
    case 0: case 1: case 2: case 3: case 4: case 5:
      return v4("10." + std::to_string(n % 16 / 3) + "." + std::to_string(n % 3), static_cast<int>(host));
    case 6: case 7: case 8: case 9:
      return v6((n % 16 - 6) / 2 * 0x100 + n % 2, host);
    case 10: case 11: {
      const std::string account = "account:33";
      const std::string client = "203.0." + std::to_string(n % 2) + "." + std::to_string(host);
      const std::string network = "203.0." + std::to_string(n % 2);
      return {account + " via " + client,
              {account + " via " + network + ".0/24", account + " via 203.0.0.0/16", account + " via 203.0.0.0/8", account}};
    }
    case 12: case 13:
      return {"account:" + std::to_string(1000 + host % 4), {}};
    default:
      return {"browser:" + std::to_string(host % 5), v4("10.9.9", static_cast<int>(host)).folds, true};
  }
}

struct Step {
  unsigned trier = 0;
  unsigned tries = 1;       // in the same second
  unsigned advance = 0;     // seconds before them
  bool sign_in = false;
};

void showValue(const Step& step, std::ostream& out) {
  out << "{" << trier_numbered(step.trier).caller << " x" << step.tries << " +" << step.advance << "s"
      << (step.sign_in ? " signs in" : "") << "}";
}

rc::Gen<Step> step_gen(bool sign_ins) {
  return rc::gen::build<Step>(rc::gen::set(&Step::trier, rc::gen::inRange(0u, 16u * 40u)),
                              rc::gen::set(&Step::tries, rc::gen::inRange(1u, 4u)),
                              rc::gen::set(&Step::advance, rc::gen::weightedOneOf<unsigned>({{6, rc::gen::just(0u)},
                                                                                            {3, rc::gen::inRange(1u, 8u)},
                                                                                            {1, rc::gen::inRange(8u, 70u)}})),
                              rc::gen::set(&Step::sign_in, sign_ins ? rc::gen::weightedOneOf<bool>({{19, rc::gen::just(false)},
                                                                                                   {1, rc::gen::just(true)}})
                                                                    : rc::gen::just(false)));
}

LoginWindowLimits small_limits() {
  LoginWindowLimits limits;
  limits.window_seconds = *rc::gen::inRange<std::uint64_t>(10, 61);
  limits.attempts = *rc::gen::inRange<std::uint32_t>(1, 11);
  limits.group_attempts = *rc::gen::inRange<std::uint32_t>(1, 41);
  limits.members_per_group = *rc::gen::inRange<std::size_t>(0, 5);
  limits.table_bound = *rc::gen::inRange<std::size_t>(4, 48);
  limits.reserve = *rc::gen::inRange<std::size_t>(0, limits.table_bound);
  limits.turn_wait_seconds = *rc::gen::inRange<std::uint64_t>(1, 13);
  limits.places_per_line = *rc::gen::inRange<std::size_t>(1, 9);
  limits.place_bound = *rc::gen::inRange<std::size_t>(1, 24);
  limits.known_bound = *rc::gen::inRange<std::size_t>(1, 5);
  limits.known_seconds = *rc::gen::inRange<std::uint64_t>(5, 200);
  limits.steps_per_call = *rc::gen::inRange<std::size_t>(1, 9);
  return limits;
}

// The table, the places and the room of the known never pass their bounds,
// and no window opens again before its last one would have ended, unless
// its trier signed in meanwhile; however the table folds.
RC_GTEST_PROP(LoginWindowProperties, BoundsHoldAndNoWindowEndsEarly, ()) {
  const LoginWindowLimits limits = small_limits();
  const auto steps = *rc::gen::container<std::vector<Step>>(step_gen(true));
  LoginWindows windows(limits);
  std::uint64_t now = start;
  std::map<std::string, std::uint64_t> opened;
  std::map<std::string, std::set<std::string>> own_keys;  // a right password ends these
  for (const Step& step : steps) {
    now += step.advance;
    const LoginTrierKeys trier = trier_numbered(step.trier);
    if (step.sign_in) {
      windows.signed_in(trier, now);
      for (const auto& key : own_keys[trier.caller]) opened.erase(key);
    }
    for (unsigned i = 0; i < step.tries; ++i) {
      const auto judged = windows.judge(trier, now);
      if (judged.kind != Kind::open) {
        RC_ASSERT(judged.retry_after >= 1u);
        continue;
      }
      if (judged.fresh && !windows.window(judged.window)) {
        if (const auto last = opened.find(judged.window); last != opened.end())
          RC_ASSERT(now >= last->second + limits.window_seconds);
        opened[judged.window] = now;
        if (std::find(trier.folds.begin(), trier.folds.end(), judged.window) == trier.folds.end())
          own_keys[trier.caller].insert(judged.window);
      }
      windows.count(trier, judged, now);
    }
    RC_ASSERT(windows.size() <= limits.table_bound);
    RC_ASSERT(windows.known_windows() <= limits.known_bound);
    RC_ASSERT(windows.known_callers() <= limits.known_bound);
    RC_ASSERT(windows.places() <= limits.place_bound);
  }
}

// The failures the properties found, shrunk.
TEST(LoginWindowProperties, ShrunkCases) {
  // A browser judged as a stranger while the room of the known was full,
  // its window folded into its group; the room frees: its known window is
  // another, and the stranger's goes on counting in the group.
  LoginWindowLimits limits;
  limits.window_seconds = 23;
  limits.attempts = 1;
  limits.members_per_group = 1;
  limits.table_bound = 4;
  limits.reserve = 0;
  limits.turn_wait_seconds = 1;
  limits.places_per_line = 1;
  limits.place_bound = 1;
  limits.known_bound = 1;
  limits.known_seconds = 5;
  limits.steps_per_call = 1;
  LoginWindows windows(limits);
  const auto browser = [](int n) { return LoginTrierKeys{"browser:" + std::to_string(n), v4("10.9.9", n).folds, true}; };
  const std::vector<std::pair<LoginTrierKeys, std::uint64_t>> tries{
      {browser(2), 0}, {v4("10.0.0", 1), 3}, {browser(1), 7}, {v4("10.0.0", 1), 8}, {v4("10.0.1", 1), 11},
      {v4("10.0.0", 1), 15}, {browser(3), 19}, {v4("10.0.2", 1), 23}};
  for (const auto& [trier, at] : tries) attempt(windows, trier, start + at);
  ASSERT_TRUE(windows.window("10.9.9.0/24")) << "browser:1's stranger window folded into it";
  const auto known = windows.judge(browser(1), start + 23);
  EXPECT_EQ(known.window, "known:browser:1");
  EXPECT_TRUE(known.fresh);
}

// Below the table's bound, a network is let at most its members' own tries
// and its own window's in any window's time: two windows of each overlap it.
// (What the table folds at its bound merges limits as well as counts.)
RC_GTEST_PROP(LoginWindowProperties, ANetworksRateStaysBounded, ()) {
  LoginWindowLimits limits;
  limits.members_per_group = *rc::gen::inRange<std::size_t>(0, 5);
  limits.attempts = *rc::gen::inRange<std::uint32_t>(1, 11);
  limits.group_attempts = *rc::gen::inRange<std::uint32_t>(1, 41);
  const auto steps = *rc::gen::container<std::vector<Step>>(step_gen(false));
  LoginWindows windows(limits);
  std::uint64_t now = start;
  std::map<std::string, std::deque<std::uint64_t>> admitted;  // by network
  const std::size_t bound = 2 * (limits.members_per_group * limits.attempts + limits.group_attempts);
  for (const Step& step : steps) {
    now += step.advance;
    const LoginTrierKeys trier = trier_numbered(step.trier);
    if (trier.folds.empty() || trier.known) continue;
    for (unsigned i = 0; i < step.tries; ++i) {
      const auto judged = windows.judge(trier, now);
      if (judged.kind != Kind::open) continue;
      windows.count(trier, judged, now);
      auto& times = admitted[trier.folds.front()];
      times.push_back(now);
      while (times.front() + limits.window_seconds <= now) times.pop_front();
      RC_ASSERT(times.size() <= bound);
    }
  }
}

// One machine sends tries from addresses of its network, the way it likes:
// from some that keep asking (as many as a line has places: every address
// of an IPv4 /24 by default), or from a new IPv6 address each time. A
// colleague of that network who asks again a few seconds after each
// Retry-After is answered within the turns of those who waited before it,
// each at most a pace and a wait.
// (A machine with more addresses that keep asking than a line has places
// can keep a newcomer out of the line; one that signed in before has a
// window of its own for that.)
RC_GTEST_PROP(LoginWindowProperties, AQuietMemberIsAnsweredWithinItsTurn, ()) {
  LoginWindowLimits limits;
  limits.window_seconds = *rc::gen::inRange<std::uint64_t>(20, 61);
  limits.attempts = *rc::gen::inRange<std::uint32_t>(2, 11);
  limits.group_attempts = *rc::gen::inRange<std::uint32_t>(2, 41);
  limits.members_per_group = *rc::gen::inRange<std::size_t>(0, 5);
  limits.turn_wait_seconds = *rc::gen::inRange<std::uint64_t>(3, 13);
  const bool fresh_addresses = *rc::gen::arbitrary<bool>();
  const unsigned attackers = *rc::gen::inRange(1u, 13u);
  limits.places_per_line = fresh_addresses ? *rc::gen::inRange<std::size_t>(1, 9) : attackers + 2;
  const unsigned per_second = *rc::gen::inRange(1u, 20u);
  const auto attack_seconds = *rc::gen::inRange<std::uint64_t>(0, 120);
  const auto every = *rc::gen::inRange<std::uint64_t>(1, limits.turn_wait_seconds);
  const bool ipv6 = fresh_addresses || *rc::gen::arbitrary<bool>();
  const auto address = [&](unsigned host) { return ipv6 ? v6(5, host) : v4("10.7.7", static_cast<int>(host % 250 + 1)); };

  RC_LOG() << "window " << limits.window_seconds << " attempts " << limits.attempts << "/" << limits.group_attempts
            << " members "
            << limits.members_per_group << " wait " << limits.turn_wait_seconds << " places " << limits.places_per_line
            << (fresh_addresses ? " fresh addresses " : " attackers ") << attackers << " per second " << per_second
            << " for " << attack_seconds << " s, colleague " << every - 1 << " s after its time" << (ipv6 ? ", IPv6" : ", IPv4") << "\n";
  LoginWindows windows(limits);
  std::uint64_t now = start;
  unsigned next = 1000;
  const auto attack_second = [&] {
    // The members it tracks, then its untracked addresses, some of each second.
    for (unsigned m = 0; m < limits.members_per_group; ++m) attempt(windows, address(200 + m), now);
    for (unsigned i = 0; i < per_second; ++i)
      attempt(windows, fresh_addresses ? address(next++) : address(1 + *rc::gen::inRange(0u, attackers)), now);
  };
  for (std::uint64_t second = 0; second < attack_seconds; ++second, ++now) attack_second();

  const std::uint64_t pace = (limits.window_seconds + limits.group_attempts - 1) / limits.group_attempts;
  const std::uint64_t ahead = fresh_addresses ? limits.places_per_line : attackers;
  const std::uint64_t within = (ahead + 2) * (pace + limits.turn_wait_seconds) + 2 * every;
  const LoginTrierKeys colleague = ipv6 ? v6(5, 77'777) : v4("10.7.7", 251);
  const std::uint64_t began = now;
  bool answered = false;
  for (std::uint64_t next = now; !answered && now <= began + within; ++now) {
    attack_second();
    if (now != next) continue;
    const auto judged = attempt(windows, colleague, now);
    answered = judged.kind == Kind::open;
    next = now + judged.retry_after + every - 1;
  }
  RC_ASSERT(answered);
}

namespace newcomer_among_many_addresses {

// A machine of a network tries wrong passwords from many of its addresses
// (up to every host of an IPv4 /24, or 300 of an IPv6 /64), each again as
// soon as it is answered, for as long as it likes, at the server's limits. A
// colleague of that network who never tried asks, and again after each
// Retry-After: it is answered within a few turns (10 s, each refusal telling
// it to come again within a pace), however many addresses the machine has.
struct Attack {
  bool ipv6 = false;
  unsigned addresses = 1;
  unsigned asks = 1;  // per address and second
  std::uint64_t seconds = 0;
  std::uint64_t late = 0;  // how long after a Retry-After the colleague comes
  unsigned colleague = 0xbeef;  // its host on IPv6
};

void showValue(const Attack& attack, std::ostream& out) {
  out << attack.addresses << (attack.ipv6 ? " IPv6" : " IPv4") << " addresses asking " << attack.asks
      << " times a second for " << attack.seconds << " s; the colleague " << attack.late << " s late"
      << (attack.ipv6 ? ", host " + hex(attack.colleague) : "");
}

// The colleague's tries under the attack, up to the first that opens, for 10 s at most.
std::vector<LoginWindows::Judgement> colleague_tries(const Attack& attack) {
  // IPv6 hosts from 0x1000, so that their texts sort before or after the colleague's as it comes.
  const auto address = [&](unsigned host) {
    return attack.ipv6 ? v6(7, 0x1000 + host) : v4("10.8.8", static_cast<int>(host));
  };
  LoginWindows windows;
  std::uint64_t now = start;
  const auto attack_second = [&] {
    for (unsigned round = 0; round < attack.asks; ++round)
      for (unsigned host = 1; host <= attack.addresses; ++host) attempt(windows, address(host), now);
  };
  for (; now < start + attack.seconds; ++now) attack_second();
  const LoginTrierKeys colleague = attack.ipv6 ? v6(7, attack.colleague) : v4("10.8.8", 254);
  std::vector<LoginWindows::Judgement> tries;
  std::uint64_t next = now;
  for (const std::uint64_t began = now; now <= began + 10; ++now) {
    attack_second();
    if (now != next) continue;
    tries.push_back(attempt(windows, colleague, now));
    if (tries.back().kind != Kind::limited) break;
    next = now + tries.back().retry_after + attack.late;
  }
  return tries;
}

// Answered, each refusal telling it to come again within the pace.
bool answered_within_its_turns(const std::vector<LoginWindows::Judgement>& tries) {
  if (tries.empty() || tries.back().kind != Kind::open) return false;
  return std::all_of(tries.begin(), tries.end() - 1, [](const auto& judged) { return judged.retry_after <= 2; });
}

RC_GTEST_PROP(LoginWindowProperties, ANewcomerWaitsAFewTurnsWhateverTheAddressesOfOneDevice, ()) {
  const bool ipv6 = *rc::gen::arbitrary<bool>();
  const Attack attack{ipv6, *rc::gen::inRange(1u, ipv6 ? 301u : 254u), *rc::gen::inRange(2u, 3u),
                      *rc::gen::inRange<std::uint64_t>(0, 30), *rc::gen::inRange<std::uint64_t>(0, 2),
                      *rc::gen::inRange(0x1200u, 0x10000u)};
  RC_LOG() << ::rc::toString(attack) << "\n";
  RC_ASSERT(answered_within_its_turns(colleague_tries(attack)));
}

// The shrunk case the property found in the rule that gave every address
// its first turn before a newcomer's, and the sizes of a LAN's devices.
TEST(LoginWindowProperties, ANewcomerAmongOneDevicesAddresses) {
  const Attack cases[] = {
      {true, 35, 2, 0, 0},
      {true, 256, 2, 61, 0},
      {false, 41, 3, 10, 0},
      {false, 245, 3, 10, 0},
      {true, 300, 3, 10, 1},
  };
  for (const Attack& attack : cases) EXPECT_TRUE(answered_within_its_turns(colleague_tries(attack))) << ::rc::toString(attack);
}

}  // namespace newcomer_among_many_addresses

}  // namespace
