/*
 * Checks how a request's peer address, and the forwarding header of a trusted proxy, become the
 * names a caller is known by. A table of requests runs through keyless_caller, which gives one
 * name, and login_trier, which gives a caller, a group and a list of wider networks. The lists are
 * checked apart from the table, on a few requests of their own.
 */
#include <gtest/gtest.h>

#include "ai-server/front_door/caller_identity.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"

namespace {

using namespace tavrin::server;
using namespace tavrin::testing;

// The flag decides whether X-Forwarded-For counts: the same peer with such a header stays
// account:1000 while it is false.
HttpRequest from(std::string peer, Headers headers = {}, bool trusted_proxy = false) {
  HttpRequest request = make_request("GET", "/health", std::move(headers), std::move(peer));
  request.trusted_proxy = trusted_proxy;
  return request;
}

TEST(CallerIdentity, OneCallerForEveryRoomAndAFinerOneForTheLogin) {
  const PeerAccountsForTest accounts({{"127.0.0.1", 1000}, {"127.0.7.1", 65534}, {"127.0.7.4", 65534}, {"::1", 1000}});
  struct Case {
    const char* name;
    HttpRequest request;
    // An empty trier_group means that login_trier must leave the group empty, as for direct
    // loopback peers.
    std::string holder, trier, trier_group;
  };
  const Case cases[] = {
      {"loopback: its account", from("127.0.0.1"), "account:1000", "account:1000", ""},
      {"any loopback address of one account is one caller", from("127.0.7.4"), "account:65534", "account:65534", ""},
      {"IPv6 loopback", from("::1"), "account:1000", "account:1000", ""},
      {"an account that cannot be read", from("127.0.9.9"), "127.0.0.0/8", "127.0.0.0/8", ""},
      {"a LAN address holds within its network and tries as itself", from("192.168.77.20"),
       "192.168.77.0/24 via 192.168.77.20", "192.168.77.20", "192.168.77.0/24"},
      {"IPv6 within its /64", from("2001:db8:0:1:aaaa::5"), "2001:db8:0:1::/64 via 2001:db8:0:1:aaaa::5",
       "2001:db8:0:1:aaaa::5", "2001:db8:0:1::/64"},
      {"IPv4-mapped counts as IPv4", from("::ffff:10.1.2.3"), "10.1.2.0/24 via ::ffff:10.1.2.3", "::ffff:10.1.2.3",
       "10.1.2.0/24"},
      {"no peer", from(""), "local", "local", ""},
      // A forwarding header from an untrusted connection names nobody.
      {"forwarded, untrusted", from("127.0.0.1", {{"X-Forwarded-For", "203.0.113.7"}}), "account:1000",
       "account:1000", ""},
      {"the trusted proxy's client, within its account",
       from("127.0.0.1", {{"X-Forwarded-For", "10.9.9.9, 203.0.113.7"}}, true), "account:1000 via 203.0.113.7",
       "account:1000 via 203.0.113.7", "account:1000 via 203.0.113.0/24"},
      {"the last field's last entry is the proxy's own",
       from("127.0.0.1", {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-For", "198.51.100.2 "}}, true),
       "account:1000 via 198.51.100.2", "account:1000 via 198.51.100.2", "account:1000 via 198.51.100.0/24"},
      {"a proxy that names no address: the proxy itself", from("127.0.0.1", {{"X-Forwarded-For", "unknown"}}, true),
       "account:1000", "account:1000", ""},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the name tells
  // which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(keyless_caller(c.request), c.holder) << c.name;
    const LoginTrier trier = login_trier(c.request);
    EXPECT_EQ(trier.caller, c.trier) << c.name;
    EXPECT_EQ(trier.group, c.trier_group) << c.name;
  }
  // What a full table folds a network into, finest first; the proxy's account last.
  EXPECT_EQ(login_trier(from("2001:db8:0:1ff:aaaa::5")).wider,
            (std::vector<std::string>{"2001:db8:0:100::/56", "2001:db8::/48", "2001:db8::/32"}));
  // The /24 is already the group, so the wider list starts at /16.
  EXPECT_EQ(login_trier(from("::ffff:10.1.2.3")).wider, (std::vector<std::string>{"10.1.0.0/16", "10.0.0.0/8"}));
  // A /56 keeps the upper byte of the fourth block, so 1ff becomes 100. Behind a proxy each
  // network carries the account as its prefix.
  EXPECT_EQ(login_trier(from("127.0.0.1", {{"X-Forwarded-For", "2001:db8:0:1ff::5"}}, true)).wider,
            (std::vector<std::string>{"account:1000 via 2001:db8:0:100::/56", "account:1000 via 2001:db8::/48",
                                      "account:1000 via 2001:db8::/32", "account:1000"}));
  // Loopback peers have nothing wider, even when the account is unknown.
  for (const char* peer : {"127.0.0.1", "::1", "127.0.9.9"}) EXPECT_TRUE(login_trier(from(peer)).wider.empty()) << peer;
}

}  // namespace
