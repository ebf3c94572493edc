#pragma once
// Where this process stands on the cgroup2 hierarchy.
#include <optional>
#include <string>

namespace tavrin::platform {

struct CgroupFolder {
  std::string mount;  // the cgroup2 mount, "/sys/fs/cgroup" or "/sys/fs/cgroup/unified"
  std::string path;   // this process's cgroup below it, "/" for the root
  // The folder itself.
  std::string folder() const { return mount + (path == "/" ? std::string() : path); }
};

// Nothing without a cgroup2 hierarchy (mounted alone, or beside the version 1
// controllers) that holds this process's cgroup.
std::optional<CgroupFolder> own_cgroup_folder();

}  // namespace tavrin::platform
