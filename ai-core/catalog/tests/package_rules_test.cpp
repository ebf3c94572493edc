/*
 * Checks the rules that decide which files of a package may be installed and whether two
 * descriptions name the same package. ZIP entry attributes are turned into Unix modes, those modes
 * are tested against a mask of forbidden bits, and installed files get a mode of their own. The
 * identity tests strip the download members from an offer and compare JSON values strictly by
 * kind.
 */
#include "ai-core/catalog/package_rules.hpp"

#include <gtest/gtest.h>

using namespace tavrin;

namespace {

TEST(PackageEntryMode, FromTheAttributesOfEachSystem) {
  struct Case {
    std::uint8_t system;
    std::uint32_t attributes;
    std::optional<std::uint32_t> mode;
  };
  // Unix entries hold the mode in the upper 16 bits, hence the shift. For the DOS family the low
  // bits decide: 0x10 makes a folder and 0x01 takes away write permission, so 0x11 gives 040555.
  // Unix attributes of zero tell nothing and give no mode.
  const Case cases[] = {
      {zip_system_unix, 0100755u << 16, 0100755},
      {zip_system_unix, 0120777u << 16, 0120777},  // a symbolic link
      {zip_system_dos, 0x20, 0100664},             // archive bit only: a plain file
      {zip_system_dos, 0x21, 0100444},             // read-only
      {zip_system_ntfs, 0x10, 040775},             // a folder
      {zip_system_vfat, 0x11, 040555},
      {zip_system_unix, 0, std::nullopt},
      {19, 0x20, std::nullopt},  // OS X: not a system whose attributes we read
  };
  for (const auto& c : cases)
    EXPECT_EQ(zip_entry_mode(c.system, c.attributes), c.mode) << int(c.system) << " " << c.attributes;
}

TEST(PackageEntryMode, ForbiddenBitsCatchLinksFoldersDevicesAndSetId) {
  // A link's type 0120000 contains the plain file's 0100000, so the mask has to catch the extra
  // 0020000 and must leave 0100000 out. The last three modes are plain files with set-user,
  // set-group or sticky bits.
  for (const std::uint32_t mode : {0120777u, 040755u, 020644u, 060644u, 010644u, 0104755u, 0102755u, 0101644u})
    EXPECT_NE(mode & forbidden_entry_mode_bits, 0u) << std::oct << mode;
  // The last mode has no file type bits at all and still passes.
  for (const std::uint32_t mode : {0100644u, 0100755u, 0100444u, 0644u})
    EXPECT_EQ(mode & forbidden_entry_mode_bits, 0u) << std::oct << mode;
}

TEST(PackageIdentity, TheOfferWithoutItsDownloadMembers) {
  Offer offer;
  offer.id = "m";
  offer.kind = "model";
  offer.download_url = "https://x/";
  offer.download_bytes = 5;
  offer.sha256 = "aa";
  offer.signature = "sig";
  offer.context = 8192;
  const auto identity = package_identity_of_offer(offer).as_object();
  for (const char* gone : {"download_url", "download_bytes", "sha256", "signature"}) EXPECT_FALSE(identity.contains(gone));
  EXPECT_EQ(identity.begin()->key(), "id");
  // The difference of exactly 4 shows that nothing else was dropped. It holds only while the full
  // record writes all four members, which is why each is set above.
  EXPECT_EQ(identity.size(), offer_to_json_value(offer).as_object().size() - 4);
}

TEST(PackageIdentity, ValuesCompareByKindAndMembersInAnyOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The number -1 and 18446744073709551615 share the same 64 bits, so comparing after a cast would
  // call them equal. A member that is null is also not the same as a member that is absent.
  const Case cases[] = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"({"context":8192})", R"({"context":8192.0})", false},
      {R"({"a":[1,2]})", R"({"a":[2,1]})", false},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"({"a":-1})", R"({"a":18446744073709551615})", false},
      {R"({"a":1.5})", R"({"a":1.5})", true},
      {R"({"a":"1"})", R"({"a":1})", false},
      {R"({"a":null})", R"({"a":false})", false},
  };
  for (const auto& c : cases) {
    const auto a = json::parse_value(c.a).value();
    const auto b = json::parse_value(c.b).value();
    EXPECT_EQ(same_identity_value(a, b), c.same) << c.a << " vs " << c.b;
    // Asked both ways round, since a comparison that walked the members of one side only would
    // miss an extra member on the other.
    EXPECT_EQ(same_identity_value(b, a), c.same) << c.b << " vs " << c.a;
  }
  // An integer read from text and one written from a record are the same kind.
  EXPECT_TRUE(same_identity_value(json::Value(std::uint64_t{8192}), json::parse_value("8192").value()));
}

TEST(PackageIdentity, ExecutablesAloneGetTheOwnersExecuteBit) {
  // 493 is 0755 and 420 is 0644 in decimal. Only the execute bit is taken from the artifact: group
  // and others get nothing, and an absent mode counts as not executable.
  EXPECT_EQ(installed_file_mode(Artifact{"a", 1, "", 493}), 0700u);
  EXPECT_EQ(installed_file_mode(Artifact{"a", 1, "", 420}), 0600u);
  EXPECT_EQ(installed_file_mode(Artifact{"a", 1, "", std::nullopt}), 0600u);
}

}  // namespace
