/*
 * Checks how request headers become a caller identity and how that identity is then granted or
 * refused a scope. The scope table skips authentication: it hands ready-made Auth values to
 * require_scope under all four combinations of the client-key switch and the password. The
 * authentication tests fill the security record and the session table of a test state, then pass
 * headers through authenticate_request. That call also removes dead sessions as it runs, so what
 * the table holds depends on the calls made before. The last test covers the loopback decision and
 * the text form of peer addresses.
 */
#include <gtest/gtest.h>

#include "ai-core/tokens.hpp"
#include "ai-server/front_door/security.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tests/server_process.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::server;
using namespace tavrin::testing;

// The three flags are, in order, admin, authenticated and local peer. Local and remote twins such
// as local_reader and remote_reader differ in the last flag alone, so a pair of table rows can
// show whether the peer decided the outcome.
const Auth local_anonymous{"ip:127.0.0.1", {}, false, false, true};
const Auth remote_anonymous{"ip:192.168.1.20", {}, false, false, false};
const Auth remote_reader{"key:r", {"read"}, false, true, false};
const Auth local_reader{"key:r", {"read"}, false, true, true};
const Auth remote_admin_key{"key:a", {"admin"}, true, true, false};
const Auth administrator{"administrator", {"admin"}, true, true, true};

// An empty refusal means the call must succeed. Otherwise it is the HTTP status expected together
// with ACCESS_DENIED.
struct ScopeCase {
  std::string name;
  bool require_client_keys;
  bool password_set;
  Auth auth;
  std::string scope;
  std::optional<std::uint16_t> refusal;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ScopeCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const ScopeCase& c, std::ostream* out) { *out << c.name; }

class RequireScope : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(RequireScope, BothSwitches) {
  const auto& c = GetParam();
  AppState state = make_test_state(temp_folder("scope"));
  Settings settings = state.settings();
  settings.require_client_keys = c.require_client_keys;
  state.shared->value.settings.replace(settings);
  if (c.password_set) {
    // The snapshot is copied, changed and published as a whole with replace, so the record already
    // in use is not edited in place.
    Security security = *state.security_snapshot();
    // No password is checked against this text. It is there to make the state count as having a
    // password.
    security.password_hash = "$argon2id$set";
    state.shared->value.security.replace(security);
  }
  // The side picks the switch that applies: require_client_keys governs inference, while the
  // password governs read, configure and admin.
  const auto side = c.scope == "inference" ? ScopeSide::inference : ScopeSide::management;
  const auto verdict = require_scope(c.auth, state, c.scope, side);
  if (!c.refusal) {
    EXPECT_TRUE(verdict) << c.name;
  } else {
    // ASSERT rather than EXPECT, because error() may be read only when the result holds an error.
    ASSERT_FALSE(verdict) << c.name;
    EXPECT_EQ(verdict.error(), (ApiError{"ACCESS_DENIED", *c.refusal})) << c.name;
  }
}

// An anonymous caller is refused with 401, a known key that lacks the scope with 403. Without a
// password the management side is open to local peers only: local_reader passes for configure
// although its key holds just read, while remote_reader gets 403 for the same scope. Once a
// password is set, being local no longer helps, and local_reader gets 403 too.
INSTANTIATE_TEST_SUITE_P(
    Table, RequireScope,
    ::testing::Values(
        ScopeCase{"keys optional, password set: inference open", false, true, remote_anonymous, "inference", std::nullopt},
        ScopeCase{"keys optional, password set: read closed", false, true, local_anonymous, "read", 401},
        ScopeCase{"no password, keys required: admin open locally", true, false, local_anonymous, "admin", std::nullopt},
        ScopeCase{"no password, keys required: inference closed", true, false, local_anonymous, "inference", 401},
        ScopeCase{"no password: a remote caller is refused", false, false, remote_anonymous, "read", 401},
        ScopeCase{"no password: a remote key with the scope passes", false, false, remote_reader, "read", std::nullopt},
        ScopeCase{"no password: a remote key without it is 403", false, false, remote_reader, "configure", 403},
        ScopeCase{"no password: a remote admin key passes", false, false, remote_admin_key, "admin", std::nullopt},
        ScopeCase{"no password: a local key without the scope passes", false, false, local_reader, "configure",
                  std::nullopt},
        ScopeCase{"both closed: own scope", true, true, local_reader, "read", std::nullopt},
        ScopeCase{"both closed: other scope", true, true, local_reader, "configure", 403},
        ScopeCase{"both closed: key with read only, inference", true, true, local_reader, "inference", 403},
        ScopeCase{"both closed: admin key for inference", true, true, remote_admin_key, "inference", std::nullopt},
        ScopeCase{"both closed: session for configure", true, true, administrator, "configure", std::nullopt},
        ScopeCase{"both closed: session for inference", true, true, administrator, "inference", std::nullopt},
        ScopeCase{"inference side ignores the peer", false, true, remote_anonymous, "inference", std::nullopt}));

