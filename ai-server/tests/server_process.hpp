#pragma once
// Runs the built server as a user would: a child process with its output
// read line by line.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai-platform/tests/platform_test_support.hpp"

namespace tavrin::testing {

struct RunResult {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Which program runs and what it finds in its environment besides the test's.
struct ServerLaunch {
  std::string binary;                    // empty: the shipped server
  std::vector<std::string> environment;  // "NAME=value" entries added
  // A program and its arguments that run the server, such as `ip netns exec
  // NAME`; it must exec the server in its own place.
  std::vector<std::string> launcher;
};

// The test build of the server, which reads TAVRIN_TEST_* variables.
ServerLaunch test_server_launch(std::vector<std::string> environment);

// Runs the server to its end.
RunResult run_server_command(const std::vector<std::string>& args, std::chrono::seconds timeout = std::chrono::seconds(30),
                             const ServerLaunch& launch = {});

class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& args, const ServerLaunch& launch = {});
  ~ServerProcess();

  // The next line of standard output, or nothing when none came in time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string stderr_text();
  void signal(int sig);
  // Waits for the exit; the status, or -1 when it did not end in time.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
  bool exited_ = false;
  int status_ = -1;
};

// A free TCP port on loopback, for a server to bind.
unsigned short free_port();

// A new empty folder under the test's temporary folder.
std::filesystem::path temp_folder(const std::string& name);

using platform::testing::read_file;
using platform::testing::write_file;

// One HTTP/1.1 GET over a fresh connection; the whole answer, headers included.
std::optional<std::string> http_get(const std::string& host, unsigned short port, const std::string& target);

}  // namespace tavrin::testing
