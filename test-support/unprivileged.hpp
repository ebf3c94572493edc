#pragma once
// Runs a check as the unprivileged user `nobody`: file permissions do not
// bind root, and the tests run as root in CI. The folders the check works in
// are handed to that user first, and taken back after.
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>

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

}  // namespace tavrin::test_support
