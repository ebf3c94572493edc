/*
 * Exercises the domain name syntax and the configuration rules through two tables. The syntax test
 * feeds names straight to is_valid_domain_name. The configuration test builds each row's TlsConfig
 * from an accepted base, usually altered through with(), and passes it to validate_tls_config. An
 * empty code in a row means acceptance, and any other code must come back with status 400. Rows
 * that break two rules at once fix the order in which the rules are checked.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ai-core/tls/tls_rules.hpp"

namespace {

using namespace tavrin;

TEST(DomainName, SyntaxRules) {
  const std::string label63(63, 'a');
  // Sits exactly on the length limit: three labels of 63, three dots and a last label of 61 make
  // 189 + 3 + 61 = 253.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"example.com", true},        {"a-b.example.com", true},   {"x1.0y", true},
      {label63 + ".com", true},     {name253, true},             {"Example.com", false},
      {"example.com.", false},      {"localhost", false},        {"-a.example.com", false},
      {"a-.example.com", false},    {"a..example.com", false},   {".example.com", false},
      {"192.168.1.10", false},      {"0.0.0.0", false},          {"256.1.1.1", true},
      {"01.2.3.4", true},           {"1.2.3", true},             {label63 + "a.com", false},
      {name253 + "b", false},       {"a_b.example.com", false},  {"", false},
      {"exa mple.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_domain_name(c.text), c.valid) << c.text;
}

// The smallest accepted configuration. The default HTTPS port 32181 differs from the HTTP port
// used in the test, and the default HSTS age equals the lower limit.
TlsConfig proxy() {
  TlsConfig config;
  config.mode = "reverse_proxy";
  config.domain = "ai.example.org";
  return config;
}

TlsConfig external() {
  TlsConfig config = proxy();
  config.mode = "external";
  config.certificate_file = "/etc/tavrin/site.pem";
  config.key_file = "/etc/tavrin/site.key";
  return config;
}

// Moves the domain under the zone "example.com", since the one from proxy() lies outside it. The
// challenge method stays at its default "dns-01", which is what sends these rows through the DNS
// rules.
TlsConfig acme_dns() {
  TlsConfig config = proxy();
  config.mode = "letsencrypt";
  config.domain = "shop.example.com";
  config.email = "ops@example.com";
  config.terms_accepted = true;
  config.dns = DnsConfig{"cloudflare", "example.com", "/etc/tavrin/dns.json", 60};
  return config;
}

struct RuleCase {
  std::string name;
  // Called inside the test body, so each row gets a configuration of its own.
  std::function<TlsConfig()> make;
  std::string code;  // empty: accepted
};

class TlsConfigRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(TlsConfigRules, FirstBrokenRuleAnswers) {
  // 32180 must stay equal to the port in the rows https_is_http and public_is_http, or they no
  // longer test a shared port.
  const auto verdict = validate_tls_config(GetParam().make(), 32180);
  if (GetParam().code.empty()) {
    // The streamed text is evaluated only when the expectation fails, so error() is not read from
    // a success.
    EXPECT_TRUE(verdict) << api_error_text(verdict.error());
  } else {
    // Stops the test here on an unexpected success, before error() is read.
    ASSERT_FALSE(verdict);
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(verdict.error(), (ApiError{GetParam().code, 400}));
  }
}

// Derives a row from a base without touching the base: the returned function calls it afresh,
// applies the change and returns the result. Both callables are captured by value because they
// must outlive this call.
template <class F>
std::function<TlsConfig()> with(std::function<TlsConfig()> base, F change) {
  return [base, change] {
    TlsConfig config = base();
    change(config);
    return config;
  };
}

// Limits are tested in pairs on both sides, such as a propagation of 9 and 10 or 900 and 901. The
// long email has 250 + 5 = 255 bytes, one too many. "badexample.com" ends with the zone's text but
// not at a label boundary. Row names become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsConfigRules,
    ::testing::Values(
        RuleCase{"proxy", proxy, ""}, RuleCase{"external", external, ""}, RuleCase{"acme_dns", acme_dns, ""},
        RuleCase{"hsts_lowest", with(proxy, [](TlsConfig& c) { c.hsts_max_age_seconds = 86'400; }), ""},
        RuleCase{"hsts_highest", with(proxy, [](TlsConfig& c) { c.hsts_max_age_seconds = 31'536'000; }), ""},
        RuleCase{"hsts_short_while_off", with(proxy, [](TlsConfig& c) { c.hsts_max_age_seconds = 86'399; }),
                 "INVALID_TLS_CONFIGURATION"},
        RuleCase{"hsts_long", with(proxy, [](TlsConfig& c) { c.hsts_max_age_seconds = 31'536'001; }),
                 "INVALID_TLS_CONFIGURATION"},
        RuleCase{"hsts_before_domain",
                 with(proxy,
                      [](TlsConfig& c) {
                        // Both members are invalid; the HSTS range is checked first, so its code
                        // wins over INVALID_DOMAIN.
                        c.hsts_max_age_seconds = 1;
                        c.domain = "Bad";
                      }),
                 "INVALID_TLS_CONFIGURATION"},
        RuleCase{"domain", with(proxy, [](TlsConfig& c) { c.domain = "10.0.0.1"; }), "INVALID_DOMAIN"},
        RuleCase{"https_is_http", with(proxy, [](TlsConfig& c) { c.https_port = 32180; }), "INVALID_HTTPS_PORT"},
        RuleCase{"https_zero", with(proxy, [](TlsConfig& c) { c.https_port = 0; }), "INVALID_HTTPS_PORT"},
        RuleCase{"public_zero", with(proxy, [](TlsConfig& c) { c.public_https_port = 0; }), "INVALID_HTTPS_PORT"},
        RuleCase{"public_is_http", with(proxy, [](TlsConfig& c) { c.public_https_port = 32180; }), ""},
        RuleCase{"relative_certificate", with(external, [](TlsConfig& c) { c.certificate_file = "certs/site.pem"; }),
                 "INVALID_TLS_CONFIGURATION"},
        RuleCase{"no_key", with(external, [](TlsConfig& c) { c.key_file.reset(); }), "INVALID_TLS_CONFIGURATION"},
        RuleCase{"empty_chain", with(external, [](TlsConfig& c) { c.chain_file = ""; }), "INVALID_TLS_CONFIGURATION"},
        RuleCase{"absolute_chain", with(external, [](TlsConfig& c) { c.chain_file = "/etc/chain.pem"; }), ""},
        RuleCase{"terms_before_method",
                 with(acme_dns,
                      [](TlsConfig& c) {
                        // Unaccepted terms must answer before the unknown challenge method gets
                        // its own code.
                        c.terms_accepted = false;
                        c.challenge_method = "bogus";
                      }),
                 "INVALID_TLS_CONFIGURATION"},
        RuleCase{"email_without_at", with(acme_dns, [](TlsConfig& c) { c.email = "ops.example.com"; }),
                 "INVALID_TLS_CONFIGURATION"},
        RuleCase{"email_line_feed", with(acme_dns, [](TlsConfig& c) { c.email = "ops@example.com\n"; }),
                 "INVALID_TLS_CONFIGURATION"},
        RuleCase{"email_too_long", with(acme_dns, [](TlsConfig& c) { c.email = std::string(250, 'a') + "@b.cd"; }),
                 "INVALID_TLS_CONFIGURATION"},
        RuleCase{"http01", with(acme_dns, [](TlsConfig& c) { c.challenge_method = "http-01"; c.dns.reset(); }), ""},
        RuleCase{"method_case", with(acme_dns, [](TlsConfig& c) { c.challenge_method = "HTTP-01"; }),
                 "INVALID_ACME_CHALLENGE_METHOD"},
        RuleCase{"dns_missing", with(acme_dns, [](TlsConfig& c) { c.dns.reset(); }), "DNS_CONFIGURATION_REQUIRED"},
        RuleCase{"domain_is_zone", with(acme_dns, [](TlsConfig& c) { c.domain = "example.com"; }), ""},
        RuleCase{"domain_outside_zone", with(acme_dns, [](TlsConfig& c) { c.domain = "badexample.com"; }),
                 "INVALID_DNS_CONFIGURATION"},
        RuleCase{"provider", with(acme_dns, [](TlsConfig& c) { c.dns->provider = "Cloudflare"; }),
                 "INVALID_DNS_CONFIGURATION"},
        RuleCase{"relative_credentials", with(acme_dns, [](TlsConfig& c) { c.dns->credentials_file = "dns.json"; }),
                 "INVALID_DNS_CONFIGURATION"},
        RuleCase{"propagation_9", with(acme_dns, [](TlsConfig& c) { c.dns->propagation_seconds = 9; }),
                 "INVALID_DNS_CONFIGURATION"},
        RuleCase{"propagation_10", with(acme_dns, [](TlsConfig& c) { c.dns->propagation_seconds = 10; }), ""},
        RuleCase{"propagation_900", with(acme_dns, [](TlsConfig& c) { c.dns->propagation_seconds = 900; }), ""},
        RuleCase{"propagation_901", with(acme_dns, [](TlsConfig& c) { c.dns->propagation_seconds = 901; }),
                 "INVALID_DNS_CONFIGURATION"},
        RuleCase{"unknown_mode", with(proxy, [](TlsConfig& c) { c.mode = "Reverse_proxy"; }),
                 "INVALID_TLS_CONFIGURATION"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
