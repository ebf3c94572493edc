// The TLS pieces that need no listener: the bounded file reader and the
// material of mode "external", failure bookkeeping, the HTTP-01 store and
// its answers, and the proxy and redirect rules.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "ai-server/tls/http_challenge/http01_challenges.hpp"
#include "ai-server/tests/server_process.hpp"
#include "ai-server/tls/https_rules.hpp"
#include "ai-server/tls/tls_change.hpp"
#include "ai-server/tls/tls_files.hpp"
#include "ai-server/tls/tls_state_store.hpp"
#include "test-support/tls_fixtures.hpp"

namespace tavrin::testing {
namespace {

using namespace tavrin::server;
namespace fs = std::filesystem;

TEST(TlsFiles, BoundedReaderRefusesWhatIsNotAPlainSmallFile) {
  platform::testing::TempDir dir;
  platform::testing::write_file(dir / "exact", std::string(1'048'576, 'a'));
  platform::testing::write_file(dir / "over", std::string(1'048'577, 'a'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "exact", dir / "link");
  fs::create_directory(dir / "folder");
  EXPECT_EQ(read_tls_file(dir / "exact")->size(), 1'048'576u);
  EXPECT_EQ(read_tls_file(dir / "over").error().code, "TLS_FILE_TOO_LARGE");
  for (const char* name : {"fifo", "link", "folder", "missing"}) {
    auto read = read_tls_file(dir / name);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().code, "TLS_FILE_UNAVAILABLE") << name;
    EXPECT_EQ(read.error().status, 400);
  }
}

TEST(TlsFiles, MaterialJoinsTheChainAndChecksUtf8InOrder) {
  platform::testing::TempDir dir;
  platform::testing::write_file(dir / "cert", "C\n");
  platform::testing::write_file(dir / "chain", "I");
  platform::testing::write_file(dir / "key", "K");
  platform::testing::write_file(dir / "bad", "\xff");
  TlsConfig config;
  config.certificate_file = (dir / "cert").string();
  config.chain_file = (dir / "chain").string();
  config.key_file = (dir / "key").string();
  auto material = load_tls_material(config);
  ASSERT_TRUE(material);
  EXPECT_EQ(material->certificate, "C\n\nI");
  EXPECT_EQ(material->key, "K");

  config.key_file = (dir / "bad").string();
  EXPECT_EQ(load_tls_material(config).error().code, "TLS_KEY_INVALID");
  config.certificate_file = (dir / "bad").string();
  EXPECT_EQ(load_tls_material(config).error().code, "INVALID_CERTIFICATE");
  config.key_file.reset();
  EXPECT_EQ(load_tls_material(config).error().code, "TLS_CONFIGURATION_REQUIRED");

  EXPECT_EQ(material_fingerprint(Material{"abc", "def"}), sha256_hex(std::string("abc\0def", 7)));
}

TEST(TlsFailures, CountedWithBackOffOnlyForWhatIsRetried) {
  TlsState tls;
  tls.config = TlsConfig{};
  tls.config->mode = "external";
  tls.retry_at = 5;
  count_tls_failure(tls, "TLS_FILE_UNAVAILABLE", 1000);
  EXPECT_EQ(tls.failures, 1u);
  EXPECT_EQ(tls.last_error, std::optional<std::string>("TLS_FILE_UNAVAILABLE"));
  EXPECT_FALSE(tls.retry_at);

  tls.config->mode = "letsencrypt";
  count_tls_failure(tls, "ACME_REQUEST_FAILED", 1000);
  EXPECT_EQ(tls.retry_at, std::optional<std::uint64_t>(1120));
  tls.failures = 4294967295u;
  count_tls_failure(tls, "ACME_REQUEST_FAILED", 1000);
  EXPECT_EQ(tls.failures, 4294967295u);
  EXPECT_EQ(tls.retry_at, std::optional<std::uint64_t>(1000 + 21600));
}

TEST(TlsFailures, RecordedInTheStateFile) {
  platform::testing::TempDir dir;
  AppState state = make_test_state(dir.path());
  state.clock = [] { return std::uint64_t{500}; };
  TlsState pending;
  pending.pending_config = TlsConfig{};
  ASSERT_TRUE(save_tls_state(state, pending));
  record_tls_failure(state, "ACME_REQUEST_FAILED");
  auto read = read_tls_state_copy(state);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->failures, 1u);
  EXPECT_EQ(read->retry_at, std::optional<std::uint64_t>(560));
}

// A change whose operation was cancelled stops at its first phase: nothing is
// served and the state keeps no configuration.
TEST(TlsChange, ACancelledOperationStopsAtThePhaseChange) {
  platform::testing::TempDir dir;
  platform::testing::TempDir certs;
  AppState state = make_test_state(dir.path());
  auto root = test_support::make_root_authority(certs.path(), "root");
  ASSERT_TRUE(root) << "openssl";
  auto leaf = test_support::make_server_leaf(certs.path(), "leaf", *root, {"d.example.test"});
  ASSERT_TRUE(leaf);
  TlsConfig config;
  config.mode = "external";
  config.domain = "d.example.test";
  config.https_port = free_port();
  config.certificate_file = leaf->certificate.string();
  config.key_file = leaf->key.string();

  auto id = start_operation(state, "tls", "certificate", 0);
  ASSERT_TRUE(id);
  {
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.operations.at(*id).cancelled = true;
  }
  run_sync(tls_change_task(state, config, *id));

  {
    std::lock_guard lock(state.shared->mutex);
    const Operation& operation = state.shared->value.operations.at(*id);
    EXPECT_EQ(operation.status, "cancelled");
    EXPECT_EQ(operation.error, std::optional<std::string>("OPERATION_CANCELLED"));
  }
  EXPECT_FALSE(state.https_listeners->listeners);
  auto stored = read_tls_state_copy(state);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->enabled);
  EXPECT_FALSE(stored->config);
}

