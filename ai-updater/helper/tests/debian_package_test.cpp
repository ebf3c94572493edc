// The Debian package as an administrator meets it. Its contents and lintian's
// verdict; then, in a Debian 12 root that the test makes (mmdebstrap, kept as
// a tarball in the user's cache folder between runs), with a PID and a
// network namespace of its own: the package installed with dpkg inside the
// root, its services run by the fake systemctl (no systemd runs as the
// manager of a chroot), an update to 1.0.5 through the real updater from the
// stand-in release catalog, a 1.0.6 that never becomes healthy rolled back
// to 1.0.5, and a 1.0.7 whose dependency the root lacks refused.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <tuple>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "ai-core/json/json.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/coordination_locks.hpp"
#include "ai-platform/unique_fd.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-updater/contract/transaction.hpp"
#include "ai-updater/helper/tests/stage_test_support.hpp"
#include "ai-updater/contract/updater_config.hpp"
#include "ai-updater/helper/tests/curl_support.hpp"
#include "ai-updater/platform/journal.hpp"
#include "test-support/release_fixtures.hpp"
#include "test-support/test_paths.hpp"
#include "test-support/unprivileged.hpp"

namespace tavrin::updater::testing {
namespace {
namespace fs = std::filesystem;

constexpr std::string_view folder = "/opt/tavrin-ai-server";
constexpr unsigned short server_port = 32180;  // the default: this network namespace is the test's own

ProgramResult shell(const std::string& command) { return run_program_for_test("/bin/sh", {"-c", command}); }

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// scripts/package.sh with the given programs; the chat program is a script.
fs::path build_package(const fs::path& out, const std::string& version, const fs::path& server, const fs::path& updater) {
  const fs::path chat = out / ("chat-" + version);
  std::ofstream(chat, std::ios::trunc) << "#!/bin/sh\necho chat " << version << "\n";
  const auto run = run_program_for_test("/bin/bash", {(test_paths::source_root() / "scripts" / "package.sh").string(),
                                                      version, "--out", out.string(), "--server", server.string(),
                                                      "--updater", updater.string(), "--chat", chat.string()},
                                        // xz's fastest level: the same package, built in a fraction of the time.
                                        {"DPKG_DEB_COMPRESSOR_LEVEL=1"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::string path = run.out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path.substr(path.rfind('\n') + 1);
}

TEST(DebianPackage, ContentsDependenciesAndLintian) {
  const fs::path out = make_temporary_folder("debian-package");
  const fs::path deb = build_package(out, "1.0.4", TAVRIN_TEST_SERVER_BINARY, TAVRIN_TEST_UPDATER);
  ASSERT_TRUE(fs::exists(deb)) << deb;
  EXPECT_EQ(deb.filename().string().find("tavrin-ai-server_1.0.4_"), 0u) << deb;

  const std::string listing = shell("dpkg-deb -c " + quoted(deb.string())).out;
  for (const char* name : {"tavrin-ai-server", "tavrin-ai-updater", "tavrin-ai-chat", "bundle.json", "add-model.sh"}) {
    EXPECT_NE(listing.find("./opt/tavrin-ai-server/" + std::string(name) + "\n"), std::string::npos) << name << listing;
  }
  for (const char* file : {"./usr/share/applications/tavrin-ai-chat.desktop", "./usr/share/icons/hicolor/128x128/apps/tavrin-ai-chat.png",
                           "./usr/share/doc/tavrin-ai-server/copyright", "-rw-r--r-- root/root",
                           "./lib/systemd/system/TavrinAIServer.service", "./lib/systemd/system/TavrinAIServerUpdater.service"})
    EXPECT_NE(listing.find(file), std::string::npos) << file;
  EXPECT_EQ(listing.find(".exe"), std::string::npos) << listing;
  EXPECT_NE(listing.find("-rwxr-xr-x root/root"), std::string::npos) << listing;

  // The linked libraries, found by dpkg-shlibdeps, libcurl and libsystemd,
  // which the programs open when they need them, the CA bundle the release
  // catalog is checked against, and the maintainer scripts.
  const std::string depends = shell("dpkg-deb -f " + quoted(deb.string()) + " Depends").out;
  for (const char* library : {"libc6", "libssl3", "libcurl4", "libsystemd0", "nftables", "ca-certificates"})
    EXPECT_NE(depends.find(library), std::string::npos) << depends;
  const std::string control = shell("dpkg-deb -I " + quoted(deb.string())).out;
  for (const char* script : {"preinst", "postinst", "prerm", "postrm"})
    EXPECT_NE(control.find(script), std::string::npos) << control;

  // The bundle names each program with its digest: what the updater verifies.
  const fs::path unpacked = out / "unpacked";
  ASSERT_EQ(shell("dpkg-deb -x " + quoted(deb.string()) + " " + quoted(unpacked.string())).status, 0);
  const fs::path installation = unpacked / "opt" / "tavrin-ai-server";
  const std::string bundle = slurp(installation / "bundle.json");
  for (const char* name : {"tavrin-ai-server", "tavrin-ai-updater", "tavrin-ai-chat"}) {
    EXPECT_NE(bundle.find(R"("filename":")" + std::string(name) + R"(","sha256":")" + sha256_hex(slurp(installation / name))),
              std::string::npos)
        << name << bundle;
  }

  // The embedded npm packages' licences, and none of the type declarations that stay in the build.
  const std::string licences =
      shell("gzip -dc " + quoted((unpacked / "usr/share/doc/tavrin-ai-server/third-party-licences.gz").string())).out;
  for (const char* embedded : {"\nreact@", "\nreact-markdown@", "lucide-react@"})
    EXPECT_NE(licences.find(embedded), std::string::npos) << embedded;
  for (const char* declarations : {"@types/", "\ncsstype@"})
    EXPECT_EQ(licences.find(declarations), std::string::npos) << declarations;

  // The units are the text the server's own service command writes.
  const fs::path written = out / "written";
  ASSERT_EQ(run_program_for_test(TAVRIN_TEST_SERVER_BINARY, {"--write-service-units", std::string(folder), written.string()})
                .status,
            0);
  for (const char* unit : {"TavrinAIServer.service", "TavrinAIServerUpdater.service"}) {
    EXPECT_EQ(slurp(unpacked / "lib/systemd/system" / unit), slurp(written / unit)) << unit;
    EXPECT_NE(slurp(written / unit).find("\nNoNewPrivileges=yes\n"), std::string::npos) << unit;
  }

  EXPECT_NE(slurp(written / "TavrinAIServer.service").find("\nRestart=on-failure\n"), std::string::npos);
  EXPECT_NE(slurp(written / "TavrinAIServerUpdater.service").find("\nRuntimeDirectory="), std::string::npos);
  EXPECT_NE(listing.find("./usr/lib/tmpfiles.d/tavrin-ai-server.conf\n"), std::string::npos) << listing;

  // The same programs give the same package, byte for byte, a second later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const fs::path again_folder = out / "again";
  fs::create_directories(again_folder);
  const fs::path again = build_package(again_folder, "1.0.4", TAVRIN_TEST_SERVER_BINARY, TAVRIN_TEST_UPDATER);
  EXPECT_EQ(shell("cmp " + quoted(deb.string()) + " " + quoted(again.string())).status, 0)
      << shell("cmp -l " + quoted(deb.string()) + " " + quoted(again.string()) + " | head -5").out;

  // Informational tags too: the hardening ones are of that level.
  const auto lint = shell("lintian -I --tag-display-limit 0 " + quoted(deb.string()) + " 2>&1");
  for (const char* level : {"E: ", "W: "}) {
    EXPECT_EQ(lint.out.find("\n" + std::string(level)), std::string::npos) << lint.out;
    EXPECT_NE(lint.out.rfind(level, 0), 0u) << lint.out;
  }
  EXPECT_EQ(lint.out.find("hardening-"), std::string::npos) << lint.out;
  EXPECT_EQ(lint.out.find("dir-or-file-in-opt"), std::string::npos) << "declared as an override: " << lint.out;
  std::error_code ignored;
  fs::remove_all(out, ignored);
}

// The shipped programs name neither the checkout's folder nor the build's
// (OpenSSL's OPENSSL_free, among others, puts __FILE__ in them): a checkout
// of the same commit elsewhere builds the same bytes, and so the same package.
TEST(DebianPackage, TheProgramsNameNoFolderOfTheirBuild) {
  for (const char* program : {"ai-server/tavrin-ai-server", "ai-updater/tavrin-ai-updater", "ai-chat/tavrin-ai-chat"}) {
    const std::string bytes = slurp(test_paths::build_root() / program);
    ASSERT_FALSE(bytes.empty()) << program;
    for (const fs::path& folder : {test_paths::source_root(), test_paths::build_root()})
      EXPECT_EQ(bytes.find(folder.string() + "/"), std::string::npos) << program << " names " << folder;
  }
}

// A program linking a library that is nowhere to be found: dpkg-shlibdeps
// cannot name the dependency, and the build fails instead of shipping a
// package without it.
TEST(DebianPackage, AnUnknownLibraryFailsTheBuild) {
  const fs::path out = make_temporary_folder("debian-package");
  const std::string o = quoted(out.string());
  ASSERT_EQ(shell("cd " + o + " && printf 'int tavrin_nowhere(void) { return 0; }\\n' > lib.c && "
                  "printf 'int tavrin_nowhere(void);\\nint main(void) { return tavrin_nowhere(); }\\n' > chat.c && "
                  "cc -shared -fPIC -o libtavrinnowhere.so lib.c && "
                  "cc -o chat chat.c -L. -ltavrinnowhere && rm libtavrinnowhere.so")
                .status,
            0);
  const auto run = run_program_for_test(
      "/bin/bash", {(test_paths::source_root() / "scripts" / "package.sh").string(), "1.0.4", "--out", out.string(), "--server",
                    TAVRIN_TEST_SERVER_BINARY, "--updater", TAVRIN_TEST_UPDATER, "--chat", (out / "chat").string()});
  EXPECT_NE(run.status, 0) << run.out;
  EXPECT_NE(run.err.find("cannot find library libtavrinnowhere.so"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(out / "tavrin-ai-server_1.0.4_amd64.deb"));
  std::error_code ignored;
  fs::remove_all(out, ignored);
}

// The Debian 12 archives that this machine's apt fetches from, as source
// lines: the root comes from the same mirror, and from nowhere else.
std::vector<std::string> machine_mirrors() {
  std::vector<std::string> lines;
  std::stringstream targets(
      run_program_for_test("/usr/bin/apt-get", {"indextargets", "--format", "$(REPO_URI) $(RELEASE) $(COMPONENT)",
                                                "Identifier: Packages"})
          .out);
  for (std::string uri, release, component; targets >> uri >> release >> component;) {
    if (release.starts_with("bookworm")) lines.push_back("deb " + uri + " " + release + " " + component);
  }
  return lines;
}

// The machine's cache folder for the root's tarball: every clone's run reuses it.
fs::path chroot_cache() {
  const char* xdg_cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  return (xdg_cache != nullptr && *xdg_cache != '\0' ? fs::path(xdg_cache)
          : home != nullptr                           ? fs::path(home) / ".cache"
                                                      : test_paths::build_root()) /
         "tavrin-test-chroot";
}

// A Debian 12 root with what the package depends on, the fake systemctl as
// /fake-systemd/bin/systemctl and /proc mounted in a mount namespace of this
// process: nothing outside the root is touched, and the mount goes with the
// process. Its tarball is made once (mmdebstrap, from this machine's
// mirrors) and kept in the machine's cache while it holds every package named.
class DebianRoot {
 public:
  // The tarball, made when missing or short of a package; an error text otherwise.
  static std::expected<fs::path, std::string> tarball(const fs::path& base, const std::vector<std::string>& packages) {
    std::string list;
    for (const std::string& p : packages) list += (list.empty() ? "" : ",") + p;
    const fs::path cache = chroot_cache();
    fs::create_directories(cache);
    // One run at a time makes the tarball; the others wait for it.
    const platform::UniqueFd lock(::open((cache / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) return std::unexpected("the cache folder cannot be locked");
    const fs::path tarball = cache / "bookworm.tar";
    std::string names;
    for (const std::string& p : packages) names += " " + quoted(p);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt == 1 || !fs::exists(tarball)) {
        const fs::path partial = tarball.string() + ".part";
        std::error_code stale;
        fs::remove(partial, stale);
        std::vector<std::string> arguments{"--variant=minbase", "--include=" + list, "--format=tar", "bookworm",
                                           partial.string()};
        const std::vector<std::string> mirrors = machine_mirrors();
        arguments.insert(arguments.end(), mirrors.begin(), mirrors.end());
        const auto made = run_program_for_test("/usr/bin/mmdebstrap", arguments);
        // Its last lines say why.
        if (made.status != 0)
          return std::unexpected("mmdebstrap: " + made.err.substr(made.err.size() > 4000 ? made.err.size() - 4000 : 0));
        fs::rename(partial, tarball);
      }
      // The package list of the tarball, read without unpacking all of it:
      // each package installed there, not merely known to its dpkg.
      const fs::path probe = base / "probe";
      std::error_code ignored;
      fs::remove_all(probe, ignored);
      fs::create_directories(probe);
      if (shell("tar -C " + quoted(probe.string()) + " -xf " + quoted(tarball.string()) +
                " --wildcards '*var/lib/dpkg/*'").status == 0 &&
          shell("states=$(dpkg-query --admindir=" + quoted((probe / "var/lib/dpkg").string()) +
                " -W -f='${db:Status-Abbrev}\\n'" + names + " 2>/dev/null) && ! printf '%s\\n' \"$states\" | grep -qv '^ii'")
                  .status == 0)
        return tarball;
    }
    return std::unexpected("the root lacks packages it was made with");
  }

  // Unpacked anew from the tarball; with `fake_systemd`, a systemd that runs
  // (/run/systemd/system) is the fake systemctl first on PATH; without it,
  // the root's own systemd tools, and no systemd runs.
  DebianRoot(const fs::path& base, const fs::path& tarball, bool fake_systemd) : root_(base / "root") {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    fs::create_directories(root_);
    if (shell("tar -C " + quoted(root_.string()) + " -xf " + quoted(tarball.string())).status != 0) {
      error_ = "the root cannot be unpacked";
      return;
    }
    for (const auto& [name, minor] : std::vector<std::pair<const char*, int>>{{"null", 3}, {"zero", 5}, {"random", 8}, {"urandom", 9}}) {
      const fs::path node = root_ / "dev" / name;
      if (!fs::exists(node) && ::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) error_ = "no device nodes";
    }
    // The root's processes in a PID namespace of their own, whose /proc the
    // root mounts: the updater's search for running chat programs sees them
    // alone, not the chat programs of tests running beside this one. Its
    // PID 1 is a child of this process; commands enter it through nsenter.
    const std::string proc = (root_ / "proc").string();
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      error_ = "no pipe";
      return;
    }
    init_ = static_cast<pid_t>(::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
    if (init_ == 0) {
      // Its PID 1: mounts /proc, then reaps what the services leave behind.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) ::_exit(1);
      (void)!::write(ready[1], "1", 1);
      ::close(ready[1]);
      for (;;) {
        if (::waitpid(-1, nullptr, 0) < 0) ::usleep(100'000);
      }
    }
    ::close(ready[1]);
    char mounted = 0;
    const bool up = init_ > 0 && ::read(ready[0], &mounted, 1) == 1;
    ::close(ready[0]);
    if (!up) {
      error_ = "proc cannot be mounted";
      return;
    }
    proc_mounted_ = true;
    fs::create_directories(root_ / "fake-systemd" / "bin");
    fs::create_directories(root_ / "fake-systemd" / "units");
    fs::copy_file(TAVRIN_FAKE_SYSTEMCTL, root_ / "fake-systemd" / "bin" / "systemctl");
    fs::copy_file(TAVRIN_FAKE_SYSTEMCTL, root_ / "fake-systemd" / "bin" / "systemd-run");
    fs::copy_file(TAVRIN_FAKE_SYSTEMCTL, root_ / "fake-systemd" / "bin" / "journalctl");
    if (fake_systemd) {
      fs::create_directories(root_ / "run" / "systemd" / "system");
      std::ofstream(root_ / "fake-systemd" / "unit-path") << "/etc/systemd/system\n/lib/systemd/system\n";
      std::ofstream(root_ / "fake-systemd" / "runtime-path") << "/run\n";
    }
  }
  ~DebianRoot() {
    if (proc_mounted_) {
      (void)run(std::vector<std::string>{"/fake-systemd/bin/systemctl", "stop", "TavrinAIServer.service"});
      (void)run(std::vector<std::string>{"/fake-systemd/bin/systemctl", "stop", "TavrinAIServerUpdater.service"});
    }
    // Whatever still runs inside goes with the namespace's PID 1.
    if (init_ > 0) {
      ::kill(init_, SIGKILL);
      ::waitpid(init_, nullptr, 0);
    }
    if (!proc_mounted_) return;
    kill_processes_inside();
    if (::umount2((root_ / "proc").c_str(), MNT_DETACH) != 0) return;
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  const std::string& error() const { return error_; }
  const fs::path& path() const { return root_; }
  fs::path at(std::string_view inside) const { return root_ / fs::path(inside).relative_path(); }

  void set_environment(std::vector<std::string> entries) {
    environment_ = std::move(entries);
    std::ofstream out(at("/fake-systemd/environment"), std::ios::trunc);
    for (const std::string& entry : environment_) out << entry << "\n";
  }
  // A command inside the root (and its PID namespace, once there is one),
  // with the environment only.
  ProgramResult run(const std::vector<std::string>& command) const {
    std::vector<std::string> args{root_.string(), "/usr/bin/env", "-i"};
    args.insert(args.end(), environment_.begin(), environment_.end());
    args.insert(args.end(), command.begin(), command.end());
    if (init_ <= 0) return run_program_for_test("/usr/sbin/chroot", args);
    args.insert(args.begin(), {"--target", std::to_string(init_), "--pid", "--", "/usr/sbin/chroot"});
    return run_program_for_test("/usr/bin/nsenter", args);
  }
  // A shell command line inside the root.
  ProgramResult sh(const std::string& command) const { return run({"/bin/sh", "-c", command}); }
  // The services' output, the fake systemctl's calls and the update's journal.
  std::string logs() const {
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(at("/fake-systemd/logs"), error))
      text += "\n--- " + entry.path().filename().string() + "\n" + slurp(entry.path());
    text += "\n--- systemctl calls\n" + slurp(at("/fake-systemd/calls"));
    text += "\n--- journal\n" + slurp(at("/var/lib/Tavrin-AI-Server-Updater/active.json"));
    return text;
  }

 private:
  void kill_processes_inside() const {
    for (int round = 0; round < 50; ++round) {
      bool found = false;
      std::error_code error;
      for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code unreadable;
        const fs::path inside = fs::read_symlink(entry.path() / "root", unreadable);
        if (unreadable || inside != root_) continue;
        found = true;
        ::kill(std::stoi(name), SIGKILL);
      }
      if (!found) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  fs::path root_;
  std::string error_;
  bool proc_mounted_ = false;
  pid_t init_ = -1;
  std::vector<std::string> environment_;
};

// The package names the Depends field lists, first alternatives.
std::vector<std::string> dependency_names(const fs::path& deb) {
  std::vector<std::string> names;
  std::stringstream field(shell("dpkg-deb -f " + quoted(deb.string()) + " Depends").out);
  std::string item;
  while (std::getline(field, item, ',')) {
    item = item.substr(0, item.find('|'));
    item = item.substr(0, item.find('('));
    const auto first = item.find_first_not_of(" \n");
    const auto last = item.find_last_not_of(" \n");
    if (first != std::string::npos) names.push_back(item.substr(first, last - first + 1));
  }
  return names;
}

// A package taken apart, changed by `edit` (a shell command run in its
// tree, md5sums made anew after it) and put together again as `out`.
fs::path repack(const fs::path& deb, const fs::path& out, const std::string& edit) {
  const fs::path tree = out.string() + ".tree";
  const std::string t = quoted(tree.string());
  const auto made = shell("dpkg-deb -R " + quoted(deb.string()) + " " + t + " && cd " + t + " && " + edit +
                          " && find . -path ./DEBIAN -prune -o -type f -printf '%P\\0' | sort -z | xargs -0 md5sum"
                          " > DEBIAN/md5sums && cd / && dpkg-deb -Zxz -z1 --root-owner-group -b " +
                          t + " " + quoted(out.string()) + " >/dev/null");
  EXPECT_EQ(made.status, 0) << made.err;
  return out;
}

// The packages and the root's tarball, made once for every case below.
struct Installables {
  fs::path folder;
  std::map<std::string, fs::path> debs;
  fs::path tarball;
  std::string error;
};
Installables* installables = nullptr;

class DebianInstallation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    installables = new Installables;
    Installables& made = *installables;
    made.folder = make_temporary_folder("debian-packages");
    // The packages at once: each spends most of its time in one
    // single-threaded tool after another.
    std::map<std::string, std::future<fs::path>> building;
    for (const auto& [version, server, updater] :
         std::vector<std::tuple<std::string, fs::path, fs::path>>{{"1.0.4", TAVRIN_TEST_SERVER_BINARY, TAVRIN_TEST_UPDATER},
                                                                  {"1.0.5", TAVRIN_TEST_SERVER_NEXT, TAVRIN_TEST_UPDATER_NEXT},
                                                                  // Its server is the 1.0.5 build: /health never names 1.0.6.
                                                                  {"1.0.6", TAVRIN_TEST_SERVER_NEXT, TAVRIN_TEST_UPDATER_NEXT}}) {
      building[version] = std::async(std::launch::async, [folder = made.folder, version, server, updater] {
        return build_package(folder, version, server, updater);
      });
    }
    for (auto& [version, built] : building) made.debs[version] = built.get();
    for (const auto& [version, deb] : made.debs) {
      if (!fs::exists(deb)) made.error = "no package " + version;
    }
    if (!made.error.empty()) return;
    // The server's unit of 1.0.5 and 1.0.6 names its release: what a
    // running server has of its unit.
    for (const char* version : {"1.0.5", "1.0.6"}) {
      made.debs[version] = repack(made.debs[version], made.folder / (std::string(version) + ".deb"),
                                  "sed -i '/^\\[Service\\]$/a Environment=TAVRIN_TEST_UNIT_RELEASE=" +
                                      std::string(version) + "' lib/systemd/system/TavrinAIServer.service");
    }
    // 1.0.5 with a bundle that no longer names its chat program's bytes: its
    // bundle check fails after dpkg has unpacked it.
    made.debs["1.0.5-unchecked"] =
        repack(made.debs["1.0.5"], made.folder / "unchecked.deb",
               "sed -i 's/\"sha256\":\"[0-9a-f]*\"}]/\"sha256\":\"" + std::string(64, '0') +
                   "\"}]/' opt/tavrin-ai-server/bundle.json");
    // 1.0.7, which dpkg could not configure: it depends on a package that no root has.
    made.debs["1.0.7"] = repack(made.debs["1.0.6"], made.folder / "1.0.7.deb",
                                "sed -i -e 's/^Version: .*/Version: 1.0.7/' -e 's/^Depends: /Depends: tavrin-no-such-package, /'"
                                " DEBIAN/control && sed -i 's/\"1\\.0\\.6\"/\"1.0.7\"/g' opt/tavrin-ai-server/bundle.json");
    // 1.0.5 whose unpack fails: it would overwrite a file of another package.
    // 1.0.5 without its chat program, which its bundle still names; and one
    // whose unit gives its server a word it does not know.
    std::map<std::string, std::future<fs::path>> repacking;
    for (const auto& [name, edit] : std::vector<std::pair<std::string, std::string>>{
             {"1.0.5-unpack-fails", "mkdir -p usr/bin && : > usr/bin/env"},
             {"1.0.5-without-chat", "rm opt/tavrin-ai-server/tavrin-ai-chat"},
             {"1.0.5-refused-argument",
              "sed -i 's/^ExecStart=.*/& \"--bogus\"/' lib/systemd/system/TavrinAIServer.service"}}) {
      repacking[name] = std::async(std::launch::async, [deb = made.debs["1.0.5"], out = made.folder / (name + ".deb"),
                                                        edit] { return repack(deb, out, edit); });
    }
    for (auto& [name, repacked] : repacking) made.debs[name] = repacked.get();
    auto tarball = DebianRoot::tarball(made.folder, dependency_names(made.debs["1.0.4"]));
    if (!tarball) {
      made.error = tarball.error();
      return;
    }
    made.tarball = *tarball;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    if (installables != nullptr) fs::remove_all(installables->folder, ignored);
    delete installables;
    installables = nullptr;
  }

  // A root of its own, with systemd run by the fake systemctl or without a
  // running systemd; the release catalog on loopback.
  void make_root(bool fake_systemd, const std::vector<std::string>& more_environment = {}) {
    ASSERT_EQ(installables->error, "");
    // A mount namespace of this process's own, for /proc of the root, and a
    // network namespace: the server listens on its default port.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(shell("ip link set lo up").status, 0);
    base = make_temporary_folder("debian-installation");
    root = std::make_unique<DebianRoot>(base, installables->tarball, fake_systemd);
    ASSERT_EQ(root->error(), "");

    service = std::make_unique<test_support::FakeHttpsService>(release_ca());
    releases = std::make_unique<test_support::ReleaseFixture>(*service, release_host);
    fs::create_directories(root->at("/etc/tavrin-test"));
    fs::copy_file(release_ca().ca_file, root->at("/etc/tavrin-test/ca.pem"));
    const auto settings = releases->settings();
    std::vector<std::string> environment{"TAVRIN_TEST_UPDATE_ORIGIN=" + settings.origin,
                                         "TAVRIN_TEST_UPDATE_RELEASE_KEY=" +
                                             settings.release_key.substr(0, settings.release_key.size() - 1),
                                         "TAVRIN_TEST_CA_FILE=/etc/tavrin-test/ca.pem",
                                         "TAVRIN_TEST_CONNECT_TO=" + std::string(release_host) + ":443:127.0.0.1:" +
                                             std::to_string(service->port())};
    if (fake_systemd) {
      const std::string path = "/fake-systemd/bin:/usr/sbin:/usr/bin:/sbin:/bin";
      environment.insert(environment.end(), {"PATH=" + path, "TAVRIN_TEST_CHILD_PATH=" + path});
    } else {
      environment.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    }
    environment.insert(environment.end(), more_environment.begin(), more_environment.end());
    root->set_environment(environment);
    // The journal and the snapshots, read from here as the updater keeps them.
    var_lib.emplace(root->at("/var/lib"));
  }
  void TearDown() override {
    root.reset();
    var_lib.reset();
    std::error_code ignored;
    if (!base.empty()) fs::remove_all(base, ignored);
  }

  // The release of a version on the catalog: the package's bytes, signed.
  Release put(const std::string& version) {
    return releases->put_package_release(version, slurp(installables->debs[version]));
  }

  ProgramResult install(const std::string& version) {
    fs::copy_file(installables->debs[version], root->at("/tmp/package.deb"), fs::copy_options::overwrite_existing);
    return root->run({"dpkg", "-i", "/tmp/package.deb"});
  }
  // What dpkg records, with the status letters: "1.0.5 ii ".
  std::string recorded() const {
    return root->run({"dpkg-query", "-W", "-f=${Version} ${db:Status-Abbrev}", "tavrin-ai-server"}).out;
  }
  // dpkg's word on the installed files: nothing when each is as packaged.
  std::string verify() const {
    const auto verified = root->run({"dpkg", "--verify", "tavrin-ai-server"});
    return verified.out + verified.err + (verified.status == 0 ? "" : "status " + std::to_string(verified.status));
  }
  std::string server_pid() const {
    std::string pid = root->sh("systemctl show -p MainPID TavrinAIServer.service | cut -d= -f2").out;
    return pid.substr(0, pid.find('\n'));
  }
  // The running server's environment, one entry a line.
  std::string server_environment() const {
    return root->sh("tr '\\0' '\\n' < /proc/" + server_pid() + "/environ").out;
  }
  // What of the package /run holds: the names there that speak of it.
  std::string run_entries() const {
    return root->sh("ls -a /run | grep -i avrin || true").out;
  }
  std::string active(const std::string& unit) const {
    std::string out = root->run({"systemctl", "is-active", unit}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // A root where systemd runs, 1.0.4 installed by hand and 1.0.5 offered
  // (beside the 1.0.4 that a rollback would need).
  void install_with_an_update_offered() {
    make_root(true);
    put("1.0.4");
    releases->put_latest(put("1.0.5"));
    const auto installed = install("1.0.4");
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err << root->logs();
  }
  // The chat stand-in started from the installed program's place by a shell
  // command that writes its output to /tmp/chat.log; once it runs, the place
  // holds the packaged bytes again, so that the installation still verifies.
  void start_installed_chat(const std::string& command) {
    const fs::path chat = root->at("/opt/tavrin-ai-server/tavrin-ai-chat");
    const fs::path packaged = root->at("/opt/tavrin-ai-chat.packaged");
    fs::copy_file(chat, packaged);
    fs::copy_file(TAVRIN_CHAT_STANDIN, chat, fs::copy_options::overwrite_existing);
    // An earlier chat's "ready" is no word of this one's.
    std::error_code none;
    fs::remove(root->at("/tmp/chat.log"), none);
    ASSERT_EQ(root->sh("(" + command + ") >/tmp/chat.log 2>&1 </dev/null &").status, 0);
    ASSERT_TRUE(eventually([&] { return slurp(root->at("/tmp/chat.log")).find("ready") != std::string::npos; }, 30))
        << slurp(root->at("/tmp/chat.log"));
    fs::rename(packaged, chat);
  }

  static CurlResult curl(std::vector<std::string> more) {
    more.insert(more.begin(), {"-H", "Host: localhost:" + std::to_string(server_port)});
    return run_curl(more);
  }
  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(server_port) + path; }
  static bool eventually(const std::function<bool()>& condition, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  std::string installed_version() const {
    auto out = root->run({std::string(folder) + "/tavrin-ai-server", "--version"}).out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  // Requests the offered update through the server (with `session`, the
  // headers of an administrator's session); the terminal phase the journal reaches.
  std::string update_to(const std::string& version, const std::vector<std::string>& session = {}) {
    request_update(version, session);
    std::string phase;
    eventually(
        [&] {
          const auto journal = read_journal();
          if (!journal || !*journal || (*journal)->version != version) return false;
          phase = (*journal)->phase;
          return phase == "completed" || phase == "failed" || phase == "recovered" || phase == "recovery_required" ||
                 phase == "reboot_required";
        },
        600);
    return phase;
  }

  void request_update(const std::string& version, const std::vector<std::string>& session = {}) {
    // The server keeps its release check for 60 s: the offer may take that long to show.
    CurlResult requested;
    eventually(
        [&] {
          std::vector<std::string> args{"-X", "POST", "-H", "content-type: application/json", "--data",
                                        R"({"offer":")" + version + R"("})", url("/api/v1/updates")};
          args.insert(args.begin(), session.begin(), session.end());
          requested = curl(args);
          return requested.status == 200;
        },
        120);
    EXPECT_EQ(requested.status, 200u) << requested.body << root->logs();
  }
  // The updater's log, as systemd keeps its unit's output; the worker's lines are in it.
  std::string updater_log() const { return slurp(root->at("/fake-systemd/logs/TavrinAIServerUpdater.service.log")); }
  // The last line the updater wrote past `offset` of its log.
  std::string last_line_since(std::size_t offset) const {
    std::string text = updater_log().substr(offset);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  }

  fs::path base;
  std::unique_ptr<DebianRoot> root;
  std::unique_ptr<test_support::FakeHttpsService> service;
  std::unique_ptr<test_support::ReleaseFixture> releases;
  std::optional<ScopedVarLib> var_lib;
};

TEST_F(DebianInstallation, InstallUpdateAndRollBack) {
  make_root(true);
  // The catalog offers 1.0.5, beside the 1.0.4 that a rollback would need.
  put("1.0.4");
  releases->put_latest(put("1.0.5"));

  // 1.0.4 by hand, as an administrator installs it: the units are the package's.
  const auto installed = install("1.0.4");
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err << root->logs();
  for (const char* unit : {"TavrinAIServer.service", "TavrinAIServerUpdater.service"}) {
    EXPECT_TRUE(fs::exists(root->at("/lib/systemd/system/" + std::string(unit)))) << unit;
    EXPECT_FALSE(fs::exists(root->at("/etc/systemd/system/" + std::string(unit)))) << unit;
    EXPECT_TRUE(fs::is_symlink(root->at("/etc/systemd/system/multi-user.target.wants/" + std::string(unit)))) << unit;
  }
  const std::string owner = root->run({"dpkg", "-S", "/lib/systemd/system/TavrinAIServer.service"}).out;
  EXPECT_EQ(owner.rfind("tavrin-ai-server: ", 0), 0u) << owner;
  const std::string account = root->run({"id", "-u", "tavrin-ai-server"}).out;
  ASSERT_FALSE(account.empty()) << "no service account";
  const unsigned uid = static_cast<unsigned>(std::stoul(account));
  EXPECT_NE(uid, 0u);
  struct stat info {};
  ASSERT_EQ(::stat(root->at("/var/lib/Tavrin/AI-Server").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, uid) << "the service account owns the data directory";
  auto config = load_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->server_uid, uid);
  EXPECT_EQ(config->server_executable, std::string(folder) + "/tavrin-ai-server");
  // systemctl start returns once the port answers: no waiting for it here.
  EXPECT_EQ(active("TavrinAIServer.service"), "active") << root->logs();
  EXPECT_EQ(curl({url("/health")}).status, 200u) << root->logs();
  EXPECT_EQ(installed_version(), "1.0.4");
  // The updater answers on its socket, in the folder its unit has systemd make.
  EXPECT_TRUE(fs::is_socket(root->at("/run/Tavrin-AI-Server-Updater/Tavrin-AI-Server-Updater-v1"))) << run_entries();

  // A server that crashes comes back and answers.
  const std::string crashed = server_pid();
  ASSERT_EQ(root->sh("kill -KILL " + crashed).status, 0);
  EXPECT_TRUE(eventually([&] { return server_pid() != crashed && curl({url("/health")}).status == 200; }, 60))
      << root->logs();
  EXPECT_EQ(root->sh("systemctl show -p NRestarts TavrinAIServer.service").out, "NRestarts=1\n");

  // The shortest health timeout the settings allow: 1.0.6 waits it out.
  const CurlResult read = curl({url("/api/v1/settings")});
  auto settings = json::parse_value(read.body);
  ASSERT_TRUE(read.status == 200 && settings && settings->is_object()) << read.body;
  settings->as_object()["update_health_timeout_seconds"] = 30;
  const CurlResult written = curl({"-X", "PUT", "-H", "content-type: application/json", "--data",
                                   json::write_compact(*settings), url("/api/v1/settings")});
  ASSERT_EQ(written.status, 200u) << written.body;

  // 1.0.5 staged and applied by the updater through dpkg, while another
  // front end holds dpkg's lock for a while: the updater waits for it.
  DpkgLockHolder apt(root->at("/var/lib/dpkg/lock-frontend"));
  ASSERT_TRUE(apt.held());
  std::thread releasing([&] {
    eventually([&] { return slurp(root->at("/fake-systemd/logs/TavrinAIServerUpdater.service.log")).find(
                                "dpkg is locked by another process") != std::string::npos; },
               300);
    apt.release();
  });
  const std::string first = update_to("1.0.5");
  releasing.join();
  EXPECT_EQ(first, "completed") << root->logs();
  EXPECT_NE(root->logs().find("dpkg is locked by another process: waiting for it"), std::string::npos) << root->logs();
  EXPECT_EQ(installed_version(), "1.0.5");
  EXPECT_TRUE(fs::exists(root->at("/var/lib/Tavrin-AI-Server-Updater/cache/1.0.5/package.deb")));
  EXPECT_EQ(recorded(), "1.0.5 ii ");
  ASSERT_TRUE(eventually([] { return curl({url("/health")}).status == 200; }, 120)) << root->logs();
  // It runs under the unit that came with it.
  EXPECT_NE(server_environment().find("TAVRIN_TEST_UNIT_RELEASE=1.0.5\n"), std::string::npos) << server_environment();
  EXPECT_EQ(root->sh("systemctl show -p NeedDaemonReload TavrinAIServer.service").out, "NeedDaemonReload=no\n");

  // 1.0.6 never answers its health check as 1.0.6: dpkg puts 1.0.5 back,
  // and the update's last line says what the new server reported.
  releases->put_latest(put("1.0.6"));
  const std::size_t before_1_0_6 = updater_log().size();
  EXPECT_EQ(update_to("1.0.6"), "recovered") << root->logs();
  const Transaction t = read_journal().value().value();
  EXPECT_EQ(t.error, "UPDATE_HEALTH_TIMEOUT");
  EXPECT_EQ(last_line_since(before_1_0_6),
            "The update to 1.0.6 was rolled back: 1.0.5 runs again (recovered); it failed while checking the new "
            "server's health: its last check: /opt/tavrin-ai-server/tavrin-ai-server --version printed 1.0.5, not "
            "1.0.6 (UPDATE_HEALTH_TIMEOUT).")
      << updater_log().substr(before_1_0_6);
  EXPECT_TRUE(t.install_started && t.rollback_attempted && t.rollback_installed && t.rollback_restored);
  EXPECT_EQ(installed_version(), "1.0.5");
  // dpkg's database tells what is on disk: 1.0.5 configured, its files as packaged.
  EXPECT_EQ(recorded(), "1.0.5 ii ");
  EXPECT_EQ(verify(), "");
  const auto snapshot = json::parse_value(slurp(platform::storage_root() / "snapshots" / t.id / "snapshot.json"));
  ASSERT_TRUE(snapshot && snapshot->is_array());
  for (const json::Value& element : snapshot->as_array()) {
    const json::Object& entry = element.as_object();
    const fs::path file = root->at("/var/lib/Tavrin/AI-Server") / std::string(entry.at("name").as_string());
    if (entry.at("existed").as_bool()) {
      EXPECT_EQ(sha256_hex(slurp(file)), entry.at("sha256").as_string()) << file;
    } else {
      EXPECT_FALSE(fs::exists(file)) << file;
    }
  }
  EXPECT_TRUE(eventually([] { return curl({url("/health")}).status == 200; }, 120)) << root->logs();
  // With 1.0.5's unit again, not 1.0.6's.
  EXPECT_NE(server_environment().find("TAVRIN_TEST_UNIT_RELEASE=1.0.5\n"), std::string::npos) << server_environment();

  // 1.0.7 depends on what no root has: refused while everything runs, the
  // open chat program not asked to close, and the updater's log says what is
  // missing.
  const std::string running = server_pid();
  // The chat stand-in runs from the installed program's place.
  ASSERT_NO_FATAL_FAILURE(
      start_installed_chat("/opt/tavrin-ai-server/tavrin-ai-chat close & echo $! >/tmp/chat.pid; wait $!; echo \"exit $?\""));
  releases->put_latest(put("1.0.7"));
  EXPECT_EQ(update_to("1.0.7"), "failed") << root->logs();
  EXPECT_EQ(slurp(root->at("/tmp/chat.log")), "ready\n") << "the chat program was asked to close";
  ASSERT_EQ(root->sh("kill $(cat /tmp/chat.pid)").status, 0);
  ASSERT_TRUE(eventually([&] { return slurp(root->at("/tmp/chat.log")).find("exit") != std::string::npos; }, 30));
  const Transaction refused = read_journal().value().value();
  EXPECT_EQ(refused.error, "UPDATE_DEPENDENCIES_MISSING");
  EXPECT_FALSE(refused.install_started);
  EXPECT_EQ(server_pid(), running) << "the server was stopped";
  EXPECT_NE(root->logs().find("tavrin-ai-server 1.0.7 needs packages that this machine lacks: tavrin-no-such-package. "),
            std::string::npos)
      << root->logs();
  EXPECT_EQ(installed_version(), "1.0.5");
  EXPECT_EQ(recorded(), "1.0.5 ii ");
  EXPECT_EQ(verify(), "");
}

// Another account's shell holding each of the chat's lock files as the
// shell's idiom has it (`flock` on a descriptor of the shell, which then
// becomes a copy of sleep named tavrin-ai-chat whose file it removes), in the
// root's PID namespace: a chat program of a second account starts beside
// them and the update waits for it alone, and dpkg -i completes at once.
TEST_F(DebianInstallation, AnotherAccountsLocksHoldBackNeitherAChatProgramNorAnUpdate) {
  ASSERT_NO_FATAL_FAILURE(install_with_an_update_offered());
  const std::string locks = "/run/tavrin-ai-server";
  // Each in a process group of its own, the groups' ids in /tmp/strangers.
  const std::string end_strangers = "for group in $(cat /tmp/strangers 2>/dev/null); do kill -- -$group; done";
  const auto strangers_hold = [&] {
    ASSERT_EQ(root->sh(end_strangers + "; : >/tmp/strangers; mkdir -p /tmp/own && chmod 0755 /tmp/own && cd " + locks +
                       " && for file in chat-entry.lock chat-running.lock chat-refused.lock; do "
                       "cp /bin/sleep /tmp/own/tavrin-ai-chat; "
                       "setsid runuser -u nobody -- sh -c \"exec 9<$file; flock -x 9; exec /tmp/own/tavrin-ai-chat 600\" "
                       "</dev/null >/dev/null 2>&1 & echo $! >>/tmp/strangers; "
                       "until ! flock -n -x $file true; do sleep 0.1; done; rm /tmp/own/tavrin-ai-chat; done")
                  .status,
              0);
    const std::string seen =
        root->sh("for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" != tavrin-ai-chat ] || readlink $p/exe; done")
            .out;
    const std::string removed = "/tmp/own/tavrin-ai-chat (deleted)\n";
    EXPECT_EQ(seen, removed + removed + removed);
  };
  strangers_hold();
  // The second account's chat program, from the installed path.
  ASSERT_NO_FATAL_FAILURE(
      start_installed_chat("runuser -u daemon -- /opt/tavrin-ai-server/tavrin-ai-chat close; echo \"exit $?\""));
  EXPECT_EQ(update_to("1.0.5"), "completed") << root->logs();
  EXPECT_EQ(installed_version(), "1.0.5");
  EXPECT_EQ(slurp(root->at("/tmp/chat.log")), "ready\nexit 0\n") << "it closed when asked";
  EXPECT_NE(root->logs().find("The update waits for the chat program to close: "
                              "/opt/tavrin-ai-server/tavrin-ai-chat (deleted) (pid "),
            std::string::npos)
      << root->logs();
  EXPECT_NE(root->logs().find(", account daemon), until "), std::string::npos) << root->logs();
  // The package's configuration leaves the chat program to this updater.
  EXPECT_EQ(root->logs().find("holds the chat coordination"), std::string::npos) << root->logs();

  // dpkg -i of the same version again runs the upgrade's coordination.
  strangers_hold();
  const auto started = std::chrono::steady_clock::now();
  const auto reinstalled = install("1.0.5");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(reinstalled.status, 0) << reinstalled.out << reinstalled.err;
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_NE(reinstalled.err.find("No chat program runs: the chat coordination is held.\n"), std::string::npos)
      << reinstalled.err;
  EXPECT_EQ(recorded(), "1.0.5 ii ");
  EXPECT_EQ(root->sh(end_strangers).status, 0);
}

// A program named tavrin-ai-chat on another account's FUSE mount without
// allow_other, whose program file root cannot read, holding each of the
// chat's lock files: an update and dpkg -i complete. The machine's
// /dev/fuse may be root's alone; in this test's mount namespace a node open
// to every account stands in its place, as Debian's udev makes it.
TEST_F(DebianInstallation, AChatNamedProgramRootCannotReadHoldsNothingBack) {
  ASSERT_NO_FATAL_FAILURE(install_with_an_update_offered());
  // The account reaches its folder in the root.
  fs::permissions(base, static_cast<fs::perms>(0755));
  const fs::path node = base / "fuse";
  ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0666, makedev(10, 229)), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(node.c_str(), 0666), 0);
  ASSERT_EQ(::mount(node.c_str(), "/dev/fuse", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(root->sh("mkdir -p /home/fuse/source /home/fuse/mounted && cp /bin/sleep /home/fuse/source/tavrin-ai-chat && "
                     "chown -R nobody /home/fuse")
                .status,
            0);
  const fs::path mounted = root->at("/home/fuse/mounted");
  const auto mount = shell("runuser -u nobody -- bindfs --no-allow-other " + quoted(root->at("/home/fuse/source").string()) +
                           " " + quoted(mounted.string()));
  ASSERT_EQ(mount.status, 0) << mount.err;
  const auto hold = [&] {
    return root->sh("for group in $(cat /tmp/strangers 2>/dev/null); do kill -- -$group; done; : >/tmp/strangers; "
                    "while grep -qsx tavrin-ai-chat /proc/[0-9]*/comm; do sleep 0.1; done; "
                    "cd /run/tavrin-ai-server && for file in chat-entry.lock chat-running.lock chat-refused.lock; do "
                    "setsid runuser -u nobody -- sh -c \"exec 9<$file; flock -s 9; exec /home/fuse/mounted/tavrin-ai-chat 600\" "
                    "</dev/null >/dev/null 2>&1 & echo $! >>/tmp/strangers; "
                    "until ! flock -n -x $file true; do sleep 0.1; done; done; "
                    "for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" != tavrin-ai-chat ] || "
                    "stat -L $p/exe >/dev/null 2>&1 || echo unreadable; done");
  };
  EXPECT_EQ(hold().out, "unreadable\nunreadable\nunreadable\n");
  EXPECT_EQ(update_to("1.0.5"), "completed") << root->logs();
  EXPECT_EQ(hold().out, "unreadable\nunreadable\nunreadable\n");
  const auto reinstalled = install("1.0.5");
  EXPECT_EQ(reinstalled.status, 0) << reinstalled.out << reinstalled.err;
  EXPECT_EQ(recorded(), "1.0.5 ii ");
  (void)root->sh("for group in $(cat /tmp/strangers); do kill -- -$group; done");
  EXPECT_EQ(::umount2(mounted.c_str(), MNT_DETACH), 0);
  EXPECT_EQ(::umount2("/dev/fuse", MNT_DETACH), 0);
}

// Another account's program run from root's FUSE mount with allow_other
// that stops answering (bindfs, stopped), one holding the chat's running
// lock and one holding nothing: the look at other processes asks that file
// system nothing, so an update through the updater and dpkg -i complete
// within the two minutes, and a chat program of a third account starts.
TEST_F(DebianInstallation, AProgramOnAMountThatStopsAnsweringHoldsNothingBack) {
  ASSERT_NO_FATAL_FAILURE(install_with_an_update_offered());
  fs::permissions(base, static_cast<fs::perms>(0755));
  ASSERT_EQ(root->sh("mkdir -p /home/silent/source /home/silent/mounted && cp /bin/sleep /home/silent/source/tavrin-ai-chat")
                .status,
            0);
  const fs::path mounted = root->at("/home/silent/mounted");
  // In the foreground, so that it is this test's own process to stop; on
  // every way out, the strangers end and the mount answers and goes before
  // the root is taken down.
  struct SilentMount {
    const DebianRoot& root;
    fs::path mounted;
    pid_t bindfs = -1;
    ~SilentMount() {
      (void)root.sh("for group in $(cat /tmp/strangers 2>/dev/null); do kill -- -$group; done");
      ::kill(bindfs, SIGCONT);
      (void)::umount2(mounted.c_str(), MNT_DETACH);
      ::kill(bindfs, SIGTERM);
      ::waitpid(bindfs, nullptr, 0);
    }
  };
  SilentMount mount{*root, mounted, ::fork()};
  if (mount.bindfs == 0) {
    ::execl("/usr/bin/bindfs", "bindfs", "-f", "-o", "allow_other", root->at("/home/silent/source").c_str(),
            mounted.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const pid_t bindfs = mount.bindfs;
  ASSERT_TRUE(eventually([&] { return slurp("/proc/self/mountinfo").find(" " + mounted.string() + " ") != std::string::npos; },
                         30));
  ASSERT_EQ(root->sh(": >/tmp/strangers; cd /run/tavrin-ai-server && "
                     "setsid runuser -u nobody -- sh -c \"exec 9<chat-running.lock; flock -s 9; exec "
                     "/home/silent/mounted/tavrin-ai-chat 600\" </dev/null >/dev/null 2>&1 & echo $! >>/tmp/strangers; "
                     "setsid runuser -u nobody -- /home/silent/mounted/tavrin-ai-chat 600 </dev/null >/dev/null 2>&1 & "
                     "echo $! >>/tmp/strangers")
                .status,
            0);
  const auto running_lock = platform::open_lock_file(root->at("/run/tavrin-ai-server/chat-running.lock"));
  ASSERT_TRUE(running_lock.has_value());
  const auto from_the_mount = [&] {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code unreadable;
      if (fs::read_symlink(entry.path() / "exe", unreadable) == mounted / "tavrin-ai-chat") ++count;
    }
    return count;
  };
  ASSERT_TRUE(eventually([&] { return platform::held_by_another(*running_lock).value_or(false) && from_the_mount() == 2; },
                         30));
  ::kill(bindfs, SIGSTOP);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(update_to("1.0.5"), "completed") << root->logs();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(120));
  const auto reinstalling = std::chrono::steady_clock::now();
  const auto reinstalled = install("1.0.5");
  EXPECT_EQ(reinstalled.status, 0) << reinstalled.out << reinstalled.err;
  EXPECT_LT(std::chrono::steady_clock::now() - reinstalling, std::chrono::seconds(120));
  // Once the installer's guard has let go (within its 250 ms poll), a third account's chat program starts.
  ASSERT_TRUE(eventually(
      [&] {
        const auto entry = platform::open_lock_file(root->at("/run/tavrin-ai-server/chat-entry.lock"));
        return entry && !platform::record_lock_met(*entry, platform::LockMode::shared).value_or(true);
      },
      30));
  ASSERT_NO_FATAL_FAILURE(
      start_installed_chat("runuser -u daemon -- /opt/tavrin-ai-server/tavrin-ai-chat close; echo \"exit $?\""));
}

// Another account's installed chat program stopped at its first
// instruction, under ptrace and through a link of its own: it never asked
// for the chat's lock, so neither dpkg -i nor an update through the
// updater waits for it.
TEST_F(DebianInstallation, AnInstalledChatProgramStoppedAtItsFirstInstructionHoldsNothingBack) {
  ASSERT_NO_FATAL_FAILURE(install_with_an_update_offered());
  fs::copy_file(TAVRIN_STOPPED_START, root->at("/tmp/stopped-start"), fs::copy_options::overwrite_existing);
  std::string stopped_pid;
  const auto stop_a_chat = [&] {
    fs::copy_file(TAVRIN_CHAT_STANDIN, root->at("/opt/tavrin-ai-server/tavrin-ai-chat"), fs::copy_options::overwrite_existing);
    // The log of the one before goes first: only then may its line say that this one stopped.
    const std::string said =
        root->sh("rm -f /tmp/stopped.log && ln -sf /opt/tavrin-ai-server/tavrin-ai-chat /tmp/own-chat || exit 1; "
                 "setsid runuser -u nobody -- /tmp/stopped-start /tmp/own-chat never </dev/null >/tmp/stopped.log "
                 "2>&1 & echo $! >/tmp/stopper; until grep -qs stopped /tmp/stopped.log; do sleep 0.1; done; "
                 "pid=$(cut -d' ' -f2 /tmp/stopped.log); echo $pid; readlink /proc/$pid/exe; cut -d' ' -f3 /proc/$pid/stat")
            .out;
    stopped_pid = said.substr(0, said.find('\n'));
    ASSERT_EQ(said, stopped_pid + "\n/opt/tavrin-ai-server/tavrin-ai-chat\nt\n");
  };
  // Its program's file can be written again once it has ended.
  const auto let_the_chat_go = [&] {
    (void)root->sh("kill $(cat /tmp/stopper)");
    ASSERT_TRUE(eventually([&] { return !fs::exists(root->at("/proc/" + stopped_pid)); }, 30));
  };
  ASSERT_NO_FATAL_FAILURE(stop_a_chat());
  const auto began = std::chrono::steady_clock::now();
  const auto reinstalled = install("1.0.4");
  EXPECT_EQ(reinstalled.status, 0) << reinstalled.out << reinstalled.err;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  EXPECT_NE(reinstalled.err.find("No chat program runs: the chat coordination is held.\n"), std::string::npos)
      << reinstalled.err;
  ASSERT_NO_FATAL_FAILURE(let_the_chat_go());

  ASSERT_NO_FATAL_FAILURE(stop_a_chat());
  const auto updating = std::chrono::steady_clock::now();
  EXPECT_EQ(update_to("1.0.5"), "completed") << root->logs();
  EXPECT_LT(std::chrono::steady_clock::now() - updating, std::chrono::seconds(60));
  ASSERT_NO_FATAL_FAILURE(let_the_chat_go());
}

// A chat program of the release before, which takes flocks where this
// release takes record locks, running from the installed path: the update
// asks it to close, waits for it, and completes once it has gone.
TEST_F(DebianInstallation, AnUpdateWaitsForAChatProgramOfTheReleaseBefore) {
  ASSERT_NO_FATAL_FAILURE(install_with_an_update_offered());
  ASSERT_NO_FATAL_FAILURE(start_installed_chat(
      "/opt/tavrin-ai-server/tavrin-ai-chat never 0 before & echo $! >/tmp/chat.pid; wait $!; echo \"exit $?\""));
  std::thread closing([&] {
    eventually([&] { return root->logs().find("The update waits for the chat program to close: ") != std::string::npos; },
               300);
    (void)root->sh("kill $(cat /tmp/chat.pid)");
  });
  EXPECT_EQ(update_to("1.0.5"), "completed") << root->logs();
  closing.join();
  EXPECT_EQ(installed_version(), "1.0.5");
  EXPECT_NE(root->logs().find("The update waits for the chat program to close: "
                              "/opt/tavrin-ai-server/tavrin-ai-chat (deleted) (pid "),
            std::string::npos)
      << root->logs();
  EXPECT_NE(slurp(root->at("/tmp/chat.log")).find("exit "), std::string::npos);
}

// An update by the updater of the release before, as it held the chat
// program out: flocks on the updaters' lock and on the entry lock, which this
// release's chat program does not take for an update, with dpkg as its
// child. From the configuration of this release on, the guard of this
// release's updater holds the chat program out beside it, until it ends.
TEST_F(DebianInstallation, AnUpdaterOfTheReleaseBeforeKeepsThisReleasesChatProgramOut) {
  ASSERT_NO_FATAL_FAILURE(install_with_an_update_offered());
  fs::copy_file(installables->debs["1.0.5"], root->at("/tmp/package.deb"), fs::copy_options::overwrite_existing);
  const std::string worker =
      "use Fcntl qw(:flock); my $run = '/run/tavrin-ai-server';"
      "open(my $updaters, '<', \"$run/chat-updater.lock\") or die; flock($updaters, LOCK_EX | LOCK_NB) or die;"
      "open(my $entry, '<', \"$run/chat-entry.lock\") or die; flock($entry, LOCK_EX | LOCK_NB) or die;"
      "$ENV{TAVRIN_AI_UPDATER_INSTALL} = 1; $ENV{DEBIAN_FRONTEND} = 'noninteractive';"
      "system('dpkg', '-i', '/tmp/package.deb'); print \"installed $?\\n\"; STDOUT->flush; sleep 5; print \"ended\\n\";";
  ASSERT_EQ(root->sh("install -m 0600 /dev/null /run/tavrin-ai-server/chat-updater.lock && "
                     "(perl -e " + quoted(worker) + " >/tmp/worker.log 2>&1 </dev/null &)")
                .status,
            0);
  ASSERT_TRUE(eventually([&] { return slurp(root->at("/tmp/worker.log")).find("installed ") != std::string::npos; }, 120))
      << slurp(root->at("/tmp/worker.log"));
  const std::string installing = slurp(root->at("/tmp/worker.log"));
  EXPECT_NE(installing.find("installed 0\n"), std::string::npos) << installing;
  EXPECT_NE(installing.find("The updater that installs, /usr/bin/perl (pid "), std::string::npos) << installing;
  EXPECT_NE(installing.find(", account root), holds the chat coordination: the chat program is held out beside it.\n"
                            "No chat program runs: the chat coordination is held.\n"),
            std::string::npos)
      << installing;
  EXPECT_EQ(recorded(), "1.0.5 ii ");
  // This release's chat program, while that updater still runs, and after.
  fs::copy_file(TAVRIN_CHAT_STANDIN, root->at("/opt/tavrin-ai-server/tavrin-ai-chat"), fs::copy_options::overwrite_existing);
  const std::string start = "timeout 2 /opt/tavrin-ai-server/tavrin-ai-chat close; echo \"exit $?\"";
  EXPECT_EQ(root->sh(start).out, "exit 2\n") << "started during the update";
  ASSERT_TRUE(eventually([&] { return slurp(root->at("/tmp/worker.log")).find("ended\n") != std::string::npos; }, 60));
  EXPECT_TRUE(eventually([&] { return root->sh(start).out == "ready\nexit 124\n"; }, 30)) << root->sh(start).out;
}

// The first update from the release before, kept as it was in
// release-before/: its units (the updater's without RuntimeDirectory=) and
// its worker's calls of systemctl, which reloaded nothing after dpkg. The new
// updater starts under the unit still loaded, or the one the package's
// configuration reloaded, and answers on its socket: the update completes.
TEST_F(DebianInstallation, TheFirstUpdateFromTheReleaseBefore) {
  make_root(true);
  const fs::path before = test_paths::source_root() / "ai-updater" / "helper" / "tests" / "release-before";
  installables->debs["1.0.4-before"] =
      repack(installables->debs["1.0.4"], base / "1.0.4-before.deb",
             "cp " + quoted((before / "TavrinAIServer.service").string()) + " " +
                 quoted((before / "TavrinAIServerUpdater.service").string()) + " lib/systemd/system/");
  releases->put_package_release("1.0.4", slurp(installables->debs["1.0.4-before"]));
  releases->put_latest(put("1.0.5"));
  const auto installed = install("1.0.4-before");
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err << root->logs();
  ASSERT_EQ(slurp(root->at("/lib/systemd/system/TavrinAIServerUpdater.service")).find("RuntimeDirectory"),
            std::string::npos);
  fs::rename(root->at("/fake-systemd/bin/systemctl"), root->at("/fake-systemd/bin/systemctl.fake"));
  fs::copy_file(before / "worker-systemctl", root->at("/fake-systemd/bin/systemctl"));

  EXPECT_EQ(update_to("1.0.5"), "completed") << root->logs();
  EXPECT_EQ(installed_version(), "1.0.5");
  for (const char* unit : {"TavrinAIServer.service", "TavrinAIServerUpdater.service"})
    EXPECT_EQ(root->sh(std::string("systemctl show -p NeedDaemonReload ") + unit).out, "NeedDaemonReload=no\n") << unit;
  EXPECT_TRUE(fs::is_socket(root->at("/run/Tavrin-AI-Server-Updater/Tavrin-AI-Server-Updater-v1"))) << run_entries();
  const auto status = json::parse_value(curl({url("/api/v1/updates")}).body);
  ASSERT_TRUE(status && status->is_object());
  EXPECT_TRUE(status->as_object().at("unavailable_reason").is_null()) << json::write_compact(*status);
}

// A root where systemd does not run (a container, a chroot), with the
// root's own systemd tools.
TEST_F(DebianInstallation, InstallsWhereSystemdDoesNotRun) {
  make_root(false);
  const auto installed = install("1.0.4");
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_NE(installed.out.find("systemd is not running: the services were not started."), std::string::npos)
      << installed.out;
  EXPECT_NE(installed.out.find("tavrin-ai-server: no administrator password is set: every local account may manage "
                               "the server until one is set"),
            std::string::npos)
      << installed.out;
  EXPECT_NE(installed.out.find("Setting it revokes every key with management rights made before, except those the "
                               "administrator keeps.\n"),
            std::string::npos)
      << installed.out;
  EXPECT_EQ(recorded(), "1.0.4 ii ");
  // Enabled for the day systemd runs the root.
  for (const char* unit : {"TavrinAIServer.service", "TavrinAIServerUpdater.service"})
    EXPECT_TRUE(fs::is_symlink(root->at("/etc/systemd/system/multi-user.target.wants/" + std::string(unit)))) << unit;
  // The server by hand, as the unit would run it: its account, its data directory.
  const std::string serve =
      "runuser -u tavrin-ai-server -- sh -c 'echo $$ >/tmp/server.pid; exec /opt/tavrin-ai-server/tavrin-ai-server"
      " --data-dir /var/lib/Tavrin/AI-Server' </dev/null >/tmp/server.log 2>&1 &";
  ASSERT_EQ(root->sh(serve).status, 0);
  ASSERT_TRUE(eventually([] { return curl({url("/health")}).status == 200; }, 60)) << slurp(root->at("/tmp/server.log"));
  // A model laid out beside it as the README has the account do it, from files it can read; the
  // file's header says no context, so the command gives it.
  fs::copy_file(TAVRIN_STANDIN_ENGINE, root->at("/tmp/llama-server"));
  fs::permissions(root->at("/tmp/llama-server"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                     fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(root->at("/tmp/tiny.gguf"), std::ios::binary) << std::string("GGUF\x03\0\0\0", 8) << "weights";
  fs::permissions(root->at("/tmp/tiny.gguf"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                  fs::perms::others_read);
  const auto added = root->sh(
      "runuser -u tavrin-ai-server -- /opt/tavrin-ai-server/add-model.sh --data-dir /var/lib/Tavrin/AI-Server"
      " --engine /tmp/llama-server --model /tmp/tiny.gguf --context 4096");
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_NE(added.out.find("A server runs on this data directory and reads its models when it starts: systemctl "
                           "restart TavrinAIServer (or, without systemd, stop the server and start it again)."),
            std::string::npos)
      << added.out;
  EXPECT_EQ(root->sh("stat -c %U /var/lib/Tavrin/AI-Server/models/tiny/model.gguf").out, "tavrin-ai-server\n");
  // Started again, it serves the model.
  ASSERT_EQ(root->sh("kill -INT $(cat /tmp/server.pid)").status, 0);
  ASSERT_TRUE(eventually([&] { return root->sh("kill -0 $(cat /tmp/server.pid) 2>/dev/null").status != 0; }, 60));
  ASSERT_EQ(root->sh(serve).status, 0);
  ASSERT_TRUE(eventually([] { return curl({url("/health")}).status == 200; }, 60)) << slurp(root->at("/tmp/server.log"));
  const CurlResult chat = curl({"-H", "content-type: application/json", "--data",
                                R"({"model":"tiny","messages":[{"role":"user","content":"Hello"}]})",
                                url("/v1/chat/completions")});
  EXPECT_EQ(chat.status, 200u) << chat.body << slurp(root->at("/tmp/server.log"));
}

// An administrator's edit of the server's unit and mask of the updater's
// survive an upgrade, and nothing is enabled that was disabled.
TEST_F(DebianInstallation, UpgradeKeepsTheAdministratorsUnitChoices) {
  make_root(true);
  ASSERT_EQ(install("1.0.4").status, 0) << root->logs();
  EXPECT_EQ(active("TavrinAIServerUpdater.service"), "active") << root->logs();
  // An administrator password: the upgrade no longer warns of its absence.
  const auto security = json::parse_value(curl({url("/api/v1/security")}).body);
  ASSERT_TRUE(security && security->is_object());
  const CurlResult password =
      curl({"-X", "PUT", "-H", "content-type: application/json", "--data",
            R"({"revision":)" + json::write_compact(security->as_object().at("revision")) +
                R"(,"enabled":true,"username":"admin","password":"a long enough password"})",
            url("/api/v1/security/password")});
  ASSERT_EQ(password.status, 200u) << password.body;
  fs::create_directories(root->at("/etc/systemd/system/TavrinAIServer.service.d"));
  std::ofstream(root->at("/etc/systemd/system/TavrinAIServer.service.d/override.conf"))
      << "[Service]\nEnvironment=TAVRIN_ADMIN_EDIT=kept\n";
  for (const char* verb : {"stop", "disable", "mask"}) {
    const auto done = root->run({"systemctl", verb, "TavrinAIServerUpdater.service"});
    ASSERT_EQ(done.status, 0) << verb << done.err;
  }

  // Another account holds the chat program's entry lock: no chat program
  // runs, and the upgrade goes on.
  ASSERT_EQ(root->sh("setsid runuser -u nobody -- flock -x /run/tavrin-ai-server/chat-entry.lock sleep 600 "
                     "</dev/null >/dev/null 2>&1 &").status, 0);
  ASSERT_TRUE(eventually([&] { return root->sh("grep -q FLOCK /proc/locks").status == 0; }, 30));
  const auto upgraded = install("1.0.5");
  ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err << root->logs();
  EXPECT_EQ(upgraded.out.find("no administrator password is set"), std::string::npos) << upgraded.out;
  EXPECT_EQ(recorded(), "1.0.5 ii ");
  EXPECT_EQ(installed_version(), "1.0.5");
  const fs::path mask = root->at("/etc/systemd/system/TavrinAIServerUpdater.service");
  EXPECT_TRUE(fs::is_symlink(mask) && fs::read_symlink(mask) == "/dev/null") << "the mask is gone";
  EXPECT_FALSE(fs::is_symlink(root->at("/etc/systemd/system/multi-user.target.wants/TavrinAIServerUpdater.service")))
      << "enabled again";
  EXPECT_EQ(active("TavrinAIServerUpdater.service"), "inactive");
  EXPECT_EQ(slurp(root->at("/etc/systemd/system/TavrinAIServer.service.d/override.conf")),
            "[Service]\nEnvironment=TAVRIN_ADMIN_EDIT=kept\n");
  // The restarted server runs with the edit.
  ASSERT_EQ(active("TavrinAIServer.service"), "active") << root->logs();
  EXPECT_NE(server_environment().find("TAVRIN_ADMIN_EDIT=kept\n"), std::string::npos) << server_environment();
}

// A 1.0.5 whose bundle check fails, where systemd runs (the services it
// would start): dpkg keeps the new version's own files, half-configured,
// with the services stopped, until a good package comes.
TEST_F(DebianInstallation, FailedConfigurationLeavesDpkgConsistent) {
  make_root(true);
  ASSERT_EQ(install("1.0.4").status, 0) << root->logs();
  const auto failed = install("1.0.5-unchecked");
  EXPECT_NE(failed.status, 0) << failed.out << failed.err;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "after the failed configure" : "after dpkg --configure -a");
    EXPECT_EQ(recorded(), "1.0.5 iF ");
    EXPECT_EQ(installed_version(), "1.0.5");
    EXPECT_EQ(verify(), "");
    EXPECT_EQ(active("TavrinAIServer.service"), "inactive");
    if (round == 0) {
      EXPECT_NE(root->run({"dpkg", "--configure", "-a"}).status, 0);
    }
  }
  const auto fixed = install("1.0.5");
  EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
  EXPECT_EQ(recorded(), "1.0.5 ii ");
  EXPECT_EQ(verify(), "");
  EXPECT_EQ(active("TavrinAIServer.service"), "active") << root->logs();
}

// An upgrade whose unpack fails: the services that it stopped run again,
// with the version that stays.
TEST_F(DebianInstallation, AFailedUnpackStartsTheServicesAgain) {
  make_root(true);
  ASSERT_EQ(install("1.0.4").status, 0) << root->logs();
  const auto failed = install("1.0.5-unpack-fails");
  EXPECT_NE(failed.status, 0) << failed.out << failed.err;
  EXPECT_NE(failed.err.find("trying to overwrite '/usr/bin/env'"), std::string::npos) << failed.err;
  EXPECT_EQ(recorded(), "1.0.4 ii ");
  EXPECT_EQ(installed_version(), "1.0.4");
  EXPECT_EQ(verify(), "");
  for (const char* unit : {"TavrinAIServer.service", "TavrinAIServerUpdater.service"})
    EXPECT_EQ(active(unit), "active") << unit << root->logs();
  EXPECT_EQ(curl({url("/health")}).status, 200u) << root->logs();
}

// A policy-rc.d that refuses starts, as image builds and containers have:
// the package installs and enables the services and starts none.
TEST_F(DebianInstallation, APolicyThatRefusesStartsIsHonoured) {
  make_root(true);
  std::ofstream(root->at("/usr/sbin/policy-rc.d")) << "#!/bin/sh\nexit 101\n";
  fs::permissions(root->at("/usr/sbin/policy-rc.d"), fs::perms::owner_all);
  const auto installed = install("1.0.4");
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err << root->logs();
  EXPECT_EQ(recorded(), "1.0.4 ii ");
  for (const char* unit : {"TavrinAIServer.service", "TavrinAIServerUpdater.service"}) {
    EXPECT_EQ(active(unit), "inactive") << unit << root->logs();
    EXPECT_TRUE(fs::is_symlink(root->at("/etc/systemd/system/multi-user.target.wants/" + std::string(unit)))) << unit;
  }
}

// Versions before the package shipped its units wrote them into /etc (root's,
// mode 0600). An upgrade removes such a unit and the link that enabled it,
// so that the package's applies and is enabled; a copy the administrator
// made of the other (systemctl edit --full, mode 0644) stays as it is.
TEST_F(DebianInstallation, UpgradeRemovesTheUnitsEarlierVersionsWroteIntoEtc) {
  make_root(true);
  ASSERT_EQ(install("1.0.4").status, 0) << root->logs();
  // As such a version leaves the machine: deb-systemd-helper never ran.
  fs::remove_all(root->at("/var/lib/systemd/deb-systemd-helper-enabled"));
  const fs::path etc = root->at("/etc/systemd/system");
  const fs::path written = etc / "TavrinAIServer.service";
  fs::copy_file(root->at("/lib/systemd/system/TavrinAIServer.service"), written);
  fs::permissions(written, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path link = etc / "multi-user.target.wants/TavrinAIServer.service";
  fs::remove(link);
  fs::create_symlink("/etc/systemd/system/TavrinAIServer.service", link);
  const std::string copy = slurp(root->at("/lib/systemd/system/TavrinAIServerUpdater.service")) +
                           "\n[Service]\nEnvironment=TAVRIN_ADMIN_EDIT=kept\n";
  std::ofstream(etc / "TavrinAIServerUpdater.service") << copy;
  fs::permissions(etc / "TavrinAIServerUpdater.service", fs::perms::owner_read | fs::perms::owner_write |
                                                             fs::perms::group_read | fs::perms::others_read);

  const auto upgraded = install("1.0.5");
  ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err << root->logs();
  EXPECT_FALSE(fs::exists(written));
  EXPECT_TRUE(fs::is_symlink(link) && fs::read_symlink(link) == "/lib/systemd/system/TavrinAIServer.service")
      << "not enabled again";
  EXPECT_EQ(slurp(etc / "TavrinAIServerUpdater.service"), copy);
  EXPECT_EQ(active("TavrinAIServer.service"), "active") << root->logs();
}

// In one root, from 1.0.4: keys made before the administrator's password,
// then each way an update ends, every one offered as 1.0.5 (the server's
// release check keeps the version it saw). The password revokes another
// account's admin key made while management was open, which then can switch
// nothing off; a 1.0.5 without its chat program fails at staging, naming
// the file, with nothing installed; one whose server refuses its command
// line is rolled back, naming the word; one cancelled from the console while
// it waits for a chat program, one its chat program's user stays in, and
// one beside a stray file in the cache, which completes. Each update's last
// line in the updater's log says how it ended and why.
TEST_F(DebianInstallation, EachUpdateEndsWithALineThatSaysHowAndWhy) {
  ASSERT_NO_FATAL_FAILURE(install_with_an_update_offered());
  ASSERT_TRUE(eventually([] { return curl({url("/health")}).status == 200; }, 60)) << root->logs();

  // Another account's admin key, made while every local account manages.
  const fs::path handover = make_temporary_folder("handover");
  const std::string made = test_support::as_unprivileged_user({handover}, [&]() -> std::string {
    const CurlResult key = curl({"-H", "content-type: application/json", "--data",
                                 R"({"name":"alice-made","scopes":["admin"]})", url("/api/v1/clients")});
    if (key.status != 200) return "the key: " + std::to_string(key.status) + " " + key.body;
    std::ofstream(handover / "key") << std::string(json::parse_value(key.body)->at("key").as_string());
    return "";
  });
  ASSERT_EQ(made, "");
  const std::string alice_key = slurp(handover / "key");
  fs::remove_all(handover);
  const CurlResult set = curl({"-X", "PUT", "-H", "content-type: application/json", "--data",
                               R"({"revision":1,"enabled":true,"username":"admin","password":"a password"})",
                               url("/api/v1/security/password")});
  ASSERT_EQ(set.status, 200u) << set.body;
  const auto settled = json::parse_value(set.body);
  ASSERT_TRUE(settled && settled->at("revoked_clients").as_array().size() == 1u) << set.body;
  EXPECT_EQ(settled->at("revoked_clients").as_array()[0].at("name"), json::Value("alice-made"));
  const std::string refused = test_support::as_unprivileged_user({}, [&]() -> std::string {
    const std::string bearer = "authorization: Bearer " + alice_key;
    const CurlResult read = curl({"-H", bearer, url("/api/v1/settings")});
    if (read.status != 401) return "the key read the settings: " + std::to_string(read.status);
    const CurlResult off = curl({"-X", "PUT", "-H", bearer, "-H", "content-type: application/json", "--data",
                                 R"({"revision":2,"enabled":false})", url("/api/v1/security/password")});
    return off.status == 401 ? "" : "the key switched the password off: " + off.body;
  });
  EXPECT_EQ(refused, "");
  ASSERT_EQ(curl({url("/api/v1/settings")}).status, 401u) << "management is closed";
  // The console's headers of a session, signed in anew after each update that restarted the server.
  const auto sign_in = [&] {
    CurlResult login;
    eventually(
        [&] {
          login = curl({"-H", "content-type: application/json", "--data",
                        R"({"username":"admin","password":"a password"})", url("/api/v1/security/login")});
          return login.status == 200;
        },
        120);
    EXPECT_EQ(login.status, 200u) << login.body;
    const auto session = json::parse_value(login.body);
    if (!session || !session->is_object()) return std::vector<std::string>{};
    return std::vector<std::string>{"-H", "cookie: tavrin_session=" + std::string(session->at("token").as_string()),
                                    "-H", "x-csrf-token: " + std::string(session->at("csrf").as_string())};
  };

  const auto offer = [&](const std::string& package) {
    releases->put_latest(releases->put_package_release("1.0.5", slurp(installables->debs[package])));
  };
  const auto phase = [] { return read_journal().value().value().phase; };

  // Without its chat program: refused at staging, naming the file, before dpkg runs.
  offer("1.0.5-without-chat");
  std::size_t from = updater_log().size();
  EXPECT_EQ(update_to("1.0.5", sign_in()), "failed") << root->logs();
  Transaction t = read_journal().value().value();
  EXPECT_EQ(t.error, "UPDATE_BUNDLE_INCOMPLETE");
  EXPECT_FALSE(t.install_started);
  EXPECT_EQ(last_line_since(from),
            "Staging the update to 1.0.5 failed while checking the new release against its bundle: "
            "/opt/tavrin-ai-server/tavrin-ai-chat is not in the package of 1.0.5 (UPDATE_BUNDLE_INCOMPLETE).");
  EXPECT_EQ(updater_log().find("dpkg -i", from), std::string::npos) << "nothing was installed";
  EXPECT_EQ(recorded(), "1.0.4 ii ");
  EXPECT_EQ(installed_version(), "1.0.4");

  // Its server refuses the word its unit gives it: rolled back, the word named.
  offer("1.0.5-refused-argument");
  from = updater_log().size();
  EXPECT_EQ(update_to("1.0.5", sign_in()), "recovered") << root->logs();
  EXPECT_EQ(last_line_since(from),
            "The update to 1.0.5 was rolled back: 1.0.4 runs again (recovered); it failed while starting the "
            "services: systemd failed TavrinAIServer.service (start-limit-hit) instead of starting it; its last "
            "words: UNKNOWN_ARGUMENT --bogus (UPDATE_SERVICE_FAILED).")
      << updater_log().substr(from);
  EXPECT_EQ(recorded(), "1.0.4 ii ");
  ASSERT_TRUE(eventually([] { return curl({url("/health")}).status == 200; }, 120)) << root->logs();

  // Cancelled from the console while it waits for a chat program that stays open.
  offer("1.0.5");
  ASSERT_NO_FATAL_FAILURE(start_installed_chat("/opt/tavrin-ai-server/tavrin-ai-chat never & echo $! >/tmp/chat.pid"));
  from = updater_log().size();
  const std::vector<std::string> console = sign_in();
  request_update("1.0.5", console);
  ASSERT_TRUE(eventually([&] { return updater_log().find("The update waits for the chat program to close", from) !=
                                      std::string::npos; }, 120))
      << root->logs();
  const Transaction waiting = read_journal().value().value();
  const CurlResult cancelled = curl({"-X", "DELETE", "-H", console[1], "-H", console[3], "-H",
                                     "content-type: application/json", url("/api/v1/updates/" + waiting.id)});
  EXPECT_EQ(cancelled.status, 200u) << cancelled.body;
  EXPECT_EQ(phase(), "cancelled");
  // Its worker lets the chat program go and ends (gone, or a zombie), saying nothing more.
  ASSERT_TRUE(waiting.worker_pid);
  const std::string worker_stat = "/proc/" + std::to_string(*waiting.worker_pid) + "/stat";
  EXPECT_TRUE(eventually([&] { return root->sh("grep -qs ') [^Z]' " + worker_stat).status != 0; }, 30));
  EXPECT_EQ(last_line_since(from),
            "The update from 1.0.4 to 1.0.5 is cancelled by the web console: nothing was installed, 1.0.4 runs on.")
      << updater_log().substr(from);
  ASSERT_EQ(root->sh("kill $(cat /tmp/chat.pid)").status, 0);

  // The chat program's user stays.
  ASSERT_NO_FATAL_FAILURE(start_installed_chat("/opt/tavrin-ai-server/tavrin-ai-chat refuse & echo $! >/tmp/chat.pid"));
  from = updater_log().size();
  EXPECT_EQ(update_to("1.0.5", sign_in()), "failed") << root->logs();
  EXPECT_EQ(read_journal().value().value().error, "UPDATE_CHAT_REFUSED");
  const std::string stayed = last_line_since(from);
  // Its program file is the packaged one again, which its process no longer maps: "(deleted)".
  EXPECT_TRUE(stayed.starts_with("The update to 1.0.5 is cancelled before anything was installed, while taking the "
                                 "chat coordination: the chat program's user chose Stay: "
                                 "/opt/tavrin-ai-server/tavrin-ai-chat (deleted) (pid "))
      << stayed;
  EXPECT_TRUE(stayed.ends_with(", account root) (UPDATE_CHAT_REFUSED): 1.0.4 runs on.")) << stayed;
  ASSERT_EQ(root->sh("kill $(cat /tmp/chat.pid)").status, 0);

  // A stray file in the cache stays, named, and the update completes.
  std::ofstream(root->at("/var/lib/Tavrin-AI-Server-Updater/cache/y")) << "left here";
  from = updater_log().size();
  EXPECT_EQ(update_to("1.0.5", sign_in()), "completed") << root->logs();
  EXPECT_NE(updater_log().find("The updater's storage holds /var/lib/Tavrin-AI-Server-Updater/cache/y, which is no "
                               "release's folder: the update leaves it as it is.\n",
                               from),
            std::string::npos)
      << updater_log().substr(from);
  EXPECT_EQ(last_line_since(from), "The update from 1.0.4 to 1.0.5 is completed.") << updater_log().substr(from);
  EXPECT_TRUE(fs::exists(root->at("/var/lib/Tavrin-AI-Server-Updater/cache/y")));
  EXPECT_EQ(installed_version(), "1.0.5");
  EXPECT_EQ(recorded(), "1.0.5 ii ");
}

// A chat program that ignores the request to close keeps the installed
// version on an upgrade and does not keep the package installed on a
// removal; each wait says what it waits for and how long at most (here a
// short wait of the test's updater). The removal leaves dpkg's record of
// the files clean, and a purge then takes the updater's storage, the package
// backups of earlier versions and the managed firewall table, leaves nothing
// of the package in /run, and keeps the data directory and the account.
TEST_F(DebianInstallation, RemovalAndPurge) {
  make_root(true, {"TAVRIN_TEST_CHAT_WAIT_MS=2000"});
  ASSERT_EQ(install("1.0.4").status, 0) << root->logs();
  // The updater's socket folder goes with its service.
  const fs::path socket_folder = root->at("/run/Tavrin-AI-Server-Updater");
  EXPECT_TRUE(fs::is_directory(socket_folder)) << run_entries();
  ASSERT_EQ(root->run({"systemctl", "stop", "TavrinAIServerUpdater.service"}).status, 0);
  EXPECT_FALSE(fs::exists(socket_folder)) << run_entries();
  ASSERT_EQ(root->run({"systemctl", "start", "TavrinAIServerUpdater.service"}).status, 0);
  EXPECT_TRUE(fs::is_directory(socket_folder)) << run_entries();

  fs::copy_file(TAVRIN_CHAT_STANDIN, root->at("/opt/tavrin-ai-server/tavrin-ai-chat"), fs::copy_options::overwrite_existing);
  ASSERT_EQ(root->sh("(/opt/tavrin-ai-server/tavrin-ai-chat never; echo \"exit $?\") >/tmp/chat.log 2>&1 </dev/null &").status, 0);
  ASSERT_TRUE(eventually([&] { return slurp(root->at("/tmp/chat.log")).find("ready") != std::string::npos; }, 30))
      << slurp(root->at("/tmp/chat.log"));
  // It holds its lock where the updater looks, in /run.
  const auto running = platform::open_lock_file(root->at("/run/tavrin-ai-server/chat-running.lock"));
  ASSERT_TRUE(running.has_value());
  EXPECT_TRUE(platform::held_by_another(*running).value_or(false));

  const auto upgraded = install("1.0.5");
  EXPECT_NE(upgraded.status, 0) << upgraded.out << upgraded.err;
  const auto waiting = upgraded.out.find(
      "tavrin-ai-server: asking the chat program to close for the upgrade, if it is open; waiting up to 2 minutes "
      "for it.\n");
  EXPECT_NE(waiting, std::string::npos) << upgraded.out;
  EXPECT_EQ(upgraded.out.find("tavrin-ai-server:"), waiting) << "the first word of the package's scripts";
  // The wait told as it begins, and the program it waited for named at its end.
  for (const char* line : {"The update waits for the chat program to close: /opt/tavrin-ai-server/tavrin-ai-chat (pid ",
                           "\nThe chat program did not close within 2 s: /opt/tavrin-ai-server/tavrin-ai-chat (pid "})
    EXPECT_NE(upgraded.err.find(line), std::string::npos) << line << upgraded.err;
  EXPECT_NE(upgraded.err.find(", account root) (UPDATE_CHAT_CLOSE_TIMEOUT).\n"
                              "UPDATE_CHAT_CLOSE_TIMEOUT\ntavrin-ai-server: the chat program did not close (its user "
                              "declined, or it stayed open for 2 minutes): /opt/tavrin-ai-server/tavrin-ai-chat (pid "),
            std::string::npos)
      << upgraded.err;
  EXPECT_NE(upgraded.err.find(", account root). The installed version stays: close Tavrin AI Chat, then run the "
                              "command again.\n"),
            std::string::npos)
      << upgraded.err;
  EXPECT_EQ(recorded(), "1.0.4 ii ");
  EXPECT_EQ(active("TavrinAIServer.service"), "active") << root->logs();

  fs::create_directories(root->at("/var/lib/Tavrin-AI-Server-Updater/package-backup"));
  ASSERT_EQ(root->run({"nft", "add", "table", "inet", "tavrin_ai_server"}).status, 0);
  const auto removed = root->run({"dpkg", "-r", "tavrin-ai-server"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_NE(removed.out.find("tavrin-ai-server: asking the chat program to close for the removal, if it is open; "
                             "waiting up to 2 minutes for it.\n"),
            std::string::npos)
      << removed.out;
  EXPECT_NE(removed.err.find("it is removed while it runs: close Tavrin AI Chat.\n"), std::string::npos) << removed.err;
  EXPECT_FALSE(fs::exists(root->at("/opt/tavrin-ai-server"))) << "dpkg removes the folder itself";
  struct stat opt {};
  ASSERT_EQ(::lstat(root->at("/opt").c_str(), &opt), 0) << "the removal took /opt";
  EXPECT_TRUE(S_ISDIR(opt.st_mode) && (opt.st_mode & 07777) == 0755 && opt.st_uid == 0);
  EXPECT_EQ(verify(), "");
  EXPECT_EQ(run_entries(), "");
  EXPECT_TRUE(fs::exists(root->at("/var/lib/Tavrin-AI-Server-Updater/config.json"))) << "a removal keeps the storage";
  EXPECT_EQ(root->run({"nft", "list", "table", "inet", "tavrin_ai_server"}).status, 1) << "the managed table stays";
  const std::vector<std::string> units{"TavrinAIServer.service", "TavrinAIServerUpdater.service"};
  for (const std::string& unit : units) {
    const fs::path mask = root->at("/etc/systemd/system/" + unit);
    EXPECT_TRUE(fs::is_symlink(mask) && fs::read_symlink(mask) == "/dev/null") << unit << " is not masked";
  }

  const auto purged = root->run({"dpkg", "--purge", "tavrin-ai-server"});
  EXPECT_EQ(purged.status, 0) << purged.out << purged.err;
  EXPECT_FALSE(fs::exists(root->at("/var/lib/Tavrin-AI-Server-Updater")));
  EXPECT_EQ(run_entries(), "");
  for (const std::string& unit : units) {
    EXPECT_FALSE(fs::is_symlink(root->at("/etc/systemd/system/" + unit))) << unit << " is still masked";
    EXPECT_FALSE(fs::is_symlink(root->at("/etc/systemd/system/multi-user.target.wants/" + unit))) << unit;
  }
  EXPECT_TRUE(fs::is_directory(root->at("/var/lib/Tavrin/AI-Server")));
  EXPECT_EQ(root->run({"id", "-u", "tavrin-ai-server"}).status, 0);
  EXPECT_EQ(root->run({"dpkg-query", "-W", "tavrin-ai-server"}).status, 1) << recorded();
}

}  // namespace
}  // namespace tavrin::updater::testing
