/*
 * Checks the rules for setting, renaming, switching off and verifying the administrator password,
 * and how the permits for password work are handed out. Each password test builds its own security
 * record, passes it through `hash_admin_password`, then looks at the username, stored hash and
 * revision left in it, or at what `verify_admin_password` answers for it. Accepted changes raise
 * the revision by one; refused ones are expected to leave what is checked of the record as it was.
 * The permit tests keep handles in optionals, so resetting one is how a holder or a waiting login
 * goes.
 */
#include <gtest/gtest.h>

#include <argon2.h>

#include <optional>
#include <string>
#include <vector>

#include "ai-server/front_door/admin_password.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"

namespace {

using namespace tavrin;
using tavrin::server::hash_admin_password;
using tavrin::server::verify_admin_password;
using tavrin::testing::free_password_permit;

// Keeps a present but empty value apart from an absent one: switching the password off refuses
// `text("")` but accepts `none`.
std::optional<std::string> text(std::string s) { return std::optional<std::string>(std::move(s)); }
constexpr std::nullopt_t none = std::nullopt;

// Rules checked before any hash is computed: no password is given, so a
// name that passes ends in the rename rule.
struct NameCase {
  // Also becomes the test's name once other characters turn into underscores, so it must stay
  // unique after that change.
  std::string name;
  std::optional<std::string> username;
  bool accepted;
};

class UsernameRules : public ::testing::TestWithParam<NameCase> {};

TEST_P(UsernameRules, RefuseOrReachThePasswordRule) {
  const auto& c = GetParam();
  Security security;
  security.admin_username = "old";
  // Not a usable hash, which is enough here: the record needs some stored hash for a missing
  // password to count as a rename, and the name must change without touching it.
  security.password_hash = "$argon2id$kept";
  auto result = hash_admin_password(security, true, c.username, none);
  if (c.accepted) {
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(security.password_hash, "$argon2id$kept");
  } else {
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), (ApiError{"INVALID_USERNAME", 400})) << c.name;
    EXPECT_EQ(security.admin_username, "old");
    EXPECT_EQ(security.revision, 0u);
  }
}

