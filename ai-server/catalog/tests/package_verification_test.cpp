/*
 * Exercises the two checks on a downloaded catalog zip: verify_package_signature, which judges the
 * whole file by its signature and digest, and verify_package, which unpacks it into a staging
 * folder against the offer's artifact list. Small builders make an offer and the zip entries that
 * match it. The fixture then writes the zip to one fixed path and copies its size and digest into
 * the offer. Since that path is reused, the last write decides what a check reads. The base
 * fixture serves unsigned engine packages, and the derived one adds a key pair and a package.json
 * for model packages.
 */
#include "ai-server/catalog/package_verification.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/catalog/package_rules.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "test-support/minisign_fixture.hpp"
#include "test-support/zip_fixture.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using server::verify_package;
using server::verify_package_signature;
using test_support::make_zip;
using test_support::unix_entry;
using test_support::ZipEntry;

const std::string engine_text = "#!/bin/sh\necho engine\n";
// 17 bytes with its newline. The case of other content of the same size spells out its own 17-byte
// variant, so a change of length here must be made there too.
const std::string licence_text = "MIT licence text\n";

Artifact artifact(std::string path, const std::string& content, std::optional<std::uint32_t> mode) {
  return Artifact{std::move(path), content.size(), sha256_hex(content), mode};
}

Offer engine_offer() {
  Offer offer;
  offer.id = "llama-engine-1.2.0-linux-x86_64";
  offer.kind = "engine";
  offer.name = "Llama engine";
  offer.version = "1.2.0";
  offer.platform = "linux";
  offer.architecture = "x86_64";
  offer.download_url = "https://catalog.test/downloads/ai-server/engines/e.zip";
  offer.executable = "runtime/llama-server";
  offer.distribution = "keldo-engine";
  offer.license = "MIT";
  // Modes are permission bits in decimal: 493 is 0755 and 420 is 0644. The executable stays at
  // index 0, because a later test edits artifacts[0] to change its mode.
  offer.artifacts = {artifact("runtime/llama-server", engine_text, 493),
                     artifact("licenses/LICENSE.txt", licence_text, 420)};
  return offer;
}

Offer signed_offer() {
  Offer offer;
  offer.id = "basic-7";
  offer.kind = "model";
  offer.name = "Basic";
  offer.version = "7";
  offer.download_url = "https://catalog.test/downloads/ai-server/models/basic-7.zip";
  offer.weights = "model/weights.gguf";
  offer.compatible_engines = {"llama-engine-1.2.0-linux-x86_64"};
  offer.context = 8192;
  offer.license = "MIT";
  // The zip also carries a package.json, which is not declared here: a signed package may hold it
  // beside its artifacts, while in an engine package it is refused as undeclared.
  offer.artifacts = {artifact("model/weights.gguf", "GGUF weights", 420), artifact("LICENSE.txt", licence_text, 420)};
  return offer;
}

// Zip modes hold the file type as well: 0100755 is a regular file (0100000) with the 0755 that the
// offer declares.
std::vector<ZipEntry> engine_entries() {
  return {unix_entry("runtime/llama-server", engine_text, 0100755), unix_entry("licenses/LICENSE.txt", licence_text, 0100644)};
}

// libzip will not write two entries of one name: the second is renamed in the bytes.
std::string same_name_twice() {
  std::string archive = make_zip({engine_entries()[0], unix_entry("runtime/llama-servex", engine_text, 0100755)});
  // A zip holds each name in the entry's local header and again in the central directory, so every
  // occurrence is replaced. The loop ends because the new name no longer matches the search.
  for (auto at = archive.find("llama-servex"); at != std::string::npos; at = archive.find("llama-servex"))
    archive.replace(at, 12, "llama-server");
  return archive;
}

class PackageTest : public ::testing::Test {
 protected:
  // The package on disk, the offer naming its size and digest.
  Offer with_package(Offer offer, const std::string& bytes) {
    platform::testing::write_file(package, bytes);
    offer.download_bytes = bytes.size();
    offer.sha256 = sha256_hex(bytes);
    return offer;
  }

