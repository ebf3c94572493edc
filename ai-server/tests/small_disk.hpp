#pragma once
// A small file system for a test: a tmpfs over a copy of a folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai-server/tests/server_process.hpp"

namespace tavrin::testing {

// A small file system of its own (a tmpfs in a mount namespace of its own)
// over a copy of a data directory, kept by a process that waits in that
// namespace, so that servers started into it one after another find what
// the last one left. The test reaches it through that process's root.
class SmallDisk {
 public:
  // `room`: the bytes left free once the data directory is in, whatever its
  // engine weighs (a sanitized one is ten times the size).
  SmallDisk(const std::filesystem::path& data, std::uintmax_t room) : inside_(data) {
    const std::string script =
        "copy=$(mktemp -d) && cp -a \"$1\"/. \"$copy\" && mount -t tmpfs -o size=" +
        std::to_string(held_bytes(data) + room) +
        ",mode=0700 tmpfs \"$1\" && cp -a \"$copy\"/. \"$1\" && rm -rf \"$copy\" && echo ready && exec sleep 100000";
    holder_.emplace(std::vector<std::string>{"-m", "--propagation", "private", "sh", "-c", script, "sh", data.string()},
                    ServerLaunch{"/usr/bin/unshare"});
    ready_ = holder_->read_line() == "ready";
  }

  bool ready() const { return ready_; }
  // What the files of a folder take on a tmpfs, a page for each and for each folder at least.
  static std::uintmax_t held_bytes(const std::filesystem::path& folder) {
    constexpr std::uintmax_t page = 4096;
    std::uintmax_t bytes = page;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      const std::uintmax_t size = entry.is_regular_file() ? entry.file_size() : 0;
      bytes += (size + page - 1) / page * page + page;
    }
    return bytes;
  }
  // A server started into the namespace.
  ServerLaunch launch(ServerLaunch launch = {}) const {
    launch.launcher = {"/usr/bin/nsenter", "-t", std::to_string(holder_->pid()), "-m", "--"};
    return launch;
  }
  // The data directory as the servers see it.
  std::filesystem::path data() const {
    return std::filesystem::path("/proc/" + std::to_string(holder_->pid()) + "/root") / inside_.relative_path();
  }
  // Takes what room is left. A refused write gives back the pages it took:
  // filled again before each refusal a test counts on.
  void fill() const {
    const std::string command = "cat /dev/zero >> '" + (data() / "fill").string() + "' 2>/dev/null";
    (void)std::system(command.c_str());
  }
  void make_room() const { std::filesystem::remove(data() / "fill"); }

 private:
  std::filesystem::path inside_;
  std::optional<ServerProcess> holder_;
  bool ready_ = false;
};

}  // namespace tavrin::testing
