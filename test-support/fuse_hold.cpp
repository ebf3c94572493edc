/*
 * Speaks the FUSE protocol directly: the constructor mounts with a /dev/fuse descriptor and starts
 * a thread that reads the kernel's requests and writes the answers. Reads of `held` are parked by
 * request id until let_go answers them, while reads of `slow` queue up for the serving thread to
 * answer at the set pace. The mutex covers both lists, the letting-go flag and the pacing, which
 * the test's threads and the serving thread share. fd_ stays -1 unless the mount succeeded, and
 * the destructor goes by that.
 */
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

// Node 1 is the root in FUSE, so the files are numbered from 2.
constexpr std::uint64_t held_node = 2;
constexpr std::uint64_t slow_node = 3;
constexpr char held_name[] = "held";
constexpr char slow_name[] = "slow";

fuse_attr attributes(std::uint64_t node, std::uint64_t slow_size) {
  fuse_attr attr{};
  attr.ino = node;
  attr.nlink = 1;
  if (node == FUSE_ROOT_ID) {
    attr.mode = S_IFDIR | 0555;
    attr.nlink = 2;
  } else {
    attr.mode = S_IFREG | 0444;
    // The size of `held` matches the single byte "x" its reads are answered with.
    attr.size = node == slow_node ? slow_size : 1;
    // Rounds up to 512-byte blocks: 513 bytes give 1024 / 512 = 2, and an empty file gives 0.
    attr.blocks = (attr.size + 511) / 512;
  }
  return attr;
}

}  // namespace

