/*
 * Exercises the checks that decide who a request comes from and what it may do, mostly at the
 * edges where accept turns into refuse. Scope verdicts run from one parameterised table, while the
 * header parsers loop over tables local to their test and print the header when a row fails. The
 * remaining tests build their own small inputs for session purging, host matching and Unicode text
 * helpers. No test shares state with another, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "ai-core/front_door/request_identity.hpp"
#include "ai-core/unicode.hpp"

namespace {

using namespace tavrin;

Auth anonymous() { return Auth{"ip:10.0.0.7", {}, false, false}; }
// Derives the admin flag from the scopes by exact comparison, so {"read", "admin"} sets it and
// {"Admin"} does not. The loop reads auth.scopes because the parameter has already been moved
// from.
Auth key_with(std::vector<std::string> scopes) {
  Auth auth{"key:k", std::move(scopes), false, true};
  for (const auto& s : auth.scopes) auth.admin = auth.admin || s == "admin";
  return auth;
}

struct ScopeCase {
  std::string name;
  Auth auth;
  std::string scope;
  bool side_open;
  std::optional<std::uint16_t> refusal;  // none: passes
};

class ScopeRule : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(ScopeRule, PassesOrRefusesWithTheRightStatus) {
  const auto& c = GetParam();
  auto verdict = scope_rule(c.auth, c.scope, c.side_open);
  if (!c.refusal) {
    EXPECT_TRUE(verdict) << c.name;
    return;
  }
  // Must be an ASSERT: going on after an unexpected pass would read error() from a result that
  // holds none.
  ASSERT_FALSE(verdict) << c.name;
  EXPECT_EQ(verdict.error(), (ApiError{"ACCESS_DENIED", *c.refusal})) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScopeRule,
    ::testing::Values(ScopeCase{"open side lets anybody in", anonymous(), "admin", true, std::nullopt},
                      ScopeCase{"closed side refuses the anonymous with 401", anonymous(), "read", false, 401},
                      ScopeCase{"own scope passes", key_with({"read"}), "read", false, std::nullopt},
                      ScopeCase{"other scope is 403", key_with({"read"}), "configure", false, 403},
                      ScopeCase{"admin scope passes everything", key_with({"admin"}), "download", false, std::nullopt},
                      ScopeCase{"admin among others", key_with({"read", "admin"}), "inference", false, std::nullopt},
                      ScopeCase{"scopes compare by bytes", key_with({"Read"}), "read", false, 403},
                      ScopeCase{"capitalised Admin is no admin", key_with({"Admin"}), "read", false, 403},
                      ScopeCase{"administrator session", Auth{"administrator", {"admin"}, true, true}, "configure",
                                false, std::nullopt},
                      ScopeCase{"key without scopes", key_with({}), "inference", false, 403}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores in these names, so "other scope is
      // 403" becomes "other_scope_is_403". Two cases that differ only in punctuation would end up
      // with the same name, which GoogleTest rejects.
      std::string name = info.param.name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// The scheme is matched by case and with exactly one space, and whatever follows is the token as
// it stands: two spaces give " abc". An empty token is a result of its own, distinct from no
// token. A tab inside passes, DEL and non-ASCII bytes do not.
TEST(Credentials, BearerToken) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::string> token;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"Bearer abc", "abc"},
      {"Bearer ", ""},
      {"Bearer  abc", " abc"},
      {"Bearer a b", "a b"},
      {"bearer abc", std::nullopt},
      {"BEARER abc", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Bearer ab\x7f", std::nullopt},
      {"Bearer \xc3\xa9", std::nullopt},
      {"Bearer a\tb", "a\tb"},
      {"Basic abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_token(c.header), c.token) << c.header.value_or("<absent>");
}

// The first cookie with the exact name wins, and blanks around a pair are trimmed. A control byte
// in the value yields no value at all.
TEST(Credentials, SessionCookie) {
  struct Case {
    std::optional<std::string_view> header;
    std::optional<std::string> value;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"tavrin_session=abc", "abc"},
      {"a=1; tavrin_session=abc; b=2", "abc"},
      {"a=1;tavrin_session=abc;b=2", "abc"},
      {"a=1;   tavrin_session=abc  ", "abc"},
      {"TAVRIN_SESSION=abc", std::nullopt},
      {"tavrin_session=first; tavrin_session=second", "first"},
      {"tavrin_session=", ""},
      {"tavrin_sessionx=abc; tavrin_session=y", "y"},
      {"xtavrin_session=abc", std::nullopt},
      {"a=1; tavrin_session=abc\x01", std::nullopt},
      {"\ttavrin_session=abc", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(session_cookie_value(c.header), c.value) << c.header.value_or("<absent>");
}

// With generation 7 and time 1000, an expiry of 1000 already counts as expired and 1001 does not.
// Generation 6 is dropped even though its expiry of 5000 lies ahead.
TEST(AdminSessions, PurgeDropsExpiredAndSupersededOnly) {
  std::unordered_map<std::string, Session> sessions{
      {"live", Session{"c1", 1001, 7}},
      {"expires-now", Session{"c2", 1000, 7}},
      {"expired", Session{"c3", 10, 7}},
      {"before-password-change", Session{"c4", 5000, 6}},
  };
  purge_admin_sessions(sessions, 7, 1000);
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_NE(find_session(sessions, "live"), nullptr);
  EXPECT_EQ(find_session(sessions, "live")->csrf, "c1");
  EXPECT_EQ(find_session(sessions, "LIVE"), nullptr);
  EXPECT_EQ(find_session(sessions, "liv"), nullptr);
}

TEST(HostSet, ExactBytesOnly) {
  const std::set<std::string> hosts{"localhost", "::1"};
  EXPECT_TRUE(host_set_contains(hosts, "localhost"));
  EXPECT_TRUE(host_set_contains(hosts, "::1"));
  EXPECT_FALSE(host_set_contains(hosts, "LOCALHOST"));
  // The set holds the bare IPv6 form, so a bracketed literal does not match it.
  EXPECT_FALSE(host_set_contains(hosts, "[::1]"));
  EXPECT_FALSE(host_set_contains({}, ""));
}

TEST(UnicodeText, TrimAndCount) {
  EXPECT_EQ(trim_unicode_whitespace("  admin  "), "admin");
  // The literal is split because an "a" right after \x80 would be read as part of the hex escape.
  // Only the ends are trimmed; the inner space stays.
  EXPECT_EQ(trim_unicode_whitespace("\xc2\x85\xe3\x80\x80" "a b\xe2\x80\xa8"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("\xc2\xa0"), "");
  EXPECT_EQ(trim_unicode_whitespace("\xc3\xa9"), "\xc3\xa9");
  // Five bytes, three code points: each accented letter takes two bytes.
  EXPECT_EQ(code_point_count("\xc3\xa9t\xc3\xa9"), 3u);
  EXPECT_TRUE(is_visible_text("a\t~ "));
  EXPECT_FALSE(is_visible_text("a\x7f"));
  EXPECT_FALSE(is_visible_text("\n"));
}

}  // namespace
