#include <gtest/gtest.h>

#include "ai-core/web_address.hpp"

namespace {

using tavrin::parse_web_address;

// What the Host rule reads of "http://" + a Host value.
struct HostCase {
  std::string value;
  std::optional<std::string> host;  // none: the address does not parse
  // Empty also when the value names the scheme's default port: "localhost:80" expects none,
  // "localhost:32180" expects 32180.
  std::optional<std::uint16_t> port = std::nullopt;
  // Judged after dot segments are resolved: "/a/.." is the root again, while "//" is not.
  bool root_path = true;
  // Presence, not content: "localhost?" has an empty query and still expects true.
  bool query = false;
  // True when a username or password is not empty, so "@localhost" expects false.
  bool credentials = false;
};

// GoogleTest finds this overload through the argument's namespace and uses it to show the
// parameter; without it the struct would print as raw bytes.
void PrintTo(const HostCase& c, std::ostream* out) { *out << '"' << c.value << '"'; }

class HostValues : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostValues, ParseAsBrowsersDo) {
  const auto& c = GetParam();
  auto url = parse_web_address("http://" + c.value);
  if (!c.host) {
    // The streamed message is evaluated only when the expectation fails, that is when url holds a
    // value, so the dereference never meets an empty optional.
    EXPECT_FALSE(url) << c.value << " gave host " << url->host.value_or("<none>");
    return;
  }
  // An ASSERT, not an EXPECT: it leaves the test before the lines below dereference an empty url.
  ASSERT_TRUE(url) << c.value;
  EXPECT_EQ(url->host, c.host) << c.value;
  EXPECT_EQ(url->port, c.port) << c.value;
  EXPECT_EQ(url->path_is_root(), c.root_path) << c.value;
  EXPECT_EQ(url->query.has_value(), c.query) << c.value;
  EXPECT_EQ(!url->username.empty() || !url->password.empty(), c.credentials) << c.value;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostValues,
    ::testing::Values(
        // Names: lower-cased, the default port dropped.
        HostCase{"localhost", "localhost"}, HostCase{"LOCALHOST", "localhost"},
        HostCase{"localhost:32180", "localhost", 32180}, HostCase{"localhost:80", "localhost"},
        HostCase{"localhost:0080", "localhost"}, HostCase{"localhost:", "localhost"},
        HostCase{"localhost:65536", std::nullopt}, HostCase{"localhost:99999999999999999999", std::nullopt},
        HostCase{"localhost:8a", std::nullopt}, HostCase{"Server.Example.COM.", "server.example.com."},
        HostCase{"loc%61lhost", "localhost"}, HostCase{"a%2Fb", std::nullopt}, HostCase{"a%zzb", std::nullopt},
        HostCase{"", std::nullopt}, HostCase{":80", std::nullopt}, HostCase{"a b", std::nullopt},
        HostCase{"a<b", std::nullopt}, HostCase{"a^b", std::nullopt}, HostCase{"local\thost", "localhost"},
        HostCase{"localhost  ", "localhost"}, HostCase{"_dev.example", "_dev.example"},
        // Internationalised names end as their ASCII form.
        HostCase{"b%C3%BCcher.example", "xn--bcher-kva.example"},
        HostCase{"XN--BCHER-KVA.example", "xn--bcher-kva.example"}, HostCase{"xn--zz", std::nullopt},
        // IPv4 in every form the standard reads.
        HostCase{"127.0.0.1", "127.0.0.1"}, HostCase{"0x7f.1", "127.0.0.1"}, HostCase{"0x7F000001", "127.0.0.1"},
        HostCase{"2130706433", "127.0.0.1"}, HostCase{"017700000001", "127.0.0.1"}, HostCase{"127.1", "127.0.0.1"},
        HostCase{"127.0.0.1.", "127.0.0.1"}, HostCase{"0x", "0.0.0.0"}, HostCase{"127.0.0.256", std::nullopt},
        HostCase{"256.0.0.1", std::nullopt}, HostCase{"1.2.3.4.5", std::nullopt}, HostCase{"1..2", std::nullopt},
        HostCase{"4294967296", std::nullopt}, HostCase{"09", std::nullopt}, HostCase{"example.1", std::nullopt},
        HostCase{"1.example", "1.example"}, HostCase{"0xg", "0xg"},
        // IPv6: bracketed, compressed, lower case.
        HostCase{"[::1]", "[::1]"}, HostCase{"[::1]:32180", "[::1]", 32180},
        HostCase{"[0:0:0:0:0:0:0:1]", "[::1]"}, HostCase{"[2001:DB8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]"},
        HostCase{"[::ffff:127.0.0.1]", "[::ffff:7f00:1]"}, HostCase{"[1:0:0:2:0:0:3:4]", "[1::2:0:0:3:4]"},
        HostCase{"[::1", std::nullopt}, HostCase{"::1", std::nullopt}, HostCase{"[::1::]", std::nullopt},
        HostCase{"[1:2:3:4:5:6:7:8:9]", std::nullopt}, HostCase{"[::ffff:127.0.0.01]", std::nullopt},
        HostCase{"[::1]x", std::nullopt},
        // What follows the host.
        HostCase{"localhost/", "localhost"}, HostCase{"localhost/.", "localhost"},
        HostCase{"localhost/a/..", "localhost"}, HostCase{"localhost/%2e", "localhost"},
        HostCase{"localhost/a", "localhost", std::nullopt, false}, HostCase{"localhost//", "localhost", std::nullopt, false},
        HostCase{"localhost?", "localhost", std::nullopt, true, true}, HostCase{"localhost#frag", "localhost"},
        HostCase{"/localhost", "localhost"}, HostCase{"\\localhost", "localhost"},
        HostCase{"user@localhost", "localhost", std::nullopt, true, false, true},
        HostCase{":secret@localhost", "localhost", std::nullopt, true, false, true},
        HostCase{"@localhost", "localhost"}, HostCase{"user@", std::nullopt}));

