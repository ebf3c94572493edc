// The Debian package as an administrator meets it. Its contents and lintian's
// verdict; then, in a Debian 12 root that the test makes (mmdebstrap, kept as
// a tarball in the user's cache folder between runs), with a PID and a
// network namespace of its own: the package installed with dpkg inside the
// root, its services run by the fake systemctl (no systemd runs as the
// manager of a chroot), an update to 1.0.5 through the real updater from the
// stand-in release catalog, and a 1.0.6 that never becomes healthy rolled
// back to 1.0.5.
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
#include "ai-platform/unique_fd.hpp"
#include "ai-platform/updater_storage.hpp"
#include "ai-updater/contract/transaction.hpp"
#include "ai-updater/helper/tests/stage_test_support.hpp"
#include "ai-updater/contract/updater_config.hpp"
#include "ai-updater/helper/tests/curl_support.hpp"
#include "ai-updater/platform/journal.hpp"
#include "test-support/release_fixtures.hpp"
#include "test-support/test_paths.hpp"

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

// scripts/package.sh with the given programs; the chat program is a text file.
fs::path build_package(const fs::path& out, const std::string& version, const fs::path& server, const fs::path& updater) {
  const fs::path chat = out / ("chat-" + version);
  std::ofstream(chat, std::ios::trunc) << "chat " << version << "\n";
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
  for (const char* name : {"tavrin-ai-server", "tavrin-ai-updater", "tavrin-ai-chat", "bundle.json"}) {
    EXPECT_NE(listing.find("./opt/tavrin-ai-server/" + std::string(name) + "\n"), std::string::npos) << name << listing;
  }
  for (const char* file : {"./usr/share/applications/tavrin-ai-chat.desktop", "./usr/share/icons/hicolor/128x128/apps/tavrin-ai-chat.png",
                           "./usr/share/doc/tavrin-ai-server/copyright"})
    EXPECT_NE(listing.find(file), std::string::npos) << file;
  EXPECT_EQ(listing.find(".exe"), std::string::npos) << listing;
  EXPECT_NE(listing.find("-rwxr-xr-x root/root"), std::string::npos) << listing;

  // The linked libraries, found by dpkg-shlibdeps, libcurl and libsystemd,
  // which the programs open when they need them, and the maintainer scripts.
  const std::string depends = shell("dpkg-deb -f " + quoted(deb.string()) + " Depends").out;
  for (const char* library : {"libc6", "libssl3", "libcurl4", "libsystemd0"})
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

  const auto lint = shell("lintian --tag-display-limit 0 " + quoted(deb.string()) + " 2>&1");
  EXPECT_EQ(lint.out.find("\nE: "), std::string::npos) << lint.out;
  EXPECT_NE(lint.out.rfind("E: ", 0), 0u) << lint.out;
  EXPECT_EQ(lint.out.find("dir-or-file-in-opt"), std::string::npos) << "declared as an override: " << lint.out;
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

// A Debian 12 root with what the package depends on, the fake systemctl as
// /fake-systemd/bin/systemctl and /proc mounted in a mount namespace of this
// process: nothing outside the root is touched, and the mount goes with the
// process.
class DebianRoot {
 public:
  // The tarball of an earlier run is used while it holds every package named.
  DebianRoot(const fs::path& base, const std::vector<std::string>& packages) : root_(base / "root") {
    std::string list;
    for (const std::string& p : packages) list += (list.empty() ? "" : ",") + p;
    // Kept for the machine, not the checkout: every clone's run reuses it.
    const char* xdg_cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    const fs::path cache = (xdg_cache != nullptr && *xdg_cache != '\0' ? fs::path(xdg_cache)
                            : home != nullptr                           ? fs::path(home) / ".cache"
                                                                        : test_paths::build_root()) /
                           "tavrin-test-chroot";
    fs::create_directories(cache);
    // One run at a time makes the tarball; the others wait for it.
    const platform::UniqueFd lock(::open((cache / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
      error_ = "the cache folder cannot be locked";
      return;
    }
    const fs::path tarball = cache / "bookworm.tar";
    for (int attempt = 0;; ++attempt) {
      if (attempt == 2) {
        error_ = "the root lacks packages it was made with";
        return;
      }
      if (attempt == 1 || !fs::exists(tarball)) {
        const fs::path partial = tarball.string() + ".part";
        std::error_code stale;
        fs::remove(partial, stale);
        std::vector<std::string> arguments{"--variant=minbase", "--include=" + list, "--format=tar", "bookworm",
                                           partial.string()};
        const std::vector<std::string> mirrors = machine_mirrors();
        arguments.insert(arguments.end(), mirrors.begin(), mirrors.end());
        const auto made = run_program_for_test("/usr/bin/mmdebstrap", arguments);
        if (made.status != 0) {
          // Its last lines say why.
          error_ = "mmdebstrap: " + made.err.substr(made.err.size() > 4000 ? made.err.size() - 4000 : 0);
          return;
        }
        fs::rename(partial, tarball);
      }
      std::error_code ignored;
      fs::remove_all(root_, ignored);
      fs::create_directories(root_);
      if (shell("tar -C " + quoted(root_.string()) + " -xf " + quoted(tarball.string())).status != 0) {
        error_ = "the root cannot be unpacked";
        return;
      }
      std::vector<std::string> query{"dpkg-query", "-W"};
      query.insert(query.end(), packages.begin(), packages.end());
      if (run(query).status == 0) break;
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
  std::string logs() const {
    std::string text;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(at("/fake-systemd/logs"), error))
      text += "\n--- " + entry.path().filename().string() + "\n" + slurp(entry.path());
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

class DebianInstallation : public ::testing::Test {
 protected:
  void SetUp() override {
    // A mount namespace of this process's own, for /proc of the root.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    base = make_temporary_folder("debian-installation");
    debs = base / "debs";
    fs::create_directories(debs);
    // The three packages at once: each spends most of its time in one
    // single-threaded tool after another.
    std::map<std::string, std::future<fs::path>> building;
    for (const auto& [version, server, updater] :
         std::vector<std::tuple<std::string, fs::path, fs::path>>{{"1.0.4", TAVRIN_TEST_SERVER_BINARY, TAVRIN_TEST_UPDATER},
                                                                  {"1.0.5", TAVRIN_TEST_SERVER_NEXT, TAVRIN_TEST_UPDATER_NEXT},
                                                                  // Its server is the 1.0.5 build: /health never names 1.0.6.
                                                                  {"1.0.6", TAVRIN_TEST_SERVER_NEXT, TAVRIN_TEST_UPDATER_NEXT}}) {
      building[version] = std::async(std::launch::async, [this, version, server, updater] {
        return build_package(debs, version, server, updater);
      });
    }
    for (auto& [version, built] : building) {
      packages[version] = built.get();
      ASSERT_TRUE(fs::exists(packages[version])) << version;
    }
    std::vector<std::string> needed = dependency_names(packages["1.0.4"]);
    root = std::make_unique<DebianRoot>(base, needed);
    ASSERT_EQ(root->error(), "");
    // Then a network namespace of its own, once the root's packages are
    // fetched: the server listens on its default port.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(shell("ip link set lo up").status, 0);

    service = std::make_unique<test_support::FakeHttpsService>(release_ca());
    releases = std::make_unique<test_support::ReleaseFixture>(*service, release_host);
    fs::create_directories(root->at("/etc/tavrin-test"));
    fs::copy_file(release_ca().ca_file, root->at("/etc/tavrin-test/ca.pem"));
    const auto settings = releases->settings();
    const std::string path = "/fake-systemd/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    root->set_environment({"PATH=" + path, "TAVRIN_TEST_CHILD_PATH=" + path, "TAVRIN_TEST_UNIT_FOLDER=/fake-systemd/units",
                           "TAVRIN_TEST_UPDATE_ORIGIN=" + settings.origin,
                           "TAVRIN_TEST_UPDATE_RELEASE_KEY=" + settings.release_key.substr(0, settings.release_key.size() - 1),
                           "TAVRIN_TEST_CA_FILE=/etc/tavrin-test/ca.pem",
                           "TAVRIN_TEST_CONNECT_TO=" + std::string(release_host) + ":443:127.0.0.1:" +
                               std::to_string(service->port())});
    // The journal and the snapshots, read from here as the updater keeps them.
    if (const char* old = std::getenv("PROGRAMDATA")) previous = old;
    ::setenv("PROGRAMDATA", root->at("/var/lib").c_str(), 1);
  }
  void TearDown() override {
    root.reset();
    if (previous) {
      ::setenv("PROGRAMDATA", previous->c_str(), 1);
    } else {
      ::unsetenv("PROGRAMDATA");
    }
    std::error_code ignored;
    if (!base.empty()) fs::remove_all(base, ignored);
  }

  // The release of a version on the catalog: the package's bytes, signed.
  Release put(const std::string& version) { return releases->put_package_release(version, slurp(packages[version])); }

  ProgramResult install(const std::string& version) {
    fs::copy_file(packages[version], root->at("/tmp/package.deb"), fs::copy_options::overwrite_existing);
    return root->run({"dpkg", "-i", "/tmp/package.deb"});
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
  // Requests the offered update through the server; the terminal phase the journal reaches.
  std::string update_to(const std::string& version) {
    // The server keeps its release check for 60 s: the offer may take that long to show.
    CurlResult requested;
    eventually(
        [&] {
          requested = curl({"-X", "POST", "-H", "content-type: application/json", "--data",
                            R"({"offer":")" + version + R"("})", url("/api/v1/updates")});
          return requested.status == 200;
        },
        120);
    EXPECT_EQ(requested.status, 200u) << requested.body << root->logs();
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

  fs::path base;
  fs::path debs;
  std::map<std::string, fs::path> packages;
  std::unique_ptr<DebianRoot> root;
  std::unique_ptr<test_support::FakeHttpsService> service;
  std::unique_ptr<test_support::ReleaseFixture> releases;
  std::optional<std::string> previous;
};

TEST_F(DebianInstallation, InstallUpdateAndRollBack) {
  // The catalog offers 1.0.5, beside the 1.0.4 that a rollback would need.
  put("1.0.4");
  releases->put_latest(put("1.0.5"));

  // 1.0.4 by hand, as an administrator installs it.
  const auto installed = install("1.0.4");
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err << root->logs();
  for (const char* unit : {"TavrinAIServer.service", "TavrinAIServerUpdater.service"})
    EXPECT_TRUE(fs::exists(root->at("/fake-systemd/units/" + std::string(unit)))) << unit;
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
  ASSERT_TRUE(eventually([] { return curl({url("/health")}).status == 200; }, 120)) << root->logs();
  EXPECT_EQ(installed_version(), "1.0.4");
  // The shortest health timeout the settings allow: 1.0.6 waits it out.
  const CurlResult read = curl({url("/api/v1/settings")});
  auto settings = json::parse_value(read.body);
  ASSERT_TRUE(read.status == 200 && settings && settings->is_object()) << read.body;
  settings->as_object()["update_health_timeout_seconds"] = 30;
  const CurlResult written = curl({"-X", "PUT", "-H", "content-type: application/json", "--data",
                                   json::write_compact(*settings), url("/api/v1/settings")});
  ASSERT_EQ(written.status, 200u) << written.body;

  // 1.0.5 staged and applied by the updater through dpkg.
  EXPECT_EQ(update_to("1.0.5"), "completed") << root->logs();
  EXPECT_EQ(installed_version(), "1.0.5");
  EXPECT_TRUE(fs::exists(root->at("/var/lib/Tavrin-AI-Server-Updater/cache/1.0.5/package.deb")));
  EXPECT_NE(root->run({"dpkg-query", "-W", "-f=${Version}", "tavrin-ai-server"}).out.find("1.0.5"), std::string::npos);
  ASSERT_TRUE(eventually([] { return curl({url("/health")}).status == 200; }, 120)) << root->logs();

  // 1.0.6 never answers its health check as 1.0.6: dpkg puts 1.0.5 back.
  releases->put_latest(put("1.0.6"));
  EXPECT_EQ(update_to("1.0.6"), "recovered") << root->logs();
  const Transaction t = read_journal().value().value();
  EXPECT_EQ(t.error, "UPDATE_HEALTH_TIMEOUT");
  EXPECT_TRUE(t.install_started && t.rollback_attempted && t.rollback_installed && t.rollback_restored);
  EXPECT_EQ(installed_version(), "1.0.5");
  // dpkg's database tells what is on disk: 1.0.5 configured, its files as packaged.
  EXPECT_EQ(root->run({"dpkg-query", "-W", "-f=${Version} ${db:Status-Abbrev}", "tavrin-ai-server"}).out, "1.0.5 ii ");
  const auto verified = root->run({"dpkg", "--verify", "tavrin-ai-server"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out, "");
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
}

}  // namespace
}  // namespace tavrin::updater::testing
