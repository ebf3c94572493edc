#include <gtest/gtest.h>

#include "ai-core/tls/dns_records.hpp"

namespace {

using namespace tavrin;
using namespace tavrin::dns;

const std::string zone_id = "0123456789abcdef0123456789ABCDEF";

TEST(DnsCredentials, Reading) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  for (const auto& c : {
           Case{"empty_object", "{}", true},
           Case{"cloudflare", R"({"token":"t","zone_id":"z"})", true},
           Case{"all_null", R"({"token":null,"zone_id":null,"application_key":null,"application_secret":null,"consumer_key":null})", true},
           Case{"extra_comment_key", R"({"token":"t","zone_id":"z","comment":"mine"})", false},
           Case{"key_in_other_case", R"({"Token":"t"})", false},
           Case{"key_twice", R"({"token":"t","token":"u"})", false},
           Case{"number_value", R"({"token":123})", false},
           Case{"object_value", R"({"token":{}})", false},
           Case{"empty_array", "[]", true},
           Case{"two_elements", R"(["t","z"])", true},
           Case{"five_elements", R"([null,null,"k","s","c"])", true},
           Case{"six_elements", R"([null,null,"k","s","c",null])", false},
           Case{"trailing_text", R"({"token":"t"} {})", false},
           Case{"not_a_record", R"("token")", false},
           Case{"not_json", "token=abc", false},
       }) {
    auto read = json::read_json<Credentials>(c.text);
    EXPECT_EQ(read.has_value(), c.accepted) << c.name << (read ? "" : ": " + read.error().diagnostic());
  }
  auto empty = json::read_json<Credentials>("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->token || empty->zone_id || empty->application_key || empty->application_secret ||
               empty->consumer_key);
  auto array = json::read_json<Credentials>(R"([null,null,"k","s","c"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->application_key, "k");
  EXPECT_EQ(array->application_secret, "s");
  EXPECT_EQ(array->consumer_key, "c");
}

TEST(DnsCredentials, CredentialText) {
  struct Case {
    std::string name;
    std::optional<std::string> member;
    bool accepted;
  };
  for (const auto& c : {
           Case{"absent", std::nullopt, false},
           Case{"empty", "", false},
           Case{"one_byte", "x", true},
           Case{"4096_bytes", std::string(4096, 'a'), true},
           Case{"4097_bytes", std::string(4097, 'a'), false},
           Case{"punctuation", "Ab0-_.~!#$%&'*+/=?^`{|}\"\\", true},
           // Anything that could break a header or a signature line.
           Case{"line_feed", "tok\nX-Injected: 1", false},
           Case{"carriage_return", "tok\r", false},
           Case{"space", "tok en", false},
           Case{"tab", "tok\ten", false},
           Case{"nul", std::string("tok\0en", 6), false},
           Case{"delete", "tok\x7f", false},
           Case{"non_ascii", "t\u00f6ken", false},
       }) {
    auto text = require_dns_credential_text(c.member);
    EXPECT_EQ(text.has_value(), c.accepted) << c.name;
    if (text) {
      EXPECT_EQ(*text, *c.member) << c.name;
    }
    if (!text) {
      EXPECT_EQ(text.error(), (ApiError{"DNS_CREDENTIALS_INVALID", 400})) << c.name;
    }
  }
}

TEST(DnsCredentials, CloudflareZoneId) {
  struct Case {
    std::string name;
    std::optional<std::string> zone;
    bool accepted;
  };
  for (const auto& c : {
           Case{"mixed_case", zone_id, true},
           Case{"upper_case", "0123456789ABCDEF0123456789ABCDEF", true},
           Case{"absent", std::nullopt, false},
           Case{"31_digits", zone_id.substr(1), false},
           Case{"33_digits", zone_id + "0", false},
           Case{"with_hyphen", "01234567-89ab-cdef-0123-456789abcd", false},
           Case{"not_hex", "g123456789abcdef0123456789abcdef", false},
       }) {
    Credentials credentials;
    credentials.zone_id = c.zone;
    EXPECT_EQ(require_cloudflare_zone_id(credentials).has_value(), c.accepted) << c.name;
  }
}

constexpr std::string_view pending_text = R"({
  "config": {
    "provider": "ovh",
    "zone": "example.org",
    "credentials_file": "/etc/tavrin/ovh.json",
    "propagation_seconds": 60
  },
  "id": "1234567",
  "name": "_acme-challenge.ai.example.org",
  "value": "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0"
})";

