#pragma once
// A file descriptor that closes itself: the one owner of a descriptor; and
// the process's allowance of descriptors.
#include <utility>

namespace tavrin::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Every connection holds a descriptor, and services start with a soft limit
// of 1024: a program that serves many peers takes what the hard limit allows
// (it never uses select).
void raise_descriptor_limit();

}  // namespace tavrin::platform