  // Everything below the folder that holds the staging folder, staging excluded.
  std::vector<std::string> outside_staging() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      if (entry.path() != package && !entry.path().string().starts_with(staging.string())) found.push_back(entry.path());
    return found;
  }

  // Members are initialised in the order of declaration, so data must come before root, and root
  // before package and staging.
  platform::testing::TempDir data;
  fs::path root = data.path() / "downloads";
  fs::path package = root / "p.part";
  fs::path staging = root / "install-AbC123";
  server::KeldoSettings settings;

  // This makes root as well, which with_package needs before it can write the package there.
  void SetUp() override { fs::create_directories(staging); }
};

TEST_F(PackageTest, AnEnginePackageUnpacksWithItsModesAndOfferFile) {
  const Offer offer = with_package(engine_offer(), make_zip(engine_entries()));
  ASSERT_TRUE(validate_offer(offer));
  // The offer carries no signature and the test sets no key, yet an engine package passes on its
  // matching digest.
  EXPECT_EQ(verify_package_signature(settings, package, offer), Result<void>{});
  ASSERT_EQ(verify_package(package, staging, offer), Result<void>{});
  EXPECT_EQ(platform::testing::read_file(staging / "runtime/llama-server"), engine_text);
  EXPECT_EQ(platform::testing::read_file(staging / "licenses/LICENSE.txt"), licence_text);
  struct stat info {};
  ASSERT_EQ(::stat((staging / "runtime/llama-server").c_str(), &info), 0);
  // The mask 07777 keeps the set-user-id, set-group-id and sticky bits in view. The declared 0755
  // lands as 0700, and 0644 as 0600 below: the owner's bits stay, those of group and others go.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((staging / "licenses/LICENSE.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // The zip has no offer.json; verify_package writes it into staging itself.
  EXPECT_EQ(platform::testing::read_file(staging / "offer.json"), offer_file_text(offer));
}