// The length limit counts characters, not bytes: 254 two-byte characters are 508 bytes and still
// pass. Control characters are refused up to U+009F, while U+00A0, the next code point, is
// accepted inside a name.
INSTANTIATE_TEST_SUITE_P(
    Table, UsernameRules,
    ::testing::Values(NameCase{"plain", text("admin"), true}, NameCase{"absent", none, false},
                      NameCase{"empty", text(""), false}, NameCase{"only spaces", text("  \t "), false},
                      NameCase{"254 characters", text(std::string(254, 'a')), true},
                      NameCase{"255 characters", text(std::string(255, 'a')), false},
                      NameCase{"254 two-byte characters", text([] {
                                 std::string s;
                                 for (int i = 0; i < 254; ++i) s += "\xc3\xa9";
                                 return s;
                               }()),
                               true},
                      NameCase{"tab inside", text("ad\tmin"), false},
                      NameCase{"next line inside", text("ad\xc2\x85min"), false},
                      NameCase{"delete inside", text("ad\x7fmin"), false},
                      NameCase{"U+009F inside", text("ad\xc2\x9fmin"), false},
                      NameCase{"U+00A0 inside", text("ad\xc2\xa0min"), true},
                      NameCase{"not UTF-8", text("ad\xffmin"), false}),
    [](const auto& info) {
      std::string name = info.param.name;
      // GoogleTest takes only letters, digits and underscores in a parameter name. The cast
      // matters because `isalnum` is undefined for a negative `char`.
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// The lower bound counts characters: seven ASCII ones fail, while eight two-byte ones pass. The
// upper bound is tried on both sides, at 1024 and 1025.
TEST(AdminPassword, PasswordLengthRules) {
  struct Case {
    std::string password;
    bool accepted;
  } cases[] = {
      {"1234567", false},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true},  // 8 characters, 16 bytes
      {std::string(1025, 'p'), false},
      {std::string(1024, 'p'), true},
  };
  for (const auto& c : cases) {
    Security security;
    auto result = hash_admin_password(security, true, text("admin"), c.password);
    EXPECT_EQ(result.has_value(), c.accepted) << c.password.size();
    if (!c.accepted) {
      EXPECT_EQ(result.error(), (ApiError{"INVALID_PASSWORD", 400}));
      EXPECT_FALSE(security.password_hash);
    }
  }
}

TEST(AdminPassword, StoredFormAndVerification) {
  Security security;
  // The name is stored without its surrounding spaces.
  ASSERT_TRUE(hash_admin_password(security, true, text("  admin  "), text("correct horse")));
  EXPECT_EQ(security.admin_username, "admin");
  EXPECT_EQ(security.revision, 1u);
  const std::string first = *security.password_hash;
  const std::string prefix = "$argon2id$v=19$m=19456,t=2,p=1$";
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  const std::string rest = first.substr(prefix.size());
  const auto dollar = rest.find('$');
  ASSERT_NE(dollar, std::string::npos);
  // Base64 carries 6 bits a character, so 128 bits of salt need 22 characters and 256 bits of hash
  // need 43.
  EXPECT_EQ(dollar, 22u);                     // 16-byte salt, standard base64 without padding
  EXPECT_EQ(rest.size() - dollar - 1, 43u);   // 32-byte hash
  EXPECT_EQ(rest.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/$"),
            std::string::npos);

  // The name is trimmed on verification too, including the ideographic space U+3000, but its case
  // counts. The password is compared as given, so a trailing space makes it wrong.
  EXPECT_TRUE(verify_admin_password(security, " admin", "correct horse"));
  EXPECT_TRUE(verify_admin_password(security, "admin\xe3\x80\x80", "correct horse"));
  EXPECT_FALSE(verify_admin_password(security, "Admin", "correct horse"));
  EXPECT_FALSE(verify_admin_password(security, "admin", "correct horse "));
  EXPECT_FALSE(verify_admin_password(security, "admin", std::string(1025, 'x')));
  // Trimming would leave the right name, and the password is right, so this refusal shows that the
  // length is judged before the spaces go.
  EXPECT_FALSE(verify_admin_password(security, std::string(1025, ' ') + "admin", "correct horse"));

  // The same password again: a new salt, a new string, both verify.
  Security again = security;
  ASSERT_TRUE(hash_admin_password(again, true, text("admin"), text("correct horse")));
  EXPECT_NE(*again.password_hash, first);
  EXPECT_TRUE(verify_admin_password(again, "admin", "correct horse"));
  EXPECT_EQ(again.revision, 2u);
}

TEST(AdminPassword, RenameAndSwitchOff) {
  // Without a stored hash there is nothing to keep, so a missing password is refused instead of
  // being taken as a rename.
  Security none_set;
  auto refused = hash_admin_password(none_set, true, text("admin"), none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ApiError{"INVALID_PASSWORD", 400}));

  Security security;
  security.admin_username = "admin";
  security.password_hash = server::argon2id_phc_string("secret-password", "0123456789abcdef");
  // Starts above zero to show that the revision counts on from the stored one: the rename makes it
  // 5 and switching off makes it 6.
  security.revision = 4;
  ASSERT_TRUE(hash_admin_password(security, true, text("root"), none));
  EXPECT_EQ(security.admin_username, "root");
  EXPECT_EQ(security.revision, 5u);
  EXPECT_TRUE(verify_admin_password(security, "root", "secret-password"));

  // Switching off takes neither a name nor a password, and an empty one still counts as given. The
  // empty optional is spelled out because both pairs must have the same type for the list to be
  // deduced.
  for (auto [name, password] : {std::pair{text(""), std::optional<std::string>()},
                                std::pair{std::optional<std::string>(), text("")}}) {
    Security copy = security;
    auto result = hash_admin_password(copy, false, name, password);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (ApiError{"INVALID_ADMIN_ACCESS", 400}));
    EXPECT_EQ(copy, security);
  }
  ASSERT_TRUE(hash_admin_password(security, false, none, none));
  EXPECT_FALSE(security.admin_username);
  EXPECT_FALSE(security.password_hash);
  EXPECT_EQ(security.revision, 6u);
  EXPECT_FALSE(verify_admin_password(security, "root", "secret-password"));
}

TEST(AdminPassword, StoredStringsOfOtherFormsAndParameters) {
  // Makes an encoded string with a 24-byte hash and the caller's costs, unlike the form the server
  // stores. The raw hash pointer is null because only the encoded text is wanted. `EXPECT` is used
  // since `ASSERT` cannot return from a lambda that yields a value.
  auto encode = [](argon2_type type, std::uint32_t t, std::uint32_t m, const char* password) {
    char out[256];
    const char salt[] = "saltsaltsaltsalt";
    EXPECT_EQ(argon2_hash(t, m, 1, password, std::strlen(password), salt, 16, nullptr, 24, out, sizeof out, type,
                          ARGON2_VERSION_13),
              ARGON2_OK);
    return std::string(out);
  };
  Security security;
  security.admin_username = "admin";
  // Verification has to take the variant and costs from the stored string itself, so hashes made
  // with other settings keep working.
  for (auto type : {Argon2_id, Argon2_i, Argon2_d}) {
    security.password_hash = encode(type, 1, 64, "other parameters");
    EXPECT_TRUE(verify_admin_password(security, "admin", "other parameters")) << *security.password_hash;
    EXPECT_FALSE(verify_admin_password(security, "admin", "other parameter")) << *security.password_hash;
  }
  // A stored string that cannot be parsed makes verification answer false, whatever the password.
  for (const char* broken : {"", "plain text", "$argon2id$v=19$m=19456,t=2,p=1$", "$argon2x$v=19$m=64,t=1,p=1$c2FsdA$aGFzaA",
                             "$argon2id$v=19$m=64,t=1,p=1$!!!$!!!"}) {
    security.password_hash = broken;
    EXPECT_FALSE(verify_admin_password(security, "admin", "other parameters")) << broken;
  }
  security.password_hash.reset();
  EXPECT_FALSE(verify_admin_password(security, "admin", ""));
}

