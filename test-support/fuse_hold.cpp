#include "test-support/fuse_hold.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cerrno>
#include <cstring>

namespace tavrin::testing {

namespace {

constexpr std::uint64_t held_node = 2;
constexpr char held_name[] = "held";

fuse_attr attributes(std::uint64_t node) {
  fuse_attr attr{};
  attr.ino = node;
  attr.nlink = 1;
  if (node == FUSE_ROOT_ID) {
    attr.mode = S_IFDIR | 0555;
    attr.nlink = 2;
  } else {
    attr.mode = S_IFREG | 0444;
    attr.size = 1;
  }
  return attr;
}

}  // namespace

FuseHold::FuseHold(std::filesystem::path folder) : folder_(std::move(folder)) {
  std::error_code ignored;
  std::filesystem::create_directories(folder_, ignored);
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    failure_ = std::string("/dev/fuse: ") + std::strerror(errno);
    return;
  }
  const std::string options =
      "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
  if (::mount("tavrin-hold", folder_.c_str(), "fuse.tavrin-hold", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    failure_ = std::string("mount: ") + std::strerror(errno);
    ::close(fd);
    return;
  }
  fd_ = fd;
  thread_ = std::thread([this] { serve(); });
}

FuseHold::~FuseHold() {
  if (fd_ < 0) return;
  let_go();
  // Served a while more: what closes its files now still gets its answers.
  ::umount2(folder_.c_str(), MNT_DETACH);
  stopping_ = true;
  thread_.join();
  // Closing the device ends whatever the connection still holds.
  ::close(fd_);
}

std::size_t FuseHold::reads_held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void FuseHold::let_go() {
  std::vector<std::uint64_t> held;
  {
    std::lock_guard lock(mutex_);
    letting_go_ = true;
    held.swap(held_);
  }
  for (const std::uint64_t unique : held) answer(unique, 0, "x", 1);
}

void FuseHold::answer(std::uint64_t unique, int error, const void* payload, std::size_t size) {
  std::vector<char> reply(sizeof(fuse_out_header) + size);
  fuse_out_header header{};
  header.len = static_cast<std::uint32_t>(reply.size());
  header.error = error;
  header.unique = unique;
  std::memcpy(reply.data(), &header, sizeof header);
  if (size > 0) std::memcpy(reply.data() + sizeof header, payload, size);
  [[maybe_unused]] const ssize_t written = ::write(fd_, reply.data(), reply.size());
}

void FuseHold::serve() {
  std::vector<char> buffer(1 << 20);
  std::optional<std::chrono::steady_clock::time_point> stop_at;
  for (;;) {
    if (stopping_ && !stop_at) stop_at = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    if (stop_at && std::chrono::steady_clock::now() >= *stop_at) return;
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    // ENOENT: a request interrupted meanwhile; EAGAIN: taken by no one else, but gone.
    if (n < 0 && (errno == EINTR || errno == ENOENT || errno == EAGAIN)) continue;
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;  // ENODEV: the file system is gone
    fuse_in_header in{};
    std::memcpy(&in, buffer.data(), sizeof in);
    const char* body = buffer.data() + sizeof in;
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in init{};
        std::memcpy(&init, body, std::min<std::size_t>(sizeof init, n - sizeof in));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_write = 4096;
        out.max_background = 4;
        out.congestion_threshold = 4;
        answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_LOOKUP: {
        if (in.nodeid != FUSE_ROOT_ID || std::strcmp(body, held_name) != 0) {
          answer(in.unique, -ENOENT, nullptr, 0);
          break;
        }
        fuse_entry_out out{};
        out.nodeid = held_node;
        out.attr = attributes(held_node);
        answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr = attributes(in.nodeid);
        answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_OPEN: {
        fuse_open_out out{};
        out.fh = 1;
        out.open_flags = FOPEN_DIRECT_IO;
        answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_READ: {
        std::unique_lock lock(mutex_);
        if (!letting_go_) {
          held_.push_back(in.unique);
          break;
        }
        lock.unlock();
        answer(in.unique, 0, "x", 1);
        break;
      }
      case FUSE_FLUSH:
      case FUSE_RELEASE:
        answer(in.unique, 0, nullptr, 0);
        break;
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:  // held reads stay held, signals or not
        break;
      default:
        answer(in.unique, -ENOSYS, nullptr, 0);
    }
  }
}

}  // namespace tavrin::testing
