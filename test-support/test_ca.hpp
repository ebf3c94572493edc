#pragma once
// A certificate authority made for one test run by the `openssl` command,
// and a server certificate it signed for the given host names.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::test_support {

struct TestCa {
  std::filesystem::path ca_file;      // the authority's certificate (PEM)
  std::filesystem::path certificate;  // the server's certificate (PEM)
  std::filesystem::path key;          // the server's private key (PEM)
};

// Nothing when `openssl` fails. 127.0.0.1 is always a subject name.
std::optional<TestCa> make_test_ca(const std::filesystem::path& folder, const std::vector<std::string>& hosts);

// One authority for `host` made once per test process, in a folder removed
// when that process ends. Throws when `openssl` fails.
const TestCa& process_test_ca(const std::string& host);

// Runs a shell command with its output thrown away: whether it exited 0.
bool run_quietly(const std::string& command);

// A path or an argument in single quotes, for a shell command line.
std::string shell_quoted(const std::filesystem::path& path);

}  // namespace tavrin::test_support
