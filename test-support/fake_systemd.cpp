/*
 * Builds a private folder tree where one program stands in for systemctl, systemd-run and
 * journalctl, and puts it first on PATH, so that what this process starts finds it before the real
 * tools. The methods themselves don't depend on PATH: they run the copy by its full path and wait
 * for it to end. Between calls nothing is cached here; unit files, added environment and unit
 * states are files under the root.
 */
#include "test-support/fake_systemd.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavrin::test_support {

namespace fs = std::filesystem;

namespace {

// Reads the child's output to its end before waitpid: a child that filled the pipe would otherwise
// block in its write while the parent waited for its exit. Standard error is not captured.
std::string run_capture(const fs::path& program, const std::vector<std::string>& args, int& status) {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ends[1], 1);
    ::close(ends[0]);
    ::close(ends[1]);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  std::string output;
  char buffer[4096];
  ssize_t count = 0;
  while ((count = ::read(ends[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(count));
  ::close(ends[0]);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  // A normal exit gives its code, 127 when execv failed; death by a signal gives -1.
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

}  // namespace

FakeSystemd::FakeSystemd(const fs::path& fake_systemctl, fs::path root) : root_(std::move(root)) {
  fs::create_directories(bin_folder());
  fs::create_directories(unit_folder());
  fs::copy_file(fake_systemctl, bin_folder() / "systemctl", fs::copy_options::overwrite_existing);
  fs::copy_file(fake_systemctl, bin_folder() / "systemd-run", fs::copy_options::overwrite_existing);
  fs::copy_file(fake_systemctl, bin_folder() / "journalctl", fs::copy_options::overwrite_existing);
  // Kept apart from an empty PATH: when the variable is unset, the new value ends in /usr/bin:/bin
  // instead.
  if (const char* path = std::getenv("PATH")) previous_path_ = path;
  const std::string path = bin_folder().string() + ":" + previous_path_.value_or("/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
}

// Units are stopped while the fake can still be run; the root folder itself is left on disk.
FakeSystemd::~FakeSystemd() {
  stop_all();
  if (previous_path_) ::setenv("PATH", previous_path_->c_str(), 1);
}

void FakeSystemd::write_unit(const std::string& name, const std::string& text) const {
  { std::ofstream(unit_folder() / name, std::ios::trunc) << text; }
  (void)systemctl({"daemon-reload"});
}

void FakeSystemd::add_environment(const std::vector<std::string>& entries) const {
  std::ofstream out(root_ / "environment", std::ios::app);
  for (const std::string& entry : entries) out << entry << "\n";
}

std::map<std::string, std::string> FakeSystemd::show(const std::string& name) const {
  int status = 0;
  const std::string text = run_capture(bin_folder() / "systemctl", {"show", name}, status);
  std::map<std::string, std::string> properties;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first '=' alone: "Environment=A=b" becomes "Environment" with the value "A=b".
    // Lines without one are skipped.
    const auto equals = line.find('=');
    if (equals != std::string::npos) properties[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return properties;
}

int FakeSystemd::systemctl(const std::vector<std::string>& args) const {
  int status = 0;
  (void)run_capture(bin_folder() / "systemctl", args, status);
  return status;
}

bool FakeSystemd::wait_for_state(const std::string& name, const std::string& state, int seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // A property the output lacks reads as an empty string, so an unknown unit just keeps the wait
    // going. Each turn starts a process.
    if (show(name)["ActiveState"] == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void FakeSystemd::stop_all() const {
  std::error_code error;
  // With no state folder there is nothing to stop, which makes this harmless to call twice or
  // before any unit ran.
  if (!fs::exists(root_ / "state", error)) return;
  for (const auto& entry : fs::directory_iterator(root_ / "state", error)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".service")) (void)systemctl({"stop", name});
  }
}

}  // namespace tavrin::test_support
