// What a package depends on, read as dpkg writes it and checked against an
// installed set: the fields' parser, the rule that meets a group, and the
// whole check on a real package and a dpkg database of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ai-updater/platform/package_dependencies.hpp"
#include "ai-updater/platform/tests/updater_test_support.hpp"
#include "ai-updater/platform/updater_settings.hpp"

namespace tavrin::updater {
namespace {
namespace fs = std::filesystem;

// Writes parsed groups back as one field, so that the tables can compare plain text. The result is
// normalised: single spaces, and a comma and a space between groups.
std::string texts(const std::vector<DependencyGroup>& groups) {
  std::string joined;
  for (const DependencyGroup& group : groups) joined += (joined.empty() ? "" : ", ") + dependency_text(group);
  return joined;
}

TEST(DependencyField, ReadsWhatDpkgWrites) {
  struct Case {
    std::string field;
    // An empty string and no value differ: the first means a field that parsed to no groups, the
    // second a field that was refused.
    std::optional<std::string> read;  // the groups written back; none: refused
  };
  // In the folded row the qualifiers :amd64 and :any are dropped, and the old single signs are
  // read as inclusive: (< 2) becomes (<= 2), which 2 itself meets. A blank field is fine, but an
  // empty item next to a comma or a bar is refused. So is the one-letter name "c", while "xy"
  // passes.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {" \n ", ""},
           {"libc6 (>= 2.34), libssl3 (>= 3.0.0)", "libc6 (>= 2.34), libssl3 (>= 3.0.0)"},
           {"default-mta | mail-transport-agent", "default-mta | mail-transport-agent"},
           // Folded over lines, spaced or not, an architecture qualifier, the obsolete relations.
           {"libfoo1:amd64(>=1:2.3~rc1-4+b1),\n python3:any |  perl ( << 5 ) , a+b.c-d (> 1)",
            "libfoo1 (>= 1:2.3~rc1-4+b1), python3 | perl (<< 5), a+b.c-d (>= 1)"},
           {"xy (< 2)", "xy (<= 2)"},
           {"libc6,", std::nullopt},
           {"libc6,, libssl3", std::nullopt},
           {"a | , b", std::nullopt},
           {"Libc6", std::nullopt},
           {"c", std::nullopt},
           {"libc6 (>= )", std::nullopt},
           {"libc6 (~= 1)", std::nullopt},
           {"libc6 (>= 1) trailing", std::nullopt},
           {"libc6 [amd64]", std::nullopt},
           {"libc6:", std::nullopt},
           {"libc6 (>= 1", std::nullopt},
       }) {
    SCOPED_TRACE(c.field);
    const auto parsed = parse_dependency_field(c.field);
    // Stops the test on a mismatch, so that below a parsed field always has an expected text to
    // dereference.
    ASSERT_EQ(parsed.has_value(), c.read.has_value());
    if (parsed) {
      EXPECT_EQ(texts(*parsed), *c.read);
    }
  }
}

// Whole-number versions, so that the table reads at a glance.
bool number_check(const std::string& installed, const std::string& relation, const std::string& required) {
  // std::stol throws on text that does not start with a number, so the versions in the table have
  // to be numeric. Relations not named below fall through to the last line, which is meant for
  // ">>".
  const long a = std::stol(installed);
  const long b = std::stol(required);
  if (relation == "<<") return a < b;
  if (relation == "<=") return a <= b;
  if (relation == "=") return a == b;
  if (relation == ">=") return a >= b;
  return a > b;
}

TEST(DependencyField, GroupsMetByPackagesOrWhatTheyProvide) {
  // Each line holds status, name, version and provided names, separated by tabs. The malformed
  // line stops after the name and yields no package. The badprovides line has a broken list: the
  // package itself still counts, but xx is not taken as provided.
  const std::vector<InstalledPackage> installed = parse_installed_packages(
      "ii \tlibc6\t5\t\n"
      "ii \tpostfix\t3\tmail-transport-agent, default-mta (= 3)\n"
      "rc \tremoved\t9\t\n"
      "iU \tunpacked\t9\t\n"
      "it \tpending\t2\t\n"
      "ii \tmalformed\n"
      "ii \tbadprovides\t1\txx,,yy\n");
  struct Case {
    std::string field;
    std::string unmet;
  };
  // A group is met by any one of its alternatives and is reported whole when none fits. With libc6
  // at 5, "nothing | libc6 (>> 5)" fails because 5 is not above 5, while "pending (= 2)" is met:
  // status "it" counts as installed, unlike "rc" and "iU".
  for (const Case& c : std::vector<Case>{
           {"libc6", ""},
           {"libc6 (>= 5), libc6 (<< 6), libc6 (= 5)", ""},
           {"libc6 (>= 6)", "libc6 (>= 6)"},
           {"nothing | libc6 (>= 4)", ""},
           {"nothing | libc6 (>> 5), pending (= 2)", "nothing | libc6 (>> 5)"},
           // A package that is only configured files, or only unpacked, is not there.
           {"removed, unpacked", "removed, unpacked"},
           // An unversioned Provides meets only an unversioned requirement.
           {"mail-transport-agent", ""},
           {"mail-transport-agent (>= 1)", "mail-transport-agent (>= 1)"},
           {"default-mta (>= 3)", ""},
           {"default-mta (>> 3)", "default-mta (>> 3)"},
           {"badprovides, xx", "xx"},
           {"malformed", "malformed"},
       }) {
    SCOPED_TRACE(c.field);
    // The version comparison is passed in, so this test covers the matching rule without running
    // dpkg.
    EXPECT_EQ(texts(unmet_dependencies(parse_dependency_field(c.field).value(), installed, number_check)), c.unmet);
  }
}