// The scheme is expected in lower case, and 443 vanishes because it is the default of https, while
// 32180 stays on http.
TEST(WebAddress, OriginsOfEveryKind) {
  auto origin = parse_web_address("https://Example.com:443");
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->scheme, "https");
  EXPECT_EQ(origin->host, "example.com");
  EXPECT_EQ(origin->port, std::nullopt);

  origin = parse_web_address("HTTP://localhost:32180");
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->scheme, "http");
  EXPECT_EQ(origin->port, 32180);

  // Other schemes parse; only their comparison fails.
  origin = parse_web_address("chrome-extension://abcdef");
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->host, "abcdef");
  EXPECT_TRUE(parse_web_address("file:///etc/passwd"));
  EXPECT_TRUE(parse_web_address("file://C:/x"));
  EXPECT_TRUE(parse_web_address("mailto:someone"));

  // Without a base a text needs a scheme of its own, so "null" and "" fail, and a scheme cannot
  // begin with a digit. The rest fail on the host or port: an empty host, an unclosed bracket, a
  // space, or a port that is not a number.
  for (const char* bad : {"null", "", "1http://x", "http://", "http://[::1", "x://a b",
                          "https://exa mple.com", "http://host:port"})
    EXPECT_FALSE(parse_web_address(bad)) << bad;
}

}  // namespace

namespace {

struct Resolution {
  const char* base;
  const char* reference;
  const char* expected;  // nullptr: refused
};

class Resolutions : public ::testing::TestWithParam<Resolution> {};

TEST_P(Resolutions, AgainstABase) {
  const auto& c = GetParam();
  auto base = tavrin::parse_web_address(c.base);
  // Stops here if the row's base is itself malformed, since resolving needs a parsed address.
  ASSERT_TRUE(base);
  auto resolved = tavrin::resolve_web_address(*base, c.reference);
  if (!c.expected) {
    EXPECT_FALSE(resolved) << c.reference;
    return;
  }
  ASSERT_TRUE(resolved) << c.reference;
  // Comparing the written form also covers normalisation: "//Other.test:443/p" takes https from
  // the base, then loses its capital and the default port.
  EXPECT_EQ(tavrin::serialize_web_address(*resolved), c.expected);
}

// Surplus ".." segments stop at the root, so "../../../c" from "/a/b/" gives "/c". "?r" keeps the
// path and replaces the query, "#g" keeps both, and an empty reference keeps path and query but
// drops the fragment. A backslash counts as a slash under https.
INSTANTIATE_TEST_SUITE_P(
    WebAddress, Resolutions,
    ::testing::Values(
        // The release folder of a manifest: last segment, query and fragment dropped.
        Resolution{"https://h.test/local-ai/m/7/manifest.json?sig=1#x", "./", "https://h.test/local-ai/m/7/"},
        Resolution{"https://h.test/local-ai/m/7/", "qualification.json", "https://h.test/local-ai/m/7/qualification.json"},
        Resolution{"https://h.test/local-ai/m/7/", "model/w.gguf", "https://h.test/local-ai/m/7/model/w.gguf"},
        Resolution{"https://h.test/a/b/", "../../../c", "https://h.test/c"},
        Resolution{"https://h.test/a/b", "/x?y", "https://h.test/x?y"},
        Resolution{"https://h.test/a/b", "\\x", "https://h.test/x"},
        Resolution{"https://h.test:8443/a/b?q", "?r", "https://h.test:8443/a/b?r"},
        Resolution{"https://h.test/a/b?q#f", "#g", "https://h.test/a/b?q#g"},
        Resolution{"https://h.test/a/b?q#f", "", "https://h.test/a/b?q"},
        Resolution{"https://h.test/a/b", "//Other.test:443/p", "https://other.test/p"},
        Resolution{"https://h.test/a/b", "http://x.test/y", "http://x.test/y"},
        Resolution{"https://h.test/a/b", "//bad host/", nullptr},
        Resolution{"https://u:p@h.test/a/", "c", "https://u:p@h.test/a/c"}));

TEST(WebAddress, SerializationReadsBackTheSameAddress) {
  for (const char* text : {"https://h.test/", "https://h.test:8443/a/%20b?q=1#f", "http://[::1]/x",
                           "mailto:someone@h.test", "https://u@h.test/"}) {
    auto parsed = tavrin::parse_web_address(text);
    ASSERT_TRUE(parsed) << text;
    const auto written = tavrin::serialize_web_address(*parsed);
    auto again = tavrin::parse_web_address(written);
    ASSERT_TRUE(again) << written;
    // The second writing is compared with the first, not with the input, so the rule tested is
    // that writing an address settles its form at once.
    EXPECT_EQ(tavrin::serialize_web_address(*again), written);
  }
  // "." is dropped and ".." removes "b", which leaves "/a/c".
  EXPECT_EQ(tavrin::serialize_web_address(*tavrin::parse_web_address("HTTPS://H.test:443/a/./b/../c")),
            "https://h.test/a/c");
}

}  // namespace
