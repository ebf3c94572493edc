#pragma once
// The release catalog's documents on a fake HTTPS service: a channel's
// latest-release document and signed release documents, signed with a
// minisign key made for the test run.
#include <filesystem>
#include <optional>
#include <string>

#include "ai-core/json/json.hpp"
#include "ai-updater/contract/catalog_client.hpp"
#include "ai-updater/contract/release.hpp"
#include "test-support/fake_https_service.hpp"
#include "test-support/minisign_fixture.hpp"

namespace tavrin::test_support {

// A manifest that passes every release rule for the Linux target; the
// signature is a well-formed stand-in until a package is signed.
updater::Release sample_release(std::string version, std::string channel = "stable");

// A stand-in package: a shell script, run by the stand-in dpkg, that copies
// the three programs and bundle.json of `payload` into `destination` one
// file at a time and appends its pid to `control`/pids. When
// `control`/kill-after-<version> holds N it kills itself after N files (once:
// the file is removed); when `control`/reboot-<version> exists it touches
// $TAVRIN_TEST_REBOOT_FLAG; when `control`/exit-<version> holds a code it
// exits with it; else with 0.
std::string standin_package(const std::filesystem::path& payload, const std::filesystem::path& control,
                            const std::string& version, const std::filesystem::path& destination);

// Writes `folder`/dpkg: a stand-in for `dpkg -i PACKAGE` that runs a
// stand-in package with /bin/sh, for `dpkg --field PACKAGE FIELD`, which
// prints nothing (a stand-in package has no fields, so no dependencies), and
// for `dpkg --fsys-tarfile PACKAGE`, which prints the tar of what the
// package puts in its destination (dpkg-deb's of a real package). Any other command line, or an install
// without DEBIAN_FRONTEND=noninteractive and TAVRIN_AI_UPDATER_INSTALL=1,
// exits with 2.
void write_standin_dpkg(const std::filesystem::path& folder);

// A Debian package of `version` (dpkg-deb, uncompressed) that puts into
// `folder` the three programs (scripts that print the version), the
// bundle.json that names them, and a file of `filler` bytes; `edit`, a shell
// command run in that folder of the package's tree before it is built,
// changes what it holds. Empty when dpkg-deb fails.
std::string bundle_package(const std::string& version, const std::filesystem::path& folder, std::size_t filler = 0,
                           const std::string& edit = "");

class ReleaseFixture {
 public:
  ReleaseFixture(FakeHttpsService& service, std::string host);

  // The settings a build for this service would carry.
  updater::CatalogSettings settings() const;
  const MinisignKeys& keys() const { return *keys_; }

  // The signed release document of the manifest, as the service answers it.
  std::string signed_release_json(const updater::Release& release, bool legacy = false) const;
  // Puts the signed release of `release` at its path.
  void put_release(const updater::Release& release, bool legacy = false);
  // Puts the channel's latest-release document: `version`, `notes` when
  // given, and a download entry for the target that agrees with `release`.
  // Returns the document so that a test can put a changed one.
  json::Value put_latest(const updater::Release& release, std::optional<json::Value> notes = std::nullopt);
  void put_latest_document(const std::string& channel, const json::Value& document);
  // Both at once: the channel offers this release.
  void publish(const updater::Release& release, std::optional<json::Value> notes = std::nullopt);

  // A release of `version` whose package is `package`: size, digest and
  // signature made for it; its signed release and its package put on the
  // service (the package at `package_path`). Returns the manifest.
  updater::Release put_package_release(const std::string& version, const std::string& package,
                                       const std::string& channel = "stable");
  static std::string package_path(const updater::Release& release);

  static std::string latest_path(const std::string& channel);
  static std::string release_path(const std::string& version, const std::string& target = "linux-x86_64-deb");

 private:
  FakeHttpsService& service_;
  std::string host_;
  std::shared_ptr<MinisignKeys> keys_;
};

}  // namespace tavrin::test_support
