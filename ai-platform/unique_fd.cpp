/*
 * Closes owned descriptors and raises the process's soft descriptor limit to its hard one.
 */
#include "ai-platform/unique_fd.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace tavrin::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  // fd_ becomes -1 before close runs, so a repeated reset closes nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tavrin::platform