TEST(PasswordPermits, TwoAtOnceReleasedByTheirHolders) {
  server::PasswordPermits permits;
  auto first = free_password_permit(permits);
  auto second = free_password_permit(permits);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_FALSE(free_password_permit(permits));
  first.reset();
  auto third = free_password_permit(permits);
  EXPECT_TRUE(third);
  EXPECT_FALSE(free_password_permit(permits));
  // A copy of the handle shares the same permits.
  server::PasswordPermits copy = permits;
  EXPECT_FALSE(free_password_permit(copy));
  // The third permit is still held, so this frees exactly one, and the copy can take it.
  second.reset();
  EXPECT_TRUE(free_password_permit(copy));
}

// Logins wait in the line of their network. Permits go round the networks
// with logins waiting, one each, fresh logins first within a network; a
// turn that goes passes on what it was handed, and a full line refuses.
TEST(PasswordPermits, TurnsGoRoundTheNetworks) {
  using Turn = server::PasswordPermits::Turn;
  server::PasswordPermits permits;
  auto first = free_password_permit(permits);
  auto second = free_password_permit(permits);
  ASSERT_TRUE(first && second);
  // The turns polled below are named a0 to a3, so this test relies on `waiting_per_caller` being
  // 4.
  std::vector<std::optional<Turn>> fresh_a;
  for (std::size_t i = 0; i < server::PasswordPermits::waiting_per_caller; ++i)
    fresh_a.push_back(permits.line_up("a", true));
  EXPECT_FALSE(permits.line_up("a", true)) << "a's line of fresh logins is full";
  // Retries wait apart from fresh logins: this one gets a place although a's fresh line is full.
  std::optional<Turn> retry_a = permits.line_up("a", false);
  std::optional<Turn> retry_b = permits.line_up("b", false);
  ASSERT_TRUE(fresh_a.back() && retry_a && retry_b);

  // The one turn that holds a permit now.
  std::vector<std::pair<std::string, std::optional<Turn>*>> turns{
      {"a0", &fresh_a[0]}, {"a1", &fresh_a[1]}, {"a2", &fresh_a[2]}, {"a3", &fresh_a[3]},
      {"a-retry", &retry_a}, {"b-retry", &retry_b}};
  // Polls the turns still in line and returns the name and permit of the one served, or an empty
  // name. Turns that were served earlier are polled again and must yield nothing, and two permits
  // in one pass fail the test.
  auto served = [&]() -> std::pair<std::string, std::optional<server::PasswordPermits::Permit>> {
    std::pair<std::string, std::optional<server::PasswordPermits::Permit>> found;
    for (auto& [name, turn] : turns) {
      if (!*turn) continue;
      if (auto permit = (*turn)->try_take()) {
        EXPECT_FALSE(found.second) << found.first << " and " << name;
        found = {name, std::move(permit)};
      }
    }
    return found;
  };
  EXPECT_EQ(served().first, "") << "none free";
  // The second permit stays held to the end, so a single permit goes round and the order can be
  // followed step by step.
  first.reset();
  auto a0 = served();
  EXPECT_EQ(a0.first, "a0");
  a0.second.reset();
  auto b = served();
  EXPECT_EQ(b.first, "b-retry") << "b's turn comes before a's next one";
  fresh_a[1].reset();  // leaves the line
  // The round returns to a, whose next fresh login is now a2 because a1 has left. The permit is
  // reserved for a2 before it asks, so a newcomer finds none free.
  b.second.reset();
  EXPECT_FALSE(free_password_permit(permits)) << "handed to a2";
  fresh_a[2].reset();  // goes without taking it: a3 has it
  auto a3 = served();
  EXPECT_EQ(a3.first, "a3");
  a3.second.reset();
  auto a_retry = served();
  EXPECT_EQ(a_retry.first, "a-retry") << "after a's fresh ones";
  // With nobody waiting, a permit is free again.
  a_retry.second.reset();
  EXPECT_TRUE(free_password_permit(permits));
}

}  // namespace
