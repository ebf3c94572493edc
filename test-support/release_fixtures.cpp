#include "test-support/release_fixtures.hpp"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin::test_support {

updater::Release sample_release(std::string version, std::string channel) {
  updater::Release r;
  r.schema_version = 1;
  r.product = "AI-Server";
  r.version = std::move(version);
  r.channel = std::move(channel);
  r.target = "linux-x86_64-deb";
  r.package_format = "deb";
  r.size = 73400320;
  // This has the length of a hex SHA-256 but is not computed from a package; put_package_release
  // replaces it along with the size and signature.
  r.sha256 = std::string(64, 'a');
  // The text follows minisign's four-line layout and is base64-encoded once more as a whole. The
  // inner blob is 2 + 72 = 74 bytes: the algorithm mark, an 8-byte key id and a 64-byte signature.
  // The last line holds a 64-byte global signature.
  r.signature = base64_encode("untrusted comment: package\n" + base64_encode("ED" + std::string(72, 's')) +
                              "\ntrusted comment: t\n" + base64_encode(std::string(64, 'g')) + "\n");
  r.minimum_updater_protocol = 2;
  r.configuration_schema = 1;
  r.rollback_compatible = true;
  return r;
}

// Paths are pasted between single quotes, so they must not hold a single quote, and `destination`
// must not hold a comma, which separates the parts of tar's transform.
std::string standin_package(const std::filesystem::path& payload, const std::filesystem::path& control,
                            const std::string& version, const std::filesystem::path& destination) {
  const std::string from = payload.string();
  const std::string ctl = control.string();
  const std::string kill_file = ctl + "/kill-after-" + version;
  const std::string exit_file = ctl + "/exit-" + version;
  // Read as dpkg --fsys-tarfile reads a package: what it would put where.
  const std::string archive = "[ \"$1\" = --fsys-tarfile ] && exec tar -C '" + from + "' --transform 's,^," +
                              destination.relative_path().string() +
                              "/,' -cf - tavrin-ai-server tavrin-ai-chat tavrin-ai-updater bundle.json\n";
  // The archive check comes before everything else, so listing the contents records no pid and
  // copies nothing. For the destination /opt/app the tar holds names such as opt/app/bundle.json.
  // In an install, a kill-after file holding 2 stops the script once the server and chat programs
  // are copied, leaving the updater and bundle.json as they were. The control file is removed
  // before the kill, because nothing runs after it, and a second try then completes.
  return "#!/bin/sh\ndest='" + destination.string() + "'\n" + archive + "echo $$ >> '" + ctl + "/pids'\nn=0\n"
         "for f in tavrin-ai-server tavrin-ai-chat tavrin-ai-updater bundle.json; do\n"
         "  cp '" + from + "'/$f \"$dest/$f\" || exit 1\n  n=$((n+1))\n"
         "  if [ -f '" + kill_file + "' ] && [ $n -ge $(cat '" + kill_file + "') ]; then rm -f '" + kill_file +
         "'; kill -9 $$; fi\n"
         "done\n[ -f '" + ctl + "/reboot-" + version + "' ] && touch \"$TAVRIN_TEST_REBOOT_FLAG\"\n"
         "[ -f '" + exit_file + "' ] && exit $(cat '" + exit_file + "')\nexit 0\n";
}