HttpRequest challenge_request(std::string method, std::string target, std::string host) {
  HttpRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers.emplace_back("host", std::move(host));
  return request;
}

TEST(Http01, TokensAndKeyAuthorizationsAreChecked) {
  Http01Challenges store;
  const std::string token(256, 'a');
  EXPECT_TRUE(put_http01_token(store, "d.example.test", token, token + "." + std::string(1024 - 257, 'k')));
  EXPECT_FALSE(put_http01_token(store, "d.example.test", token, token + "." + std::string(1024 - 256, 'k')));
  EXPECT_FALSE(put_http01_token(store, "d.example.test", std::string(257, 'a'), "x"));
  for (const char* bad : {"a=b", "a.b", ""}) {
    auto put = put_http01_token(store, "d.example.test", bad, std::string(bad) + ".k");
    ASSERT_FALSE(put) << bad;
    EXPECT_EQ(put.error().code, "ACME_INVALID_HTTP_CHALLENGE");
    EXPECT_EQ(put.error().status, 503);
  }
  EXPECT_FALSE(put_http01_token(store, "d.example.test", "tok", "other.k"));
}

TEST(Http01, AnsweredOnPlainHttpForTheTokensHostOnly) {
  auto store = std::make_shared<Http01Challenges>();
  auto guard = begin_http01_challenges(store);
  ASSERT_TRUE(put_http01_token(guard.store(), "d.example.test", "tok", "tok.key"));
  const std::string path = "/.well-known/acme-challenge/tok";
  for (const char* host : {"d.example.test", "D.EXAMPLE.TEST", "d.example.test:80", "d.example.test:8080"}) {
    auto answer = serve_http01_challenge(*store, challenge_request("GET", path, host));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u) << host;
    EXPECT_EQ(answer->body, "tok.key");
    EXPECT_EQ(answer->header("cache-control").value_or(""), "no-store");
  }
  auto head = serve_http01_challenge(*store, challenge_request("HEAD", path, "d.example.test"));
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->body, "");
  HttpRequest over_tls = challenge_request("GET", path, "d.example.test");
  over_tls.secure = true;
  for (const HttpRequest& refused : {over_tls, challenge_request("GET", path + "?x", "d.example.test"),
                                     challenge_request("POST", path, "d.example.test"),
                                     challenge_request("GET", path, "other.example.test"),
                                     challenge_request("GET", "/.well-known/acme-challenge/nope", "d.example.test")}) {
    auto answer = serve_http01_challenge(*store, refused);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 404u);
    EXPECT_EQ(answer->body, "");
  }
  EXPECT_FALSE(serve_http01_challenge(*store, challenge_request("GET", "/.well-known/acme-challenge", "x")));
  end_http01_challenges(std::move(guard));
  EXPECT_EQ(serve_http01_challenge(*store, challenge_request("GET", path, "d.example.test"))->status, 404u);
}

