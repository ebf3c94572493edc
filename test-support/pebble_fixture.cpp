/*
 * Brings up pebble and its DNS helper as child processes and stops them again with the fixture's
 * lifetime. Starting goes in a fixed order: listener certificates and ports first, then the
 * configuration file that names them, then the DNS helper, then pebble, which is polled over HTTPS
 * until its directory answers. Just then is the issuing root fetched, since pebble makes it while
 * starting. The fixture owns both process ids; a failure on the way returns nothing, and its
 * destructor stops what was already running.
 */
#include "test-support/pebble_fixture.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

#include "test-support/free_port.hpp"
#include "test-support/test_ca.hpp"

extern char** environ;

namespace tavrin::test_support {

namespace {

namespace fs = std::filesystem;

// The program with its arguments, its output into `log`, the variables added.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra, const fs::path& log) {
  const pid_t pid = ::fork();
  // The parent leaves here with the child's id, or with -1 when the fork failed, which stop()
  // takes as nothing to stop.
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  // putenv keeps the pointer instead of copying; the strings live in the child's copy of `extra`
  // until exec replaces the process. Entries go in order, so a repeated name ends with its last
  // value.
  for (const auto& entry : extra) ::putenv(const_cast<char*>(entry.c_str()));
  std::FILE* out = std::fopen(log.c_str(), "w");
  if (out) {
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(out), 2);
  }
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

// The guard matters: kill with -1 would signal all processes the caller may signal, and with 0 its
// own group. The child is signalled as a group and also directly, as it may not have reached
// setpgid yet. Waiting reaps it, and -1 makes a second call do nothing.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

// Up to a minute: pebble makes its keys and chain as it starts, which a
// loaded two-core machine took more than ten seconds for.
bool wait_for(const std::string& command) {
  // 1200 rounds with 50 ms of sleep make 60 seconds, plus the time the command itself takes.
  for (int i = 0; i < 1200; ++i) {
    if (run_quietly(command)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// curl's -f turns an HTTP status of 400 or above into a failing exit, hence false. The body stands
// between single quotes in a shell command, so it must not contain one.
bool post_json(unsigned short port, const std::string& path, const std::string& body) {
  return run_quietly("curl -sf -X POST -d '" + body + "' http://127.0.0.1:" + std::to_string(port) + path);
}

}  // namespace

bool pebble_available() { return run_quietly("command -v pebble") && run_quietly("command -v pebble-challtestsrv"); }

std::optional<PebbleFixture> PebbleFixture::start(const fs::path& folder, PebbleOptions options) {
  if (!pebble_available()) return std::nullopt;
  auto ca = make_test_ca(folder / "listener", {"localhost"});
  if (!ca) return std::nullopt;
  PebbleFixture fixture;
  fixture.listener_root_ = ca->ca_file;
  fixture.issuing_root_ = folder / "pebble-root.pem";
  fixture.port_ = free_port();
  fixture.dns_management_port_ = free_port();
  const unsigned short dns_port = free_port();
  const unsigned short management = free_port();
  const std::string dns_address = "127.0.0.1:" + std::to_string(dns_port);
  {
    // The block closes the stream, so the configuration is on disk before pebble is started to
    // read it.
    std::ofstream config(folder / "pebble.json");
    config << R"({"pebble":{"listenAddress":"127.0.0.1:)" << fixture.port_
           << R"(","managementListenAddress":"127.0.0.1:)" << management << R"(","certificate":")"
           << ca->certificate.string() << R"(","privateKey":")" << ca->key.string() << R"(","httpPort":)"
           << options.http_port << R"(,"tlsPort":)" << free_port()
           << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false,"certificateValidityPeriod":7776000}})";
  }
  fixture.dns_ = spawn({"pebble-challtestsrv", "-dns01", dns_address, "-management",
                        "127.0.0.1:" + std::to_string(fixture.dns_management_port_), "-http01", "", "-https01", "",
                        "-tlsalpn01", "", "-defaultIPv4", "127.0.0.1"},
                       {}, folder / "challtestsrv.log");
  std::vector<std::string> environment{"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0", "PEBBLE_AUTHZREUSE=0"};
  // The caller's entries follow the defaults, which is what lets them win in spawn().
  environment.insert(environment.end(), options.environment.begin(), options.environment.end());
  fixture.pebble_ = spawn({"pebble", "-config", (folder / "pebble.json").string(), "-dnsserver", dns_address},
                          environment, folder / "pebble.log");
  const std::string trust = " --cacert " + shell_quoted(ca->ca_file) + " ";
  if (!wait_for("curl -sf" + trust + fixture.directory_url())) return std::nullopt;
  if (!run_quietly("curl -sf" + trust + "https://127.0.0.1:" + std::to_string(management) + "/roots/0 -o " +
           shell_quoted(fixture.issuing_root_)))
    return std::nullopt;
  return fixture;
}

// The ids left behind become -1, so the destructor of the moved-from fixture, as when start()
// returns its local one, does not stop the running processes.
PebbleFixture::PebbleFixture(PebbleFixture&& other) noexcept
    : listener_root_(std::move(other.listener_root_)),
      issuing_root_(std::move(other.issuing_root_)),
      port_(other.port_),
      dns_management_port_(other.dns_management_port_),
      pebble_(std::exchange(other.pebble_, -1)),
      dns_(std::exchange(other.dns_, -1)) {}

PebbleFixture::~PebbleFixture() {
  stop(pebble_);
  stop(dns_);
}

std::string PebbleFixture::directory_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }

bool PebbleFixture::set_txt(const std::string& name, const std::string& value) const {
  // The name is passed without its final dot, which is added here: "a.example" is sent as
  // "a.example.".
  return post_json(dns_management_port_, "/set-txt", R"({"host":")" + name + R"(.","value":")" + value + R"("})");
}

bool PebbleFixture::clear_txt(const std::string& name) const {
  return post_json(dns_management_port_, "/clear-txt", R"({"host":")" + name + R"(."})");
}

}  // namespace tavrin::test_support