void write_standin_dpkg(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path dpkg = folder / "dpkg";
  // The first nine bytes tell the two kinds of package apart, "#!/bin/sh" being exactly nine
  // characters. An install must also come with DPKG_FRONTEND_LOCKED=1. The temporary stream closes
  // at the end of this statement, so the script is fully written before its mode is set.
  std::ofstream(dpkg, std::ios::trunc) << "#!/bin/sh\n"
                                          // A script package has no control fields.
                                          "[ \"$#\" -eq 3 ] && [ \"$1\" = --field ] && exit 0\n"
                                          // A real package is read by dpkg-deb, as dpkg reads it.
                                          "if [ \"$#\" -eq 2 ] && [ \"$1\" = --fsys-tarfile ]; then\n"
                                          "  [ \"$(head -c 9 \"$2\")\" = '#!/bin/sh' ] || exec dpkg-deb --fsys-tarfile \"$2\"\n"
                                          "  PATH=/usr/bin:/bin exec /bin/sh \"$2\" --fsys-tarfile\n"
                                          "fi\n"
                                          "[ \"$#\" -eq 2 ] && [ \"$1\" = -i ] || exit 2\n"
                                          "[ \"$DEBIAN_FRONTEND\" = noninteractive ] || exit 2\n"
                                          "[ \"$TAVRIN_AI_UPDATER_INSTALL\" = 1 ] || exit 2\n"
                                          "[ \"$DPKG_FRONTEND_LOCKED\" = 1 ] || exit 2\n"
                                          "PATH=/usr/bin:/bin exec /bin/sh \"$2\"\n";
  std::filesystem::permissions(dpkg, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
}

std::string bundle_package(const std::string& version, const std::filesystem::path& folder, std::size_t filler,
                           const std::string& edit) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the X's in place, so the string must be writable, and afterwards it holds the
  // real folder name.
  std::string pattern = (fs::temp_directory_path() / "bundle-package-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return "";
  const fs::path work(pattern);
  const fs::path tree = work / "tree";
  // The root must be stripped: joining `tree` with an absolute path would discard `tree` and write
  // into the machine's own folder.
  const fs::path programs = tree / folder.relative_path();
  fs::create_directories(tree / "DEBIAN");
  fs::create_directories(programs);
  std::ofstream(tree / "DEBIAN" / "control") << "Package: tavrin-ai-server\nVersion: " << version
                                             << "\nArchitecture: all\nMaintainer: Tests <tests@invalid>\n"
                                                "Description: a test package\n";
  std::string components;
  for (const std::string name : {"tavrin-ai-server", "tavrin-ai-chat", "tavrin-ai-updater"}) {
    const std::string program = "#!/bin/sh\necho " + version + "\n# " + name + "\n";
    std::ofstream(programs / name) << program;
    fs::permissions(programs / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    // The digest is taken from the text just written, before `edit` runs. An edit that changes a
    // program therefore leaves bundle.json with a digest that no longer matches.
    components += std::string(components.empty() ? "" : ",") + R"({"name":")" + name + R"(","version":")" + version +
                  R"(","filename":")" + name + R"(","sha256":")" + sha256_hex(program) + R"("})";
  }
  std::ofstream(programs / "bundle.json") << R"({"schema_version":1,"version":")" << version
                                          << R"(","history_schema":1,"components":[)" << components << "]}";
  if (filler > 0) std::ofstream(programs / "filler", std::ios::binary) << std::string(filler, 'f');
  const fs::path deb = work / "package.deb";
  // An empty `edit` becomes ":", since the shell rejects empty braces. The braces make && look at
  // the status of the edit's last command, so a failing one stops the build. Without compression,
  // the filler bytes show up in full in the package's size.
  const std::string command = "cd '" + programs.string() + "' && { " + (edit.empty() ? ":" : edit) +
                              "; } && dpkg-deb --root-owner-group -Znone --build '" + tree.string() + "' '" +
                              deb.string() + "' >/dev/null";
  std::string bytes;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(deb, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The package is already in memory here, and a failed cleanup must not fail the test, so the
  // error is dropped.
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return bytes;
}

// The service is held by reference and must outlive the fixture. Copies of the fixture share the
// same keys.
ReleaseFixture::ReleaseFixture(FakeHttpsService& service, std::string host)
    : service_(service), host_(std::move(host)), keys_(std::make_shared<MinisignKeys>()) {}

updater::CatalogSettings ReleaseFixture::settings() const {
  return {"https://" + host_, keys_->trusted_key_text()};
}

// The manifest is written to text once, and that same text is both signed and embedded. Writing it
// a second time could give other bytes than the signature covers.
std::string ReleaseFixture::signed_release_json(const updater::Release& release, bool legacy) const {
  const std::string manifest = json::to_compact(release);
  json::Object document;
  document["manifest"] = base64_encode(manifest);
  document["signature"] = base64_encode(keys_->sign(manifest, legacy));
  return json::write_compact(document);
}

void ReleaseFixture::put_release(const updater::Release& release, bool legacy) {
  service_.put(release_path(release.version, release.target), Resource{200, signed_release_json(release, legacy)});
}

// Size and signature are copied from `release`, so a release changed after put_release makes this
// document disagree with the signed one.
json::Value ReleaseFixture::put_latest(const updater::Release& release, std::optional<json::Value> notes) {
  json::Object entry;
  entry["signature"] = release.signature;
  entry["size"] = release.size;
  json::Object downloads;
  downloads[release.target] = std::move(entry);
  json::Object document;
  document["version"] = release.version;
  if (notes) document["notes"] = *notes;
  document["downloads"] = std::move(downloads);
  put_latest_document(release.channel, document);
  return document;
}

void ReleaseFixture::put_latest_document(const std::string& channel, const json::Value& document) {
  service_.put(latest_path(channel), Resource{200, json::write_compact(document)});
}

// The signed release goes first, so the channel does not name a release whose document is yet to
// be put.
void ReleaseFixture::publish(const updater::Release& release, std::optional<json::Value> notes) {
  put_release(release);
  put_latest(release, std::move(notes));
}

// The fields must be final before put_release, which signs the manifest as it stands. The
// channel's latest document is not touched: a test that wants the release offered calls put_latest
// as well.
updater::Release ReleaseFixture::put_package_release(const std::string& version, const std::string& package,
                                                     const std::string& channel) {
  updater::Release release = sample_release(version, channel);
  release.size = package.size();
  release.sha256 = sha256_hex(package);
  release.signature = base64_encode(keys_->sign(package));
  put_release(release);
  service_.put(package_path(release), Resource{200, package});
  return release;
}

// Version 1.2.0 on stable gives /downloads/ai-server/stable/1.2.0/linux-x86_64-deb.
std::string ReleaseFixture::package_path(const updater::Release& release) {
  return "/downloads/ai-server/" + release.channel + "/" + release.version + "/" + release.target;
}

std::string ReleaseFixture::latest_path(const std::string& channel) {
  return "/downloads/ai-server/" + channel + "/latest.json";
}

// The path has no channel, so two channels' releases with the same version and target share one
// path.
std::string ReleaseFixture::release_path(const std::string& version, const std::string& target) {
  return "/distribution/ai-server/releases/" + version + "/" + target + ".json";
}

}  // namespace tavrin::test_support