TEST_F(PackageTest, BadArchivesAreRefusedAndNothingLandsOutsideStaging) {
  // Takes the entries by value, so each edit works on its own copy.
  auto with = [](std::vector<ZipEntry> entries, auto&& edit) {
    edit(entries);
    return entries;
  };
  struct Case {
    const char* what;
    std::string archive;
    const char* code;
  };
  // 0120777 is the Unix type of a symbolic link, and the entry's content is the link's target.
  const auto symlink = unix_entry("runtime/llama-server", "/bin/sh", 0120777);
  // Only the first zip has three entries against the offer's two artifacts. The other zips keep
  // two, so their codes come from what an entry is, not from how many there are. A parent
  // reference from staging would land in root, where outside_staging looks.
  const std::vector<Case> cases{
      {"extra folder entry",
       make_zip(with(engine_entries(), [](auto& e) { e.push_back(ZipEntry{"runtime/", "", {}, 0, false, true}); })),
       "INVALID_PACKAGE_CONTENTS"},
      {"folder entry in place of a file",
       make_zip({engine_entries()[0], ZipEntry{"licenses/", "", {}, 0, false, true}}), "INVALID_PACKAGE_PATH"},
      {"symbolic link in place of a file", make_zip({engine_entries()[1], symlink}), "INVALID_PACKAGE_PATH"},
      {"set-user-id file",
       make_zip({unix_entry("runtime/llama-server", engine_text, 0104755), engine_entries()[1]}), "INVALID_PACKAGE_PATH"},
      {"parent reference", make_zip({engine_entries()[0], unix_entry("../x", licence_text, 0100644)}),
       "INVALID_PACKAGE_PATH"},
      {"same name twice", same_name_twice(), "INVALID_PACKAGE"},
      {"DOS folder attribute",
       make_zip({engine_entries()[0], ZipEntry{"licenses/LICENSE.txt", licence_text, zip_system_dos, 0x10}}),
       "INVALID_PACKAGE_PATH"},
      {"name differing in case",
       make_zip({engine_entries()[0], unix_entry("licenses/license.txt", licence_text, 0100644)}), "UNDECLARED_ARTIFACT"},
      {"package.json in an engine package",
       make_zip({engine_entries()[0], unix_entry("package.json", "{}", 0100644)}), "UNDECLARED_ARTIFACT"},
      {"other content of the same size",
       make_zip({engine_entries()[0], unix_entry("licenses/LICENSE.txt", "MIT licence TEXT\n", 0100644)}),
       "INTEGRITY_FAILED"},
      {"longer content", make_zip({engine_entries()[0], unix_entry("licenses/LICENSE.txt", licence_text + "x", 0100644)}),
       "INTEGRITY_FAILED"},
      {"bad CRC",
       test_support::flip_stored_byte(
           make_zip({engine_entries()[0], [] {
                       auto e = unix_entry("licenses/LICENSE.txt", licence_text, 0100644);
                       // Stored without compression, so that the licence text stands in the
                       // archive as plain bytes for flip_stored_byte to find.
                       e.stored = true;
                       return e;
                     }()}),
           licence_text),
       "INVALID_PACKAGE"},
      {"not an archive", "PK\x03\x04 this is no zip", "INVALID_PACKAGE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(staging);
    fs::create_directories(staging);
    // Size and digest are taken from the bad archive itself, so the refusal comes from its
    // contents and not from a mismatch of the whole file.
    const Offer offer = with_package(engine_offer(), c.archive);
    EXPECT_EQ(verify_package(package, staging, offer), std::unexpected(ApiError{c.code, 400}));
    EXPECT_EQ(outside_staging(), std::vector<std::string>{});
  }
}

TEST_F(PackageTest, ReadOnlyDosEntriesPassAndLinuxEnginesNeedTheirModes) {
  auto entries = engine_entries();
  // DOS attributes 0x21 are read-only (0x01) and archive (0x20), without the folder bit 0x10 that
  // is refused above.
  entries[1] = ZipEntry{"licenses/LICENSE.txt", licence_text, zip_system_dos, 0x21};
  Offer offer = with_package(engine_offer(), make_zip(entries));
  EXPECT_EQ(verify_package(package, staging, offer), Result<void>{});

  fs::remove_all(staging);
  // 420 is 0644, which has no execute bit for the file the offer names as its executable. The zip
  // is unchanged, so only the offer's mode differs from the passing call; a missing mode is
  // refused alike.
  offer.artifacts[0].mode = 420;
  EXPECT_EQ(verify_package(package, staging, offer), std::unexpected(ApiError{"INVALID_ARTIFACT_MODE", 400}));
  offer.artifacts[0].mode = std::nullopt;
  EXPECT_EQ(verify_package(package, staging, offer), std::unexpected(ApiError{"INVALID_ARTIFACT_MODE", 400}));
}

class SignedPackageTest : public PackageTest {
 protected:
  // keys belongs to this class and settings to the base, so both are built by the time this body
  // runs.
  SignedPackageTest() { settings.package_key = keys.trusted_key_text(); }

  // A package with its package.json, signed by `signer` (the trusted key by default).
  Offer signed_package(const std::string& identity, const test_support::MinisignKeys* signer = nullptr,
                       bool legacy = false) {
    Offer offer = signed_offer();
    const std::string bytes =
        make_zip({unix_entry("package.json", identity, 0100644), unix_entry("model/weights.gguf", "GGUF weights", 0100644),
                  unix_entry("LICENSE.txt", licence_text, 0100644)});
    offer = with_package(offer, bytes);
    // The signature covers the finished zip, so it is made last. It is not part of those bytes,
    // and the offer carries it as base64.
    offer.signature = base64_encode((signer ? *signer : keys).sign(bytes, legacy));
    return offer;
  }

  // Built from the bare offer, before the zip exists, so size, digest and signature are still
  // unset in it.
  std::string identity_text() const { return json::write_compact(package_identity_of_offer(signed_offer())); }

  test_support::MinisignKeys keys;
};

TEST_F(SignedPackageTest, SignatureThenDigest) {
  const Offer good = signed_package(identity_text());
  EXPECT_EQ(verify_package_signature(settings, package, good), Result<void>{});

  Offer other_digest = good;
  // The signature still fits the file, so the wrong digest alone gives INTEGRITY_FAILED.
  other_digest.sha256 = sha256_hex("something else");
  EXPECT_EQ(verify_package_signature(settings, package, other_digest), std::unexpected(ApiError{"INTEGRITY_FAILED", 400}));

  test_support::MinisignKeys foreign;
  const Offer foreign_signed = signed_package(identity_text(), &foreign);
  const Offer legacy = signed_package(identity_text(), nullptr, true);
  Offer garbled = good;
  garbled.signature = "not base64!";
  // A foreign or legacy signature is refused before the file is opened.
  fs::remove(package);
  for (const Offer* offer : std::vector<const Offer*>{&foreign_signed, &legacy, &garbled})
    EXPECT_EQ(verify_package_signature(settings, package, *offer), std::unexpected(ApiError{"INVALID_SIGNATURE", 400}));

  // These bytes match neither the signature nor the digest; the signature's code is the one
  // reported, which fixes the order of the two checks.
  platform::testing::write_file(package, "tampered");
  EXPECT_EQ(verify_package_signature(settings, package, good), std::unexpected(ApiError{"INVALID_SIGNATURE", 400}));

  server::KeldoSettings broken;
  broken.package_key = "bm90IGEga2V5";
  // The file is still the tampered one, yet the key's error comes back: the key is judged first.
  // The status is 503 and not 400, as the server's own setting is at fault.
  EXPECT_EQ(verify_package_signature(broken, package, good), std::unexpected(ApiError{"INVALID_PUBLIC_KEY", 503}));
}

TEST_F(SignedPackageTest, PackageIdentityIsComparedAsJsonValues) {
  // Members in another order pass.
  auto reordered = package_identity_of_offer(signed_offer()).as_object();
  json::Object reversed;
  for (auto it = reordered.end(); it != reordered.begin();) {
    // Stepping back before reading keeps end() from being dereferenced and still reaches the first
    // member.
    --it;
    reversed[it->key()] = it->value();
  }
  EXPECT_EQ(verify_package(package, staging, signed_package(json::write_compact(reversed))), Result<void>{});
  EXPECT_EQ(platform::testing::read_file(staging / "model/weights.gguf"), "GGUF weights");

  std::string floating = identity_text();
  const auto at = floating.find("\"context\":8192");
  ASSERT_NE(at, std::string::npos);
  // The 14 characters replaced are the quoted name (9), the colon and 8192. As JSON values the
  // integer 8192 and the double 8192.0 differ, so the identity no longer matches.
  floating.replace(at, 14, "\"context\":8192.0");
  struct Case {
    std::string identity;
    const char* code;
  };
  for (const Case& c : {Case{floating, "PACKAGE_IDENTITY_MISMATCH"}, Case{"{not json", "INVALID_PACKAGE"}}) {
    // The accepted package above left its weights in staging; without this the check that no
    // weights exist would fail.
    fs::remove_all(staging);
    EXPECT_EQ(verify_package(package, staging, signed_package(c.identity)), std::unexpected(ApiError{c.code, 400}));
    EXPECT_FALSE(fs::exists(staging / "model/weights.gguf"));
  }

  // x.json takes the place of package.json, so the zip still has three entries and the absent
  // identity is what gets reported, ahead of the undeclared file.
  Offer missing = with_package(
      signed_offer(), make_zip({unix_entry("model/weights.gguf", "GGUF weights", 0100644),
                                unix_entry("LICENSE.txt", licence_text, 0100644), unix_entry("x.json", "{}", 0100644)}));
  EXPECT_EQ(verify_package(package, staging, missing), std::unexpected(ApiError{"PACKAGE_IDENTITY_MISSING", 400}));
}

}  // namespace
}  // namespace tavrin::testing