// The method stays GET even for requests tested as changes, since authenticate_request is told
// through its own argument whether the request is mutating.
HttpRequest with_headers(Headers headers, std::string peer = "127.0.0.1") {
  return make_request("GET", "/api/v1/status", std::move(headers), std::move(peer));
}

TEST(AuthenticateRequest, ClientKeysAndSessions) {
  AppState state = make_test_state(temp_folder("authenticate"));
  Security security = *state.security_snapshot();
  // The sessions below carry a revision as their last field, and one is accepted only while that
  // number equals this one.
  security.revision = 5;
  security.password_hash = "$argon2id$set";
  ASSERT_TRUE(insert_client_key(security, make_client_key("a-key", "both", "key-both", {"read", "admin"}, 1)));
  // Scope names are compared with their case: "Admin" leaves the key valid but does not make its
  // holder an admin.
  ASSERT_TRUE(insert_client_key(security, make_client_key("b-key", "caps", "key-caps", {"Admin"}, 1)));
  ClientKey revoked = make_client_key("c-key", "gone", "key-gone", {"read"}, 1);
  revoked.revoked = true;
  ASSERT_TRUE(insert_client_key(security, revoked));
  ClientKey upper = make_client_key("d-key", "upper", "key-upper", {"read"}, 1);
  // The stored hash must match in lower-case hex. With its letters raised, the right key no longer
  // finds its entry.
  for (char& c : upper.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(insert_client_key(security, upper));
  state.shared->value.security.replace(security);
  // Sessions are stored under the SHA-256 of the token, so the table is filled with the hash while
  // the requests below carry the token itself.
  state.login->value.sessions[sha256_hex("live")] = Session{"csrf", 2'000'000, 5};
  state.login->value.sessions[sha256_hex("now")] = Session{"csrf", 1'000'000, 5};  // expires this second
  state.login->value.sessions[sha256_hex("old")] = Session{"csrf", 2'000'000, 4};  // before a password change

  struct Case {
    Headers headers;
    std::string subject;
    bool admin;
  } cases[] = {
      {{{"Authorization", "Bearer key-both"}}, "key:a-key", true},
      {{{"Authorization", "Bearer key-caps"}}, "key:b-key", false},
      {{{"Authorization", "Bearer key-gone"}}, "127.0.0.0/8", false},
      {{{"Authorization", "Bearer key-upper"}}, "127.0.0.0/8", false},
      {{{"Authorization", "Bearer key-both "}}, "127.0.0.0/8", false},
      {{{"Authorization", "bearer key-both"}}, "127.0.0.0/8", false},
      {{{"Authorization", "Bearer live"}}, "administrator", true},
      {{{"Cookie", "a=1; tavrin_session=live"}}, "administrator", true},
      {{{"Cookie", "tavrin_session=now"}}, "127.0.0.0/8", false},
      {{{"Cookie", "tavrin_session=old"}}, "127.0.0.0/8", false},
      {{{"Cookie", "tavrin_session=nothing"}, {"Authorization", "Bearer live"}}, "127.0.0.0/8", false},
      {{{"Cookie", "tavrin_session=live"}, {"Authorization", "Bearer key-caps"}}, "administrator", true},
      // Only the first Cookie header is searched.
      {{{"Cookie", "a=1"}, {"Cookie", "tavrin_session=live"}}, "127.0.0.0/8", false},
  };
  for (const auto& c : cases) {
    auto auth = authenticate_request(state, with_headers(c.headers), false);
    // Bad credentials are not an error at this stage, so every row must yield an Auth value.
    ASSERT_TRUE(auth) << c.subject;
    EXPECT_EQ(auth->subject, c.subject) << c.headers.front().second;
    EXPECT_EQ(auth->admin, c.admin) << c.headers.front().second;
    EXPECT_EQ(auth->authenticated, c.subject != "127.0.0.0/8") << c.headers.front().second;
  }
  // The purge ran: only the live session is left.
  EXPECT_EQ(state.login->value.sessions.size(), 1u);

  // A change that raises the revision ends the remaining session at the next request.
  security.revision = 6;
  // The local copy still holds all the keys inserted above, so this publishes the same record with
  // nothing but the revision changed from 5 to 6.
  state.shared->value.security.replace(security);
  EXPECT_EQ(authenticate_request(state, with_headers({{"Authorization", "Bearer live"}}), false)->subject,
            "127.0.0.0/8");
  // An empty table shows that the outdated session was removed, not merely passed over.
  EXPECT_TRUE(state.login->value.sessions.empty());
}

TEST(AuthenticateRequest, CsrfOnlyForCookieChanges) {
  AppState state = make_test_state(temp_folder("csrf"));
  // The revision 0 has to equal that of the fresh test state. If it did not, the session would be
  // dropped and the refusals below would not occur.
  state.login->value.sessions[sha256_hex("live")] = Session{"the-csrf", 2'000'000, 0};
  // The token is demanded only when a live session came from a cookie and the request changes
  // something. A browser attaches cookies by itself but not a bearer header, so the same session
  // sent as a bearer needs none. The "\x01" row has the right length, 8 bytes, and differs in the
  // last one alone. A stale cookie yields an anonymous caller instead of a CSRF refusal.
  struct Case {
    Headers headers;
    bool mutating;
    std::optional<std::string> refusal;
  } cases[] = {
      {{{"Cookie", "tavrin_session=live"}}, false, std::nullopt},
      {{{"Cookie", "tavrin_session=live"}}, true, "CSRF_REQUIRED"},
      {{{"Cookie", "tavrin_session=live"}, {"X-CSRF-Token", "the-csrf"}}, true, std::nullopt},
      {{{"Cookie", "tavrin_session=live"}, {"x-csrf-token", "the-csrf "}}, true, "CSRF_REQUIRED"},
      {{{"Cookie", "tavrin_session=live"}, {"X-CSRF-Token", "the-csr\x01"}}, true, "CSRF_REQUIRED"},
      {{{"Authorization", "Bearer live"}}, true, std::nullopt},
      {{{"Cookie", "tavrin_session=stale"}}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto auth = authenticate_request(state, with_headers(c.headers), c.mutating);
    if (c.refusal) {
      ASSERT_FALSE(auth);
      EXPECT_EQ(auth.error(), (ApiError{*c.refusal, 403}));
    } else {
      EXPECT_TRUE(auth);
    }
  }
}

TEST(PeerAddresses, LoopbackAndText) {
  using boost::asio::ip::make_address;
  struct Case {
    std::string address;
    bool loopback;
    std::string text;
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1"},       {"127.255.0.9", true, "127.255.0.9"},
      {"10.0.0.7", false, "10.0.0.7"},        {"::1", true, "::1"},
      {"::ffff:127.0.0.1", false, "::ffff:127.0.0.1"},
      {"2001:db8:0:0:0:0:0:1", false, "2001:db8::1"}, {"fe80::1%1", false, "fe80::1"},
      {"::", false, "::"},                    {"0.0.0.0", false, "0.0.0.0"},
      {"255.255.255.255", false, "255.255.255.255"}, {"192.0.20.100", false, "192.0.20.100"},
  };
  for (const auto& c : cases) {
    const auto address = make_address(c.address);
    EXPECT_EQ(is_loopback_peer(address), c.loopback) << c.address;
    EXPECT_EQ(peer_address_text(address), c.text) << c.address;
  }
}

}  // namespace
