// The vault over a real Secret Service: a private session bus with
// gnome-keyring's secrets component, looked at with secret-tool; and a bus
// on which no Secret Service can start. A process talks to one session bus
// for its life, so each case needs a process of its own (ctest gives it one).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "ai-chat/application/tests/backend_harness.hpp"

namespace {

using namespace tavrin;
using chat::testing::BackendHarness;

// libsecret keeps its first session bus for the life of the process: each
// suite here runs in a process of its own under the test runner.
bool bus_taken = false;

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Output of a command, or nothing when it fails.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// A session bus of its own (no service folders), and what was started on it.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& folder) : folder_(folder) {
    std::filesystem::create_directories(folder_ / "home");
    std::filesystem::create_directories(folder_ / "runtime");
    std::filesystem::permissions(folder_ / "runtime", std::filesystem::perms::owner_all);
    std::ofstream(folder_ / "bus.conf") << "<busconfig><type>session</type><listen>unix:path="
                                        << (folder_ / "bus").string()
                                        << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                                           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                                           "</policy></busconfig>";
    const auto out = run("dbus-daemon --config-file=" + (folder_ / "bus.conf").string() +
                         " --fork --print-address=1 --print-pid=1");
    if (!out) return;
    std::istringstream lines(*out);
    std::getline(lines, address_);
    lines >> bus_pid_;
  }
  ~PrivateBus() {
    if (keyring_pid_ > 0) {
      ::kill(keyring_pid_, SIGTERM);
      ::waitpid(keyring_pid_, nullptr, 0);
    }
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
  }
  bool up() const { return !address_.empty() && bus_pid_ > 0; }
  const std::string& address() const { return address_; }
  std::string environment() const {
    return "env HOME=" + (folder_ / "home").string() + " XDG_RUNTIME_DIR=" + (folder_ / "runtime").string() +
           " DBUS_SESSION_BUS_ADDRESS=" + address_ + " ";
  }
  // gnome-keyring's secrets component, unlocked by a password on its input, or left locked (its
  // keyring made before): no prompter can show on this bus, so an unlock it asks for fails.
  bool start_keyring(bool unlocked = true) {
    int input[2];
    if (::pipe(input) != 0) return false;
    keyring_pid_ = ::fork();
    if (keyring_pid_ == 0) {
      ::dup2(input[0], 0);
      ::close(input[1]);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      ::setenv("HOME", (folder_ / "home").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (folder_ / "runtime").c_str(), 1);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
      if (unlocked)
        ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets", nullptr);
      else
        ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--components=secrets", nullptr);
      ::_exit(127);
    }
    ::close(input[0]);
    const char password[] = "test-keyring-password";
    (void)!::write(input[1], password, sizeof password - 1);
    ::close(input[1]);
    // Ready once it answers on the bus.
    for (int i = 0; i < 100; ++i) {
      if (run(environment() + "secret-tool search --all nothing-here nothing 2>/dev/null; true")) {
        if (run(environment() + "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null")
                .value_or("")
                .find("true") != std::string::npos)
          return true;
      }
      ::usleep(50'000);
    }
    return false;
  }
  void stop_keyring() {
    if (keyring_pid_ <= 0) return;
    ::kill(keyring_pid_, SIGTERM);
    ::waitpid(keyring_pid_, nullptr, 0);
    keyring_pid_ = -1;
  }

 private:
  std::filesystem::path folder_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

class SecretServiceTest : public BackendHarness {
 protected:
  void SetUp() override {
    if (bus_taken) GTEST_SKIP() << "needs a process of its own for its session bus";
    for (const char* program : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool", "dbus-send"})
      if (!have(program)) GTEST_SKIP() << program << " is not installed";
    bus_taken = true;
    BackendHarness::SetUp();
    bus_ = std::make_unique<PrivateBus>(data_.string() + "-bus");
    ASSERT_TRUE(bus_->up()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    other_vault_ = platform::secret_service_vault(std::string(chat::vault_application_id));
    script_default_server();
  }
  void TearDown() override {
    if (!bus_) return;
    BackendHarness::TearDown();
    bus_.reset();
    // The keyring daemon the bus started may still be taking its own sockets
    // out of the folder: a file gone under the walk is tried once more.
    std::error_code gone;
    if (std::filesystem::remove_all(data_.string() + "-bus", gone) == static_cast<std::uintmax_t>(-1))
      std::filesystem::remove_all(data_.string() + "-bus", gone);
  }
  std::unique_ptr<PrivateBus> bus_;
};

TEST_F(SecretServiceTest, KeepsARememberedKeyAsOneItemAndReadsItAtTheNextStart) {
  ASSERT_TRUE(bus_->start_keyring()) << "gnome-keyring-daemon did not come up";
  open_backend();
  const std::string key = "tvk_in_the_keyring_42";
  json::Value snapshot = connect(key, true);
  ASSERT_EQ(snapshot.at("secret_status"), "vault");
  const std::string id(snapshot.at("connection").at("id").as_string());
  const std::string lookup = bus_->environment() + "secret-tool lookup application tavrin-ai-chat connection " + id;
  EXPECT_EQ(run(lookup), key);

  close_backend();
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data_)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(file), {}};
    EXPECT_EQ(content.find(key), std::string::npos) << entry.path();
  }
  open_backend();
  EXPECT_EQ(chat::snapshot_state(*backend_).value().at("secret_status"), "vault");
  EXPECT_EQ(backend_->current_client()->key, key);

  ASSERT_TRUE(run(bus_->environment() + "secret-tool clear application tavrin-ai-chat connection " + id));
  close_backend();
  open_backend();
  snapshot = chat::snapshot_state(*backend_).value();
  EXPECT_EQ(snapshot.at("secret_status"), "required");
  EXPECT_EQ(snapshot.at("connection").at("remembered"), false);
}

