// A release archive unpacked into an engine's folder, and the one run that
// tells whether the engine runs on this machine.
#include "ai-server/catalog/release_engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ai-core/tokens.hpp"
#include "ai-platform/tests/helpers.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "test-support/tar_fixture.hpp"
#include "test-support/test_paths.hpp"
#include "test-support/zip_fixture.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_file;
using platform::testing::write_file;
namespace fixture = test_support;
using server::check_engine_version;
using server::unpack_release_engine;

// Each test gets a fresh temporary folder. unpack() writes the given bytes as the archive and
// hands it to unpack_release_engine; laid_out() then lists what reached the staging folder, so a
// test can compare the returned artifacts with the files on disk.
class ReleaseArchive : public ::testing::Test {
 protected:
  // Staging is not created here, so the unpacker has to make it. The refusal test calls this
  // repeatedly with other bytes.
  Result<std::vector<Artifact>> unpack(const std::string& bytes) {
    write_file(archive, bytes);
    return unpack_release_engine(archive, staging);
  }
  // Sorted because a directory iterator gives no fixed order. is_regular_file() follows links, so
  // a link to a file would be listed too.
  std::vector<std::string> laid_out() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(staging))
      if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), staging).string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Must stay declared before archive and staging, whose initializers call dir.path().
  platform::testing::TempDir dir;
  // Zip and tar.gz bytes both go under this one name, so the kind of archive can only be told from
  // its content.
  const fs::path archive = dir.path() / "llama.part";
  const fs::path staging = dir.path() / "install-abcdef";
};

// Wherever llama-server lies, it and the libraries beside it make the engine;
// the other programs and files of the archive stay in it.
TEST_F(ReleaseArchive, AZipGivesTheServerAndItsLibraries) {
  // The last argument is a Unix mode with its file type: 0100755 is a regular file, 0120777 a
  // symbolic link whose content is its target. So libmtmd.so points at libmtmd.so.0, and evil.so
  // points out of the archive.
  const auto unpacked = unpack(fixture::make_zip({
      fixture::unix_entry("build/bin/llama-server", "#!server", 0100755),
      fixture::unix_entry("build/bin/libllama.so", "llama library", 0100644),
      fixture::unix_entry("build/bin/libggml-cpu-haswell.so", "cpu variant", 0100644),
      fixture::unix_entry("build/bin/libmtmd.so.0", "projector library", 0100644),
      fixture::unix_entry("build/bin/libmtmd.so", "libmtmd.so.0", 0120777),
      fixture::unix_entry("build/bin/llama-cli", "#!cli", 0100755),
      fixture::unix_entry("build/bin/evil.so", "../../../etc/passwd", 0120777),
      fixture::unix_entry("LICENSE", "MIT", 0100644),
  }));
  ASSERT_TRUE(unpacked) << api_error_text(unpacked.error());
  // evil.so is left out without failing the whole archive.
  EXPECT_EQ(laid_out(), (std::vector<std::string>{"runtime/libggml-cpu-haswell.so", "runtime/libllama.so",
                                                  "runtime/libmtmd.so", "runtime/libmtmd.so.0", "runtime/llama-server"}));
  ASSERT_FALSE(unpacked->empty());
  // The server comes first in the list. "#!server" has 8 bytes, and 493 is octal 0755 in decimal;
  // 420 below is 0644.
  EXPECT_EQ(unpacked->front(), (Artifact{"runtime/llama-server", 8, sha256_hex("#!server"), 493}));
  // On disk only the owner gets access, while the artifact records carry 0755 and 0644.
  EXPECT_EQ(platform::testing::mode_of(staging / "runtime/llama-server"), 0700u);
  EXPECT_EQ(platform::testing::mode_of(staging / "runtime/libllama.so"), 0600u);
  EXPECT_EQ(read_file(staging / "runtime/libmtmd.so"), "projector library");
  for (const auto& artifact : *unpacked) {
    EXPECT_EQ(artifact.sha256, sha256_hex(read_file(staging / artifact.path))) << artifact.path;
    EXPECT_EQ(artifact.mode, artifact.path == "runtime/llama-server" ? 493u : 420u) << artifact.path;
  }
}