FuseHold::FuseHold(std::filesystem::path folder, std::optional<std::filesystem::path> slow_source)
    : folder_(std::move(folder)) {
  std::error_code ignored;
  std::filesystem::create_directories(folder_, ignored);
  if (slow_source) {
    slow_source_ = ::open(slow_source->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (slow_source_ < 0 || ::fstat(slow_source_, &info) != 0) {
      failure_ = slow_source->string() + ": " + std::strerror(errno);
      return;
    }
    slow_size_ = static_cast<std::uint64_t>(info.st_size);
  }
  // Non-blocking, because a request can vanish between poll and read; a blocked read would keep
  // the thread from seeing stopping_.
  const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    failure_ = std::string("/dev/fuse: ") + std::strerror(errno);
    return;
  }
  // rootmode is octal, the mode bits of a directory. allow_other lets processes of other users
  // reach the files.
  const std::string options =
      "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
  if (::mount("tavrin-hold", folder_.c_str(), "fuse.tavrin-hold", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    failure_ = std::string("mount: ") + std::strerror(errno);
    ::close(fd);
    return;
  }
  // Set before the thread starts, since serve reads it without a lock.
  fd_ = fd;
  thread_ = std::thread([this] { serve(); });
}

FuseHold::~FuseHold() {
  if (fd_ < 0) {
    if (slow_source_ >= 0) ::close(slow_source_);
    return;
  }
  // Parked reads and the pacing are released first, so that readers waiting in the kernel can
  // finish while the thread still serves.
  let_go();
  set_read_delay(std::chrono::microseconds(0));
  // Served a while more: what closes its files now still gets its answers.
  ::umount2(folder_.c_str(), MNT_DETACH);
  stopping_ = true;
  // The descriptor may only be closed after the join: until then the thread polls it and writes to
  // it.
  thread_.join();
  // Closing the device ends whatever the connection still holds.
  ::close(fd_);
  if (slow_source_ >= 0) ::close(slow_source_);
}

std::size_t FuseHold::reads_held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void FuseHold::let_go() {
  std::vector<std::uint64_t> held;
  {
    // Raising the flag and taking the list under one lock leaves no gap: a read is either in the
    // list taken here or sees the flag and is answered at once. A second call finds the list
    // empty, so no id is answered twice.
    std::lock_guard lock(mutex_);
    letting_go_ = true;
    held.swap(held_);
  }
  for (const std::uint64_t unique : held) answer(unique, 0, "x", 1);
}

void FuseHold::set_read_delay(std::chrono::microseconds delay) {
  std::lock_guard lock(mutex_);
  // A due time already computed keeps the old delay; the new one counts from the next answer.
  read_delay_ = delay;
}

void FuseHold::drop_pages() {
  // The kernel's own invalidation, as a network file system's server sends
  // it when a file changed elsewhere: pages mapped by a process go too.
  struct {
    fuse_out_header header;
    fuse_notify_inval_inode_out body;
  } notice{};
  notice.header.len = sizeof notice;
  // In a notification the error field carries the notice's code, and the request id stays 0, which
  // tells the kernel that this answers no request.
  notice.header.error = FUSE_NOTIFY_INVAL_INODE;
  notice.body.ino = slow_node;
  notice.body.off = 0;
  notice.body.len = 0;  // to the end
  [[maybe_unused]] const ssize_t written = ::write(fd_, &notice, sizeof notice);
}

// Runs on the serving thread. With a delay of 10 ms, three reads queued together are answered at
// about 0, 10 and 20 ms; with no delay the loop empties the queue in one call. The lock is
// released before the file is read, so the test can change the delay meanwhile.
std::optional<std::chrono::steady_clock::duration> FuseHold::answer_due_reads() {
  std::vector<char> bytes;
  for (;;) {
    SlowRead read;
    {
      std::lock_guard lock(mutex_);
      if (slow_waiting_.empty()) return std::nullopt;
      const auto now = std::chrono::steady_clock::now();
      if (now < next_answer_at_) return next_answer_at_ - now;
      read = slow_waiting_.front();
      slow_waiting_.pop_front();
      // The next read is answered a delay after this one, however long it waited.
      next_answer_at_ = now + read_delay_;
    }
    bytes.resize(read.size);
    // At the end of the source this returns fewer bytes than asked, or none, and the shorter reply
    // passes that on.
    const ssize_t n = ::pread(slow_source_, bytes.data(), bytes.size(), static_cast<off_t>(read.offset));
    if (n < 0)
      answer(read.unique, -EIO, nullptr, 0);
    else
      answer(read.unique, 0, bytes.data(), static_cast<std::size_t>(n));
    ++slow_reads_;
  }
}

// The kernel takes a reply as one write, so header and payload are joined in one buffer, with len
// covering both. `error` is 0 or a negative errno.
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
    // Fixed once, on the first turn that sees stopping_, so later turns don't push the end back.
    if (stopping_ && !stop_at) stop_at = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    if (stop_at && std::chrono::steady_clock::now() >= *stop_at) return;
    // The longest sleep, so that a stop or a newly changed state is noticed within about 100 ms.
    int wait_ms = 100;
    // Rounded up: 0.4 ms left waits 1 ms, where 0 would make poll spin. 250 ms left is cut to 100.
    if (const auto next = answer_due_reads())
      wait_ms = static_cast<int>(std::clamp<std::int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(*next).count(), 0, wait_ms));
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, wait_ms) <= 0) continue;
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
        // An older kernel may send a shorter body; the fields it lacks stay zero.
        std::memcpy(&init, body, std::min<std::size_t>(sizeof init, n - sizeof in));
        // max_readahead and flags are left at zero, so no read-ahead is agreed on.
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
        const bool slow = slow_source_ >= 0 && std::strcmp(body, slow_name) == 0;
        if (in.nodeid != FUSE_ROOT_ID || (!slow && std::strcmp(body, held_name) != 0)) {
          answer(in.unique, -ENOENT, nullptr, 0);
          break;
        }
        // The validity times stay zero, so the kernel asks again rather than trusting an old
        // entry.
        fuse_entry_out out{};
        out.nodeid = slow ? slow_node : held_node;
        out.attr = attributes(out.nodeid, slow_size_);
        answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        out.attr = attributes(in.nodeid, slow_size_);
        answer(in.unique, 0, &out, sizeof out);
        break;
      }
      // `held` bypasses the page cache, so that each read of it reaches this thread.
      case FUSE_OPEN: {
        fuse_open_out out{};
        out.fh = in.nodeid;
        // The slow file through the page cache, so that it can be mapped,
        // and kept there until the test drops it.
        out.open_flags = in.nodeid == slow_node ? FOPEN_KEEP_CACHE : FOPEN_DIRECT_IO;
        answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_READ: {
        if (in.nodeid == slow_node) {
          fuse_read_in read{};
          std::memcpy(&read, body, std::min<std::size_t>(sizeof read, n - sizeof in));
          std::lock_guard lock(mutex_);
          // Only queued here; answer_due_reads takes it up at the top of the loop.
          slow_waiting_.push_back({in.unique, read.offset, read.size});
          break;
        }
        // The flag is tested and the id parked under the same lock that let_go takes.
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
      // The protocol expects no reply to these.
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:  // held reads stay held, signals or not
        break;
      default:
        // Still answered, since a caller left without a reply would hang.
        answer(in.unique, -ENOSYS, nullptr, 0);
    }
  }
}

}  // namespace tavrin::testing