// A suite of its own, so that the test runner gives it a process of its own.
class SecretServiceLocked : public SecretServiceTest {};

// The keyring holds the key but stays locked at the next start (its unlock cannot be given): the
// key is "required" because the keyring is locked, not because it holds none; asked again once the
// keyring is unlocked, it gives the key.
TEST_F(SecretServiceLocked, AKeyInALockedKeyringIsNamedAsLockedAndReadOnceItIsUnlocked) {
  ASSERT_TRUE(bus_->start_keyring()) << "gnome-keyring-daemon did not come up";
  open_backend();
  const std::string key = "tvk_behind_a_lock_7";
  const std::string id(connect(key, true).at("connection").at("id").as_string());
  close_backend();
  bus_->stop_keyring();
  ASSERT_TRUE(bus_->start_keyring(false)) << "gnome-keyring-daemon did not come up locked";
  open_backend();
  auto snapshot = chat::snapshot_state(*backend_).value();
  EXPECT_EQ(snapshot.at("secret_status"), "required");
  EXPECT_EQ(snapshot.at("vault_fault"), "locked");
  snapshot = op(R"({"op":"read_key"})").value();
  EXPECT_EQ(snapshot.at("vault_fault"), "locked");

  bus_->stop_keyring();
  ASSERT_TRUE(bus_->start_keyring(true));
  snapshot = op(R"({"op":"read_key"})").value();
  EXPECT_EQ(snapshot.at("secret_status"), "vault");
  EXPECT_TRUE(snapshot.at("vault_fault").is_null());
  EXPECT_EQ(snapshot.at("connection").at("id"), json::Value(id));
  EXPECT_EQ(backend_->current_client()->key, key);
}

class SecretServiceAbsent : public SecretServiceTest {};

TEST_F(SecretServiceAbsent, AStoreFailsAndNothingChanges) {
  open_backend();
  auto tested = op(R"({"op":"test_connection","url":")" + peer_->url() + R"(","key":"k-no-service"})").value();
  const std::string ticket(tested.at("ticket").as_string());
  EXPECT_EQ(op(R"({"op":"save_connection","ticket":")" + ticket + R"(","remember":true})").error().code,
            "VAULT_UNAVAILABLE");
  EXPECT_TRUE(chat::snapshot_state(*backend_).value().at("connection").is_null());
  auto saved = op(R"({"op":"save_connection","ticket":")" + ticket + R"(","remember":false})").value();
  EXPECT_EQ(saved.at("secret_status"), "session");
  EXPECT_FALSE(other_vault_->read(std::string(saved.at("connection").at("id").as_string())));
}

}  // namespace
