/*
 * Drives the openssl command to make a throwaway authority and a server certificate signed by it,
 * all as files in one folder. process_test_ca() keeps one such set per host for the life of the
 * process, while make_test_ca() makes a new one at each call.
 */
#include "test-support/test_ca.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace tavrin::test_support {

std::optional<TestCa> make_test_ca(const std::filesystem::path& folder, const std::vector<std::string>& hosts) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::nullopt;
  TestCa ca{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
  const auto ca_key = folder / "ca.key";
  const auto request = folder / "server.csr";
  const auto extensions = folder / "server.ext";
  {
    // The inner scope closes the stream, so the text is on disk before openssl reads it.
    std::ofstream out(extensions);
    out << "subjectAltName=IP:127.0.0.1";
    for (const auto& host : hosts) out << ",DNS:" << host;
    out << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  }
  const std::string curve = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // Each step needs the files of the one before: the authority, then the server's key and request,
  // then the signing. The && chain stops at the first failure. -nodes leaves the keys unencrypted,
  // so openssl asks for no passphrase.
  const bool made =
      run_quietly("openssl req -x509" + curve + " -keyout " + shell_quoted(ca_key) + " -out " + shell_quoted(ca.ca_file) +
          " -days 2 -subj '/CN=Test CA' -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign") &&
      run_quietly("openssl req" + curve + " -keyout " + shell_quoted(ca.key) + " -out " + shell_quoted(request) + " -subj '/CN=" +
          (hosts.empty() ? std::string("localhost") : hosts.front()) + "'") &&
      run_quietly("openssl x509 -req -in " + shell_quoted(request) + " -CA " + shell_quoted(ca.ca_file) + " -CAkey " + shell_quoted(ca_key) +
          " -CAcreateserial -days 2 -out " + shell_quoted(ca.certificate) + " -extfile " + shell_quoted(extensions));
  if (!made) return std::nullopt;
  return ca;
}

namespace {

class ProcessAuthorities {
 public:
  ~ProcessAuthorities() {
    // A forked child that exits normally leaves the folder to its parent.
    if (::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const TestCa& get(const std::string& host) {
    // Held while openssl runs, so two threads asking for the same host get one authority.
    std::lock_guard lock(mutex_);
    if (auto found = made_.find(host); found != made_.end()) return found->second;
    // A failure is not remembered; the next call for this host tries again.
    auto made = make_test_ca(folder_ / host, {host});
    if (!made) throw std::runtime_error("openssl could not make the test authority");
    // Map entries stay in place as others are added, so references already handed out remain
    // valid.
    return made_.emplace(host, *made).first->second;
  }

 private:
  // Named apart from every other process's: in a PID namespace of its own, a
  // test program has the same id as the others.
  static std::filesystem::path new_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-test-ca-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, which then holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no folder for the test authorities");
    return pattern;
  }

  pid_t owner_ = ::getpid();
  std::filesystem::path folder_ = new_folder();
  std::mutex mutex_;
  std::map<std::string, TestCa> made_;
};

}  // namespace

const TestCa& process_test_ca(const std::string& host) {
  // Created at the first call and destroyed at normal process exit, which removes the folder;
  // returned references hold until then.
  static ProcessAuthorities authorities;
  return authorities.get(host);
}

bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string shell_quoted(const std::filesystem::path& path) {
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
  // added and the text reopened: it's becomes 'it'\''s'.
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace tavrin::test_support