TEST_F(ReleaseArchive, ATarGzGivesTheSameWithItsLinks) {
  // Type '5' is a folder, '2' a symbolic link and '1' a hard link. A symbolic link's target is
  // relative to the link's own folder, a hard link's is a path within the archive, hence the full
  // ./llama-b7000/ prefix.
  const auto unpacked = unpack(fixture::gzip(fixture::make_tar({
      {"./llama-b7000/", "", 0755, '5'},
      {"./llama-b7000/llama-server", "#!server", 0755},
      {"./llama-b7000/libllama.so.0.0.7000", "llama library"},
      {"./llama-b7000/libllama.so.0", "", 0777, '2', "libllama.so.0.0.7000"},
      {"./llama-b7000/libllama.so", "", 0777, '2', "libllama.so.0"},
      {"./llama-b7000/libggml.so", "", 0644, '1', "./llama-b7000/libllama.so.0.0.7000"},
      {"./llama-b7000/README.md", "read me"},
  })));
  ASSERT_TRUE(unpacked) << api_error_text(unpacked.error());
  EXPECT_EQ(laid_out(), (std::vector<std::string>{"runtime/libggml.so", "runtime/libllama.so", "runtime/libllama.so.0",
                                                  "runtime/libllama.so.0.0.7000", "runtime/llama-server"}));
  // Reached through two links: libllama.so, then libllama.so.0, then libllama.so.0.0.7000.
  EXPECT_EQ(read_file(staging / "runtime/libllama.so"), "llama library");
  EXPECT_EQ(unpacked->front().path, "runtime/llama-server");
  // The server, the real library and the three links count; the folder entry and README.md do not.
  EXPECT_EQ(unpacked->size(), 5u);
}

TEST_F(ReleaseArchive, WhatIsNoEngineArchiveIsRefused) {
  const std::string tar = fixture::gzip(fixture::make_tar({{"bin/llama-server", std::string(5000, 's'), 0755}}));
  // The short zip ends within its first entry: a local header takes 30 bytes and the name 16 more,
  // so 40 bytes stop inside the name, and the directory at the archive's end is gone as well.
  const struct {
    const char* name;
    std::string bytes;
    std::string code;
  } cases[] = {
      {"no server in it", fixture::make_zip({fixture::unix_entry("build/bin/llama-cli", "x", 0100755)}),
       "ENGINE_EXECUTABLE_MISSING"},
      {"a server that is a link out", fixture::make_zip({fixture::unix_entry("bin/llama-server", "/usr/bin/sh", 0120777)}),
       "ENGINE_EXECUTABLE_MISSING"},
      {"neither kind", "just some bytes", "INVALID_PACKAGE"},
      {"a tar.gz cut short", tar.substr(0, tar.size() / 2), "INVALID_PACKAGE"},
      {"a zip cut short", fixture::make_zip({fixture::unix_entry("bin/llama-server", "x", 0100755)}).substr(0, 40),
       "INVALID_PACKAGE"},
  };
  for (const auto& c : cases) {
    // Leftovers of one case must not influence the next.
    fs::remove_all(staging);
    const auto unpacked = unpack(c.bytes);
    ASSERT_FALSE(unpacked) << c.name;
    EXPECT_EQ(unpacked.error().code, c.code) << c.name;
  }
}

TEST(EngineVersion, AnEngineThatRunsAndOneThatCannot) {
  platform::testing::TempDir dir;
  const fs::path runs = dir.path() / "llama-server";
  fs::copy_file(TAVRIN_STANDIN_ENGINE, runs);
  const auto good = check_engine_version(runs);
  EXPECT_TRUE(good.runs) << good.output;
  EXPECT_NE(good.output.find("version: 6500"), std::string::npos) << good.output;

  // As the loader ends a build for a newer C library, before main.
  const fs::path too_new = dir.path() / "too-new";
  // The doubled backslash leaves \` in the script, which keeps the shell from starting a command
  // substitution inside the double quotes. The message goes to standard error, so the check below
  // also proves that this stream is captured.
  write_file(too_new, "#!/bin/sh\necho \"$0: /lib/x86_64-linux-gnu/libc.so.6: version \\`GLIBC_2.99' not found (required by $0)\" >&2\nexit 1\n");
  // The script needs the execute bit, or it would fail to start instead of printing its message.
  fs::permissions(too_new, fs::perms::owner_all);
  const auto bad = check_engine_version(too_new);
  EXPECT_FALSE(bad.runs);
  EXPECT_NE(bad.output.find("version `GLIBC_2.99' not found"), std::string::npos) << bad.output;
}

}  // namespace
}  // namespace tavrin::testing