class ProxyRule : public ::testing::Test {
 protected:
  void store(const std::string& mode, bool enabled, std::optional<std::uint16_t> public_port = std::nullopt) {
    TlsState tls;
    tls.enabled = enabled;
    tls.config = TlsConfig{};
    tls.config->mode = mode;
    tls.config->domain = "d.example.test";
    tls.config->https_port = 32181;
    tls.config->public_https_port = public_port;
    ASSERT_TRUE(save_tls_state(state, tls));
  }
  HttpRequest request(std::string peer, std::string host, std::string proto) {
    return make_request("GET", "/health", {{"host", std::move(host)}, {"x-forwarded-proto", std::move(proto)}},
                        std::move(peer));
  }
  platform::testing::TempDir dir;
  AppState state = make_test_state(dir.path());
};

TEST_F(ProxyRule, OnlyALoopbackProxyWithTheCanonicalHostCounts) {
  store("reverse_proxy", false, 443);
  EXPECT_TRUE(is_trusted_proxy_https(state, request("127.0.0.1", "d.example.test", "https")));
  EXPECT_TRUE(is_trusted_proxy_https(state, request("127.0.0.2", "d.example.test", "https")));
  EXPECT_FALSE(is_trusted_proxy_https(state, request("::ffff:127.0.0.1", "d.example.test", "https")));
  EXPECT_FALSE(is_trusted_proxy_https(state, request("192.0.2.1", "d.example.test", "https")));
  EXPECT_FALSE(is_trusted_proxy_https(state, request("127.0.0.1", "d.example.test", "HTTPS")));
  EXPECT_FALSE(is_trusted_proxy_https(state, request("127.0.0.1", "d.example.test:443", "https")));
  store("reverse_proxy", false);
  EXPECT_TRUE(is_trusted_proxy_https(state, request("127.0.0.1", "d.example.test:32181", "https")));
  store("external", true);
  EXPECT_FALSE(is_trusted_proxy_https(state, request("127.0.0.1", "d.example.test:32181", "https")));
  {
    store("reverse_proxy", false);
    std::lock_guard lock(state.shared->mutex);
    Settings settings = *state.shared->value.settings;
    settings.access = AccessMode::network;
    state.shared->value.settings.replace(settings);
  }
  EXPECT_FALSE(is_trusted_proxy_https(state, request("127.0.0.1", "d.example.test:32181", "https")));
}

TEST_F(ProxyRule, PlainRequestsWhileEnabledAreRedirectedOrRefused) {
  store("external", true, 443);
  auto page = redirect_or_require_https(state, false, make_request("HEAD", "/models?tab=catalog"));
  ASSERT_TRUE(page && *page);
  EXPECT_EQ((*page)->status, 307u);
  EXPECT_EQ((*page)->header("location").value_or(""), "https://d.example.test/models?tab=catalog");
  auto post = redirect_or_require_https(state, false, make_request("POST", "/models"));
  EXPECT_EQ((*post)->status, 426u);
  EXPECT_EQ((*post)->body, R"({"error":{"code":"HTTPS_REQUIRED","canonical_url":"https://d.example.test"}})");
  EXPECT_FALSE(*redirect_or_require_https(state, true, make_request("GET", "/api/v1/status")));

  TlsState without;
  without.enabled = true;
  ASSERT_TRUE(save_tls_state(state, without));
  EXPECT_EQ(redirect_or_require_https(state, false, make_request("GET", "/")).error().code,
            "TLS_LOCAL_CONFIGURATION_REQUIRED");
  store("external", false);
  EXPECT_FALSE(*redirect_or_require_https(state, false, make_request("GET", "/api/v1/status")));
}

}  // namespace
}  // namespace tavrin::testing
