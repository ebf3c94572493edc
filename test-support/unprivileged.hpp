#pragma once
// Runs a check, or a built program, as the unprivileged user `nobody`: file
// permissions do not bind root, and the tests run as root in CI. The folders
// the check works in are handed to that user first, and taken back after.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <linux/close_range.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tavrin::test_support {

namespace unprivileged_detail {
inline void hand_over(const std::filesystem::path& folder, uid_t uid, gid_t gid) {
  std::error_code ignored;
  (void)!::lchown(folder.c_str(), uid, gid);
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
    (void)!::lchown(it->path().c_str(), uid, gid);
}
}  // namespace unprivileged_detail

// The check returns "" when it holds, else what failed. Run directly when the
// test is not root.
inline std::string as_unprivileged_user(std::initializer_list<std::filesystem::path> folders,
                                        const std::function<std::string()>& check) {
  if (::geteuid() != 0) return check();
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) return "no user nobody on this machine";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  for (const auto& folder : folders) unprivileged_detail::hand_over(folder, uid, gid);
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "could not fork";
  if (child == 0) {
    ::close(report[0]);
    std::string failure;
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
      failure = "could not become nobody";
    else
      failure = check();
    (void)!::write(report[1], failure.data(), failure.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(report[1]);
  std::string failure;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) failure.append(buffer, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (const auto& folder : folders) unprivileged_detail::hand_over(folder, 0, 0);
  if (failure.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    failure = "the unprivileged check ended with status " + std::to_string(status);
  return failure;
}

struct UnprivilegedRun {
  int status = -1;  // the exit code, or -1 when a signal ended the program
  std::string out;
  std::string err;
};

namespace unprivileged_detail {
inline std::string read_all(int file) {
  std::string text;
  ::lseek(file, 0, SEEK_SET);
  char buffer[4096];
  for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(file);
  return text;
}

// This process's environment with `extra` ("NAME=value") in place of the
// entries of the same names.
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    for (const auto& given : extra)
      replaced = replaced || text.substr(0, text.find('=') + 1) == given.substr(0, given.find('=') + 1);
    if (!replaced) entries.emplace_back(text);
  }
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}
}  // namespace unprivileged_detail

// Runs `program` as nobody (as this user when the test is not root), with
// this process's environment plus `extra`, in the root folder, and returns
// what it wrote. The program goes to it as a descriptor opened here: nobody
// need not reach the folder it lies in (a checkout in a 0700 folder, or under
// a 0700 home directory).
inline UnprivilegedRun run_as_unprivileged_user(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::vector<std::string>& extra = {}) {
  UnprivilegedRun result;
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) {
    result.err = "no user nobody on this machine";
    return result;
  }
  const bool root = ::geteuid() == 0;
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const int image = ::open(program.c_str(), O_PATH | O_CLOEXEC);
  const int out = ::memfd_create("out", MFD_CLOEXEC);
  const int err = ::memfd_create("err", MFD_CLOEXEC);
  if (image < 0 || out < 0 || err < 0) {
    result.err = "cannot open " + program.string() + ": " + std::strerror(errno);
    for (const int file : {image, out, err})
      if (file >= 0) ::close(file);
    return result;
  }
  std::vector<std::string> argument_text{program.string()};
  argument_text.insert(argument_text.end(), args.begin(), args.end());
  const std::vector<std::string> environment_text = unprivileged_detail::environment_with(extra);
  std::vector<char*> argv;
  for (const auto& text : argument_text) argv.push_back(const_cast<char*>(text.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& text : environment_text) envp.push_back(const_cast<char*>(text.c_str()));
  envp.push_back(nullptr);
  const std::string exec_failure = "cannot run " + program.string() + " as nobody: ";
  const pid_t child = ::fork();
  if (child == 0) {
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0 || ::dup2(input, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      constexpr char failure[] = "could not become nobody\n";
      (void)!::write(2, failure, sizeof failure - 1);
      ::_exit(126);
    }
    if (::chdir("/") != 0) ::_exit(126);
    // Only the standard three reach the program.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::fexecve(image, argv.data(), envp.data());
    const char* reason = std::strerror(errno);
    (void)!::write(2, exec_failure.data(), exec_failure.size());
    (void)!::write(2, reason, std::strlen(reason));
    ::_exit(127);
  }
  ::close(image);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  result.status = child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = unprivileged_detail::read_all(out);
  result.err = unprivileged_detail::read_all(err);
  return result;
}

}  // namespace tavrin::test_support
