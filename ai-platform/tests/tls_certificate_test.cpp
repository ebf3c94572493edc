// The check of the server's own chain and the building of its TLS context,
// against certificates that `openssl` makes for the test.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-platform/tls/certificate_chain.hpp"
#include "ai-platform/tls/public_roots.hpp"
#include "ai-platform/tls/server_context.hpp"
#include "test-support/tls_fixtures.hpp"

namespace tavrin::platform {
namespace {

using test_support::CertificateFiles;
using test_support::read_text;

class ServerCertificate : public ::testing::Test {
 protected:
  void SetUp() override {
    root = test_support::make_root_authority(dir.path(), "root");
    ASSERT_TRUE(root) << "openssl";
    intermediate = test_support::make_intermediate_authority(dir.path(), "intermediate", *root);
    leaf = test_support::make_server_leaf(dir.path(), "leaf", *intermediate, {"d.example.test"});
    direct = test_support::make_server_leaf(dir.path(), "direct", *root, {"d.example.test"});
    self_signed = test_support::make_self_signed_leaf(dir.path(), "self", {"d.example.test"});
    ASSERT_TRUE(intermediate && leaf && direct && self_signed);
    auto store = RootStore::from_pem({read_text(root->certificate)});
    ASSERT_TRUE(store);
    roots = std::move(*store);
  }

  std::string chain() const { return read_text(leaf->certificate) + read_text(intermediate->certificate); }
  static std::uint64_t now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

  testing::TempDir dir;
  std::optional<CertificateFiles> root, intermediate, leaf, direct, self_signed;
  RootStore roots;
};

TEST_F(ServerCertificate, ChainToARootGivesTheLeafValidity) {
  auto validity = verify_certificate_chain(chain(), "d.example.test", roots, now());
  ASSERT_TRUE(validity) << validity.error().code;
  EXPECT_LE(validity->not_before, now());
  EXPECT_GT(validity->not_after, now() + 86400);
  // A key block among the certificates is skipped.
  auto with_key = read_text(direct->key) + read_text(direct->certificate);
  EXPECT_TRUE(verify_certificate_chain(with_key, "d.example.test", roots, now()));
}

TEST_F(ServerCertificate, RefusalsCarryTheirCodes) {
  const std::uint64_t t = now();
  struct Case {
    std::string pem;
    std::string domain;
    std::uint64_t at;
    std::string code;
  } cases[] = {
      {read_text(leaf->certificate), "d.example.test", t, "CERTIFICATE_NOT_PUBLICLY_TRUSTED"},  // intermediate missing
      {chain(), "other.example.test", t, "CERTIFICATE_NOT_PUBLICLY_TRUSTED"},
      {chain(), "d.example.test", t + 5 * 86400, "CERTIFICATE_NOT_PUBLICLY_TRUSTED"},  // expired
      {chain(), "d.example.test", t - 5 * 86400, "CERTIFICATE_NOT_PUBLICLY_TRUSTED"},  // not yet valid
      {read_text(self_signed->certificate), "d.example.test", t, "CERTIFICATE_NOT_PUBLICLY_TRUSTED"},
      {read_text(leaf->key), "d.example.test", t, "INVALID_CERTIFICATE"},
      {"no pem here", "d.example.test", t, "INVALID_CERTIFICATE"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n", "d.example.test", t, "INVALID_CERTIFICATE"},
      {chain(), "D.example.test", t, "INVALID_DOMAIN"},
      {chain(), "127.0.0.1", t, "INVALID_DOMAIN"},
  };
  for (const auto& c : cases) {
    auto result = verify_certificate_chain(c.pem, c.domain, roots, c.at);
    ASSERT_FALSE(result) << c.code << " " << c.domain;
    EXPECT_EQ(result.error().code, c.code) << c.domain;
    EXPECT_EQ(result.error().status, 400);
  }
}

TEST_F(ServerCertificate, BuiltInRootsTrustNoTestAuthority) {
  ASSERT_NE(built_in_public_roots().find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
  auto public_roots = RootStore::from_pem({built_in_public_roots()});
  ASSERT_TRUE(public_roots);
  EXPECT_EQ(verify_certificate_chain(chain(), "d.example.test", *public_roots, now()).error().code,
            "CERTIFICATE_NOT_PUBLICLY_TRUSTED");
}

// Roots read at their first use: once, whichever thread checks first, and a
// read that fails trusts nothing.
TEST_F(ServerCertificate, RootsReadOnFirstUseAreReadOnce) {
  std::atomic<int> reads = 0;
  const std::string root_pem = read_text(root->certificate);
  const RootStore deferred = RootStore::on_first_use([&] {
    ++reads;
    return RootStore::from_pem({root_pem});
  });
  EXPECT_EQ(reads.load(), 0);
  std::vector<std::thread> checks;
  std::atomic<int> trusted = 0;
  for (int i = 0; i < 4; ++i)
    checks.emplace_back([&] {
      if (verify_certificate_chain(chain(), "d.example.test", deferred, now())) ++trusted;
    });
  for (auto& check : checks) check.join();
  EXPECT_EQ(trusted.load(), 4);
  EXPECT_EQ(reads.load(), 1);

  const RootStore unreadable =
      RootStore::on_first_use([] { return RootStore::from_pem({"-----BEGIN CERTIFICATE-----\nAAAA\n"}); });
  EXPECT_EQ(unreadable.store(), nullptr);
  EXPECT_EQ(verify_certificate_chain(chain(), "d.example.test", unreadable, now()).error().code, "INVALID_CERTIFICATE");
}

TEST_F(ServerCertificate, ContextNeedsTheLeafsOwnKey) {
  EXPECT_TRUE(build_server_context(chain(), read_text(leaf->key)));
  for (const std::string& key : {read_text(direct->key), std::string("junk"), read_text(leaf->certificate)}) {
    auto built = build_server_context(chain(), key);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().code, "CERTIFICATE_KEY_MISMATCH");
  }
  EXPECT_FALSE(build_server_context("", read_text(leaf->key)));
}

}  // namespace
}  // namespace tavrin::platform