// A package built by dpkg-deb with the fields given, checked by the
// machine's dpkg against a status file of the test's own.
class DependencyCheck : public ::testing::Test {
 protected:
  DependencyCheck() {
    fs::create_directories(storage.root() / "tmp");
    fs::create_directories(admin);
    // Two packages are installed, and "gone" has left just its configuration files behind, so it
    // must not meet a dependency. Blank lines separate the records, as dpkg's status format
    // requires.
    std::ofstream(admin / "status") << "Package: libc6\nStatus: install ok installed\nVersion: 2.36-9\n"
                                       "Architecture: amd64\nMaintainer: m\nDescription: d\n\n"
                                       "Package: postfix\nStatus: install ok installed\nVersion: 3.7.6-0\n"
                                       "Architecture: amd64\nProvides: mail-transport-agent\nMaintainer: m\n"
                                       "Description: d\n\n"
                                       "Package: gone\nStatus: deinstall ok config-files\nVersion: 1.0\n"
                                       "Architecture: amd64\nMaintainer: m\nDescription: d\n";
    // The settings are shared by the whole process. This starts from the built ones and changes
    // just the dpkg folder, and the destructor puts the built ones back so that later tests do not
    // look into a deleted folder.
    UpdaterSettings settings = built_updater_settings();
    settings.dpkg_admin_folder = admin;
    set_updater_settings(settings);
  }
  ~DependencyCheck() override { set_updater_settings(built_updater_settings()); }

  // The fields are pasted in ahead of Description, so a text that is not empty has to end with a
  // newline. Each call rebuilds the same tree and the same probe.deb, so an earlier result is
  // overwritten by the next call.
  fs::path package(const std::string& fields) const {
    const fs::path tree = storage.base() / "tree";
    fs::remove_all(tree);
    fs::create_directories(tree / "DEBIAN");
    std::ofstream(tree / "DEBIAN" / "control") << "Package: probe\nVersion: 2.0\nArchitecture: all\n"
                                                  "Maintainer: m <m@example.invalid>\n"
                                               << fields << "Description: probe\n probe\n";
    const fs::path deb = storage.base() / "probe.deb";
    const auto built = testing::run_program_for_test("/usr/bin/dpkg-deb", {"--build", tree.string(), deb.string()});
    // EXPECT and not ASSERT, because gtest's fatal checks return without a value and do not
    // compile in a function that returns one.
    EXPECT_EQ(built.status, 0) << built.err;
    return deb;
  }

  testing::StorageFixture storage;
  // The initialiser uses storage, so this member has to stay declared after it.
  fs::path admin = storage.base() / "dpkg";
};

TEST_F(DependencyCheck, RefusesWhatTheDatabaseLacksAndNamesIt) {
  struct Case {
    std::string fields;
    std::string code;      // empty: met
    std::string sentence;  // what standard error names
  };
  // In the third row 2.36-9 is older than 2.36-10, since dpkg compares runs of digits as numbers,
  // and "libc6 | tavrin-none" is met by its first half. In the last row a tilde sorts before the
  // end of the text, so 2.36-9~ < 2.36-9 < 2.36-9+b1 and both bounds hold. The sentence says
  // tavrin-ai-server although the package is named probe, so that name is not read from the
  // package.
  for (const Case& c : std::vector<Case>{
           {"", "", ""},
           {"Depends: libc6 (>= 2.34), mail-transport-agent\n", "", ""},
           {"Pre-Depends: libc6 (>= 2.36-10)\nDepends: gone, libc6 | tavrin-none\n", "UPDATE_DEPENDENCIES_MISSING",
            "tavrin-ai-server 2.0 needs packages that this machine lacks: libc6 (>= 2.36-10), gone. Nothing was "
            "changed and the installed version keeps running: install them with apt-get, then request the update "
            "again (UPDATE_DEPENDENCIES_MISSING).\n"},
           {"Depends: libc6 (>= 2.36-9~), libc6 (<< 2.36-9+b1)\n", "", ""},
       }) {
    SCOPED_TRACE(c.fields);
    const fs::path deb = package(c.fields);
    ::testing::internal::CaptureStderr();
    const auto checked = check_package_dependencies(deb, "2.0");
    // The capture covers the error stream during the check, and the text is compared whole. A met
    // dependency must therefore print nothing at all.
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(checked ? std::string() : checked.error(), c.code);
    EXPECT_EQ(said, c.sentence);
  }
}

TEST_F(DependencyCheck, WhatDpkgCannotReadIsNoAnswer) {
  // The package is sound and asks for nothing but libc6, which the database lists until its status
  // file is removed. The refusal is then about the database, and its code differs from the one for
  // missing packages, which would tell the user to install something.
  const fs::path deb = package("Depends: libc6\n");
  fs::remove(admin / "status");
  EXPECT_EQ(check_package_dependencies(deb, "2.0").error(), "UPDATE_INSTALL_FAILED") << "no database";
  fs::create_directories(admin);
  std::ofstream(storage.base() / "broken.deb") << "not a package";
  EXPECT_EQ(check_package_dependencies(storage.base() / "broken.deb", "2.0").error(), "UPDATE_INSTALL_FAILED");
}

}  // namespace
}  // namespace tavrin::updater