TEST(DnsPending, RecordWrittenExactlyAndReadBack) {
  const dns::Record record{DnsConfig{"ovh", "example.org", "/etc/tavrin/ovh.json", 60}, "1234567",
                           "_acme-challenge.ai.example.org", "LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0"};
  EXPECT_EQ(json::to_pretty(Pending(record)), pending_text);
  EXPECT_EQ(json::to_pretty(Pending()), "null");
  auto back = json::read_json<Pending>(pending_text);
  ASSERT_TRUE(back) << back.error().diagnostic();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, record);
  auto none = json::read_json<Pending>(" null ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(DnsPending, Reading) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  const std::string config = R"({"provider":"cloudflare","zone":"z","credentials_file":"/c"})";
  for (const auto& c : {
           Case{"complete", R"({"config":)" + config + R"(,"id":"a1","name":"n","value":"v"})", true},
           Case{"extra_member", R"({"note":[1],"config":)" + config + R"(,"id":"a1","name":"n","value":"v"})", true},
           Case{"without_value", R"({"config":)" + config + R"(,"id":"a1","name":"n"})", false},
           Case{"without_config", R"({"id":"a1","name":"n","value":"v"})", false},
           Case{"id_number", R"({"config":)" + config + R"(,"id":1234567,"name":"n","value":"v"})", false},
           Case{"config_unknown_member",
                R"({"config":{"provider":"ovh","zone":"z","credentials_file":"/c","ttl":5},"id":"a","name":"n","value":"v"})",
                false},
           Case{"config_default_propagation", R"({"config":["ovh","z","/c"],"id":"a","name":"n","value":"v"})", true},
           Case{"duplicate", R"({"config":)" + config + R"(,"id":"a","id":"b","name":"n","value":"v"})", false},
           Case{"array_of_four", "[" + config + R"(,"a","n","v"])", true},
           Case{"array_of_three", "[" + config + R"(,"a","n"])", false},
           Case{"array_of_five", "[" + config + R"(,"a","n","v",null])", false},
           Case{"empty_text", "", false},
           Case{"false", "false", false},
       }) {
    auto read = json::read_json<Pending>(c.text);
    EXPECT_EQ(read.has_value(), c.accepted) << c.name << (read ? "" : ": " + read.error().diagnostic());
  }
}

TEST(DnsPending, RecordIdForm) {
  struct Case {
    std::string id;
    bool valid;
  };
  for (const auto& c : {Case{"1234567", true}, Case{"372e3f0bdc6b4b7bb4d1c1b7d9f9aa01", true},
                        Case{std::string(64, 'a'), true}, Case{std::string(65, 'a'), false}, Case{"", false},
                        Case{"abc-def", false}, Case{"abc def", false}, Case{"../x", false},
                        Case{"\u00e9t\u00e9", false}})
    EXPECT_EQ(is_valid_record_id(c.id), c.valid) << c.id;
}

TEST(OvhSignature, IsTheSha1OfTheJoinedText) {
  // sha1sum of "secret+consumer+GET+https://eu.api.ovh.com/1.0/auth/time++1700000000"
  EXPECT_EQ(ovh_signature("secret", "consumer", "GET", "https://eu.api.ovh.com/1.0/auth/time", "", "1700000000"),
            "$1$f82d841d4e325b68c7e4ed2ee4bf5c3129b3136f");
}

}  // namespace
