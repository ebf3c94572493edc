#pragma once
// Triers as the front door names them, and one try judged and counted as a
// login does it, for the tests of the login windows.
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "ai-core/front_door/login_windows.hpp"

namespace tavrin {

// Verdicts by name in test output.
inline void PrintTo(LoginWindows::Judgement::Kind kind, std::ostream* out) {
  using Kind = LoginWindows::Judgement::Kind;
  *out << (kind == Kind::open ? "open" : kind == Kind::limited ? "limited" : "full");
}

}  // namespace tavrin

namespace tavrin::testing {

inline constexpr std::uint64_t start = 1'700'000'000;

// An address of the IPv4 network "a.b.c", with its /24, /16 and /8.
inline LoginTrierKeys v4(const std::string& network, int host) {
  const std::string b = network.substr(0, network.rfind('.'));
  const std::string a = b.substr(0, b.rfind('.'));
  return {network + "." + std::to_string(host), {network + ".0/24", b + ".0.0/16", a + ".0.0.0/8"}};
}

// The same within its /24 alone, where wider folds would get in the way.
inline LoginTrierKeys alone(const std::string& network, int host) {
  return {network + "." + std::to_string(host), {network + ".0/24"}};
}

inline std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// An address of the /64 numbered `net` within 2001:db8::/48 (its fourth
// group), with its /64, /56, /48 and /32.
inline LoginTrierKeys v6(unsigned net, unsigned host = 1) {
  const std::string prefix = "2001:db8:0:" + hex(net);
  return {prefix + "::" + hex(host),
          {prefix + "::/64", "2001:db8:0:" + hex(net & 0xff00) + "::/56", "2001:db8::/48", "2001:db8::/32"}};
}

// Judges and counts one try, as a login does; its verdict.
inline LoginWindows::Judgement attempt(LoginWindows& windows, const LoginTrierKeys& trier, std::uint64_t now = start) {
  auto judged = windows.judge(trier, now);
  if (judged.kind == LoginWindows::Judgement::Kind::open) windows.count(trier, judged, now);
  return judged;
}

}  // namespace tavrin::testing
