/*
 * Tests the rules a release must pass: the form of key and signature texts, the signed manifest,
 * the release fields, the package file and the offer against the installed version. Minisign
 * signatures are made with key pairs created for the run. Failures are expected as exact codes, so
 * the order of the checks is tested along with the checks. Tests start from a good release,
 * manifest or package and spoil one thing, or several where the order matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ai-core/tokens.hpp"
#include "ai-updater/contract/release_rules.hpp"
#include "test-support/minisign_fixture.hpp"

using namespace tavrin;
using namespace tavrin::updater;

namespace {

// Gives a release that passes validate_release for linux_target. Its signature has the right lines
// and lengths but is made of filler: 2 + 72 = 74 bytes, then 64 bytes. That is enough because
// validate_release gets no key and so can check only the form.
Release good_release() {
  Release r;
  r.schema_version = 1;
  r.product = "AI-Server";
  r.version = "1.0.5";
  r.channel = "stable";
  r.target = "linux-x86_64-deb";
  r.package_format = "deb";
  r.size = 73400320;
  r.sha256 = std::string(64, 'a');
  r.signature = base64_encode("untrusted comment: x\n" + base64_encode("ED" + std::string(72, 's')) +
                              "\ntrusted comment: t\n" + base64_encode(std::string(64, 'g')) + "\n");
  r.minimum_updater_protocol = 2;
  r.configuration_schema = 1;
  r.rollback_compatible = true;
  return r;
}

// Shares two key pairs across the suite and gives each test a new folder. Signatures by keys_
// match key(); other_ makes signatures that must be refused. A test that changed a pair would
// affect those after it.
class ReleaseRulesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new test_support::MinisignKeys();
    other_ = new test_support::MinisignKeys();
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete other_;
  }
  void SetUp() override {
    // mkdtemp replaces the six X in place, so pattern must be writable and holds the real folder
    // name only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-release-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  static platform::MinisignPublicKey key() { return *parse_trusted_key(keys_->trusted_key_text()); }

  // A signed release of the manifest bytes, signed as asked.
  static SignedRelease signed_release(const std::string& manifest, bool legacy = false,
                                      const test_support::MinisignKeys* by = nullptr) {
    // The signature covers the manifest bytes before base64, and both parts are then encoded
    // separately. Signing the encoded text instead would give a release that fails verification. A
    // null by means keys_.
    return SignedRelease{base64_encode(manifest), base64_encode((by ? by : keys_)->sign(manifest, legacy))};
  }

  // A package file and the release that describes it.
  std::pair<std::filesystem::path, Release> package(const std::string& bytes) {
    const auto path = folder_ / "package.deb";
    // The unnamed stream is closed at the end of this statement, so the bytes are in the file
    // before sign_file reads it. A named stream could still hold them in its buffer.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    Release release = good_release();
    release.size = bytes.size();
    release.sha256 = sha256_hex(bytes);
    release.signature = base64_encode(keys_->sign_file(path));
    return {path, release};
  }

  static test_support::MinisignKeys* keys_;
  static test_support::MinisignKeys* other_;
  std::filesystem::path folder_;
};

test_support::MinisignKeys* ReleaseRulesTest::keys_ = nullptr;
test_support::MinisignKeys* ReleaseRulesTest::other_ = nullptr;

const std::string kManifestJson =
    R"({"schema_version":1,"product":"AI-Server","version":"1.0.5","channel":"stable","target":"linux-x86_64-deb",)"
    R"("package_format":"deb","size":73400320,"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("signature":"SIGNATURE","minimum_updater_protocol":2,"configuration_schema":1,"rollback_compatible":true})";

// Fills in the signature, then replaces the first occurrence of from; an empty from changes
// nothing. If from is not found, the failure is reported and replace then throws on the position
// npos, so no test goes on with an unchanged manifest.
std::string manifest_json(std::string_view from = "", std::string_view to = "") {
  std::string text = kManifestJson;
  const auto at = text.find("SIGNATURE");
  text.replace(at, 9, good_release().signature);
  if (!from.empty()) {
    const auto where = text.find(from);
    EXPECT_NE(where, std::string::npos) << from;
    text.replace(where, from.size(), to);
  }
  return text;
}

}  // namespace

TEST_F(ReleaseRulesTest, TrustedKey) {
  const auto text = keys_->trusted_key_text();
  EXPECT_EQ(text.size(), 153u);
  EXPECT_TRUE(parse_trusted_key(text));
  EXPECT_TRUE(parse_trusted_key("  " + text + "  "));
  for (const auto& bad : std::vector<std::string>{std::string(), "not base64!", base64_encode("untrusted comment: x\n"),
                                text.substr(0, 100)})
    EXPECT_EQ(parse_trusted_key(bad), code("UPDATE_KEY_INVALID")) << bad;
}

// The mixed cases fix the order: a bad version is reported before a bad channel, a bad channel
// before a bad target, and size 0 before a broken signature. A known target that is not the one
// passed in gives UPDATE_RELEASE_INVALID, an unknown one UPDATE_TARGET_INVALID.
TEST_F(ReleaseRulesTest, ValidateReleaseRulesAndTheirOrder) {
  struct Case {
    std::string name;
    std::function<void(Release&)> change;
    std::optional<std::string> code;
  };
  // The size limit itself, 262144000 bytes or 250 MiB, is allowed and one byte more is not. The
  // digest must be 64 lower-case digits. A stable version may carry build metadata but no
  // pre-release part, which development allows.
  const std::vector<Case> cases{
      {"as published", [](Release&) {}, std::nullopt},
      {"largest size", [](Release& r) { r.size = 262144000; }, std::nullopt},
      {"size 0", [](Release& r) { r.size = 0; }, "UPDATE_RELEASE_INVALID"},
      {"size 262,144,001", [](Release& r) { r.size = 262144001; }, "UPDATE_RELEASE_INVALID"},
      {"upper-case digest", [](Release& r) { r.sha256[10] = 'A'; }, "UPDATE_RELEASE_INVALID"},
      {"63-digit digest", [](Release& r) { r.sha256.pop_back(); }, "UPDATE_RELEASE_INVALID"},
      {"65-digit digest", [](Release& r) { r.sha256 += "a"; }, "UPDATE_RELEASE_INVALID"},
      {"the other target", [](Release& r) { r.target = "windows-x86_64"; r.package_format = "nsis"; },
       "UPDATE_RELEASE_INVALID"},
      {"unknown target", [](Release& r) { r.target = "linux-arm64"; }, "UPDATE_TARGET_INVALID"},
      {"format of the other target", [](Release& r) { r.package_format = "nsis"; }, "UPDATE_RELEASE_INVALID"},
      {"schema 2", [](Release& r) { r.schema_version = 2; }, "UPDATE_RELEASE_INVALID"},
      {"another product", [](Release& r) { r.product = "AI-Chat"; }, "UPDATE_RELEASE_INVALID"},
      {"updater protocol 1", [](Release& r) { r.minimum_updater_protocol = 1; }, std::nullopt},
      {"updater protocol 3", [](Release& r) { r.minimum_updater_protocol = 3; }, "UPDATE_RELEASE_INVALID"},
      {"updater protocol 0", [](Release& r) { r.minimum_updater_protocol = 0; }, "UPDATE_RELEASE_INVALID"},
      {"configuration schema 2", [](Release& r) { r.configuration_schema = 2; }, "UPDATE_RELEASE_INVALID"},
      {"no rollback", [](Release& r) { r.rollback_compatible = false; }, "UPDATE_RELEASE_INVALID"},
      {"stable pre-release", [](Release& r) { r.version = "1.2.0-beta.1"; }, "UPDATE_RELEASE_INVALID"},
      {"stable build metadata", [](Release& r) { r.version = "1.2.0+build.7"; }, std::nullopt},
      {"development pre-release", [](Release& r) { r.version = "1.2.0-beta.1"; r.channel = "development"; },
       std::nullopt},
      {"bad channel and target", [](Release& r) { r.channel = "beta"; r.target = "x"; }, "UPDATE_CHANNEL_INVALID"},
      {"bad version before all", [](Release& r) { r.version = "v1"; r.channel = "beta"; r.size = 0; },
       "UPDATE_VERSION_INVALID"},
      {"package signature not minisign", [](Release& r) { r.signature = base64_encode("hello"); },
       "UPDATE_SIGNATURE_INVALID"},
      {"rules before the signature", [](Release& r) { r.signature = std::string(1, '!'); r.size = 0; }, "UPDATE_RELEASE_INVALID"},
  };
  for (const auto& c : cases) {
    Release release = good_release();
    c.change(release);
    const auto result = validate_release(release, linux_target);
    if (c.code)
      EXPECT_EQ(result, code(*c.code)) << c.name;
    else
      EXPECT_TRUE(result) << c.name << ": " << result.error();
  }
}

TEST_F(ReleaseRulesTest, SignatureText) {
  const auto file = keys_->sign("x");
  EXPECT_TRUE(parse_signature_text(base64_encode(file)));
  EXPECT_TRUE(parse_signature_text(" \n" + base64_encode(file) + "\r\n"));
  // Trimmed, this would be the good text again, so the refusal shows that the length limit applies
  // to the text as received, before trimming.
  EXPECT_EQ(parse_signature_text(base64_encode(file) + std::string(16384, ' ')), code("UPDATE_SIGNATURE_INVALID"));
  // The base64 is sound here, but the decoded text starts with 0xFF, a byte that UTF-8 never uses.
  EXPECT_EQ(parse_signature_text(base64_encode("\xff" + file)), code("UPDATE_SIGNATURE_INVALID"));
  // Without its first character the text is no longer a multiple of four long, so it cannot be
  // decoded.
  EXPECT_EQ(parse_signature_text(base64_encode(file).substr(1)), code("UPDATE_SIGNATURE_INVALID"));
}

TEST_F(ReleaseRulesTest, OpeningASignedRelease) {
  const auto opened = verify_release_manifest(signed_release(manifest_json()), key(), linux_target);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->version, "1.0.5");

  // The signature text is trimmed; the manifest text is not.
  auto trailing = signed_release(manifest_json());
  trailing.signature += "\n";
  EXPECT_TRUE(verify_release_manifest(trailing, key(), linux_target));
  auto broken_manifest = signed_release(manifest_json());
  broken_manifest.manifest += "\n";
  EXPECT_EQ(verify_release_manifest(broken_manifest, key(), linux_target), code("UPDATE_MANIFEST_INVALID"));
  broken_manifest = signed_release(manifest_json());
  // Position 8 lies between two groups of four characters, so a line break is refused even where
  // wrapped base64 could have one.
  broken_manifest.manifest.insert(8, "\n");
  EXPECT_EQ(verify_release_manifest(broken_manifest, key(), linux_target), code("UPDATE_MANIFEST_INVALID"));

  struct Case {
    std::string name;
    SignedRelease release;
    std::string code;
  };
  // JSON allows spaces after the object, so the padding changes only the length: 24576 / 3 * 4 =
  // 32768.
  std::string padded = manifest_json();
  padded.resize(24576, ' ');  // 32,768 characters of base64
  std::string too_long = padded + "   ";  // 32,772 characters
  // A manifest with an extra key, a lost key or a wrong number form is refused although its
  // signature is good, and so is one for the other target. The oversized manifest comes with a
  // signature of % and still reports its size, so the length is checked before the signature is
  // decoded.
  const std::vector<Case> cases{
      {"legacy signature", signed_release(manifest_json(), true), "UPDATE_MANIFEST_SIGNATURE_INVALID"},
      {"another key", signed_release(manifest_json(), false, other_), "UPDATE_MANIFEST_SIGNATURE_INVALID"},
      {"signature of other bytes",
       SignedRelease{base64_encode(manifest_json()), base64_encode(keys_->sign(manifest_json() + " "))},
       "UPDATE_MANIFEST_SIGNATURE_INVALID"},
      {"extra key, signed", signed_release(manifest_json("}", R"(,"notes":"x"})")), "UPDATE_MANIFEST_INVALID"},
      {"no rollback_compatible, signed", signed_release(manifest_json(R"(,"rollback_compatible":true)", "")),
       "UPDATE_MANIFEST_INVALID"},
      {"size 1.5e9, signed", signed_release(manifest_json("73400320", "1.5e9")), "UPDATE_MANIFEST_INVALID"},
      {"negative schema, signed", signed_release(manifest_json(R"("schema_version":1)", R"("schema_version":-1)")),
       "UPDATE_MANIFEST_INVALID"},
      {"signed but for the other target",
       signed_release(manifest_json(R"("target":"linux-x86_64-deb","package_format":"deb")",
                                    R"("target":"windows-x86_64","package_format":"nsis")")),
       "UPDATE_RELEASE_INVALID"},
      {"manifest not base64", SignedRelease{"bQ=", base64_encode(keys_->sign("m"))}, "UPDATE_MANIFEST_INVALID"},
      {"signature not base64", SignedRelease{base64_encode(manifest_json()), "%%%%"}, "UPDATE_SIGNATURE_INVALID"},
      {"signature over 16384", SignedRelease{base64_encode(manifest_json()), std::string(16385, 'A')},
       "UPDATE_SIGNATURE_INVALID"},
      {"manifest of 32,769 or more", SignedRelease{base64_encode(too_long), "%"}, "UPDATE_MANIFEST_TOO_LARGE"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify_release_manifest(c.release, key(), linux_target), code(c.code)) << c.name;

  const auto at_limit = signed_release(padded);
  ASSERT_EQ(at_limit.manifest.size(), 32768u);
  EXPECT_TRUE(verify_release_manifest(at_limit, key(), linux_target));
  auto one_over = at_limit;
  // 32769 characters are not sound base64 either, yet the length is what gets reported.
  one_over.manifest += "=";
  EXPECT_EQ(verify_release_manifest(one_over, key(), linux_target), code("UPDATE_MANIFEST_TOO_LARGE"));
}

TEST_F(ReleaseRulesTest, PackageFile) {
  const std::string bytes = std::string(150000, 'p') + "end";
  auto [path, release] = package(bytes);
  EXPECT_TRUE(verify_package_file(path, release, key()));

  // A surplus byte fails at once, before the signature would be finished.
  std::ofstream(path, std::ios::binary | std::ios::app) << "!";
  EXPECT_EQ(verify_package_file(path, release, key()), code("UPDATE_PACKAGE_INTEGRITY"));

  // A shorter file: the signature is finished before the size is compared.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes.substr(0, 1000);
  EXPECT_EQ(verify_package_file(path, release, key()), code("UPDATE_SIGNATURE_INVALID"));

  // Puts the signed bytes back after the two damaged versions, so that each refusal below has one
  // cause.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  Release wrong_digest = release;
  wrong_digest.sha256 = sha256_hex("other");
  EXPECT_EQ(verify_package_file(path, wrong_digest, key()), code("UPDATE_PACKAGE_INTEGRITY"));
  Release wrong_size = release;
  // The file still matches its signature, so the wrong size is found and gives the integrity code.
  // The file cut to 1000 bytes above failed at its signature before the sizes were compared.
  wrong_size.size = bytes.size() + 1;
  EXPECT_EQ(verify_package_file(path, wrong_size, key()), code("UPDATE_PACKAGE_INTEGRITY"));

  Release legacy = release;
  legacy.signature = base64_encode(keys_->sign_file(path, true));
  // The file does not exist, and with a good signature that gives UPDATE_PACKAGE_UNSAFE. The
  // signature code shows that a legacy signature is turned down before the package is opened; the
  // next case shows the same for another key.
  EXPECT_EQ(verify_package_file(folder_ / "missing.deb", legacy, key()), code("UPDATE_SIGNATURE_INVALID"));
  Release foreign = release;
  foreign.signature = base64_encode(other_->sign_file(path));
  EXPECT_EQ(verify_package_file(folder_ / "missing.deb", foreign, key()), code("UPDATE_SIGNATURE_INVALID"));
  Release unreadable_signature = release;
  unreadable_signature.signature = std::string(1, 'x');
  EXPECT_EQ(verify_package_file(path, unreadable_signature, key()), code("UPDATE_SIGNATURE_INVALID"));
}

TEST_F(ReleaseRulesTest, PackageFileMustBeAPlainSingleFile) {
  auto [path, release] = package("package bytes");
  const auto hard = folder_ / "second-name.deb";
  // A second name raises the link count to 2, and that alone is refused: content and signature are
  // unchanged.
  std::filesystem::create_hard_link(path, hard);
  EXPECT_EQ(verify_package_file(path, release, key()), code("UPDATE_PACKAGE_UNSAFE"));
  // Without this, the symbolic link below could be refused for its target's second name, and the
  // last check would fail.
  std::filesystem::remove(hard);
  const auto link = folder_ / "link.deb";
  std::filesystem::create_symlink(path, link);
  EXPECT_EQ(verify_package_file(link, release, key()), code("UPDATE_PACKAGE_UNSAFE"));
  EXPECT_EQ(verify_package_file(folder_, release, key()), code("UPDATE_PACKAGE_UNSAFE"));
  EXPECT_EQ(verify_package_file(folder_ / "missing.deb", release, key()), code("UPDATE_PACKAGE_UNSAFE"));
  EXPECT_TRUE(verify_package_file(path, release, key()));
}

// The channel passed in decides, not the one in the release, which stays stable even where a
// pre-release is offered to development. On stable, 1.0.5-beta.1 gets the downgrade code although
// it is above 1.0.4. Build metadata counts too: 1.0.0+2 is accepted over 1.0.0, while an equal
// version is refused.
TEST(ReleaseOffer, NewerThanInstalledAndChannelRules) {
  struct Case {
    std::string offered;
    std::string installed;
    std::string channel;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases{
      {"1.0.5", "1.0.4", "stable", std::nullopt},
      {"1.0.0+2", "1.0.0", "stable", std::nullopt},
      {"1.0.5-beta.1", "1.0.4", "development", std::nullopt},
      {"1.0.4", "1.0.4", "stable", "UPDATE_DOWNGRADE_REFUSED"},
      {"1.0.3", "1.0.4", "development", "UPDATE_DOWNGRADE_REFUSED"},
      {"1.0.5-beta.1", "1.0.4", "stable", "UPDATE_DOWNGRADE_REFUSED"},
      {"1.0.5", "1.0.4", "Stable", "UPDATE_CHANNEL_INVALID"},
      {"1.0.5", "v1.0.4", "stable", "UPDATE_VERSION_INVALID"},
      {"1.0", "1.0.4", "stable", "UPDATE_VERSION_INVALID"},
  };
  for (const auto& c : cases) {
    Release release = good_release();
    release.version = c.offered;
    const auto result = check_release_offer(release, c.installed, c.channel);
    if (c.code)
      EXPECT_EQ(result, code(*c.code)) << c.offered << " over " << c.installed;
    else
      EXPECT_TRUE(result) << c.offered << " over " << c.installed;
  }
}
