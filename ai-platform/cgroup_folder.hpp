#pragma once
// Where this process stands on the cgroup hierarchies, as /proc/self/cgroup
// names its cgroups and /proc/self/mountinfo says where each hierarchy is
// mounted (a container sees its own cgroup as a mount's root): the cgroup2
// folder, and the folder of the cpu controller, version 1's where a v1
// hierarchy holds it, else the cgroup2 one.
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::platform {

struct CgroupFolder {
  std::string mount;  // where the hierarchy is mounted, "/sys/fs/cgroup" or "/sys/fs/cgroup/cpu,cpuacct"
  std::string path;   // this process's cgroup below the mount, "/" for the mount itself
  // The folder itself.
  std::string folder() const { return mount + (path == "/" ? std::string() : path); }
};

enum class CgroupVersion { v1, v2 };

struct CpuCgroup {
  CgroupVersion version = CgroupVersion::v2;
  CgroupFolder where;
};

// From the texts of /proc/self/cgroup and /proc/self/mountinfo: the cgroup2
// folder, nothing without a cgroup2 mount that shows this process's cgroup.
std::optional<CgroupFolder> unified_cgroup_folder(std::string_view membership, std::string_view mountinfo);
// The cpu controller's folder: a v1 hierarchy's that lists "cpu", else the
// cgroup2 one; nothing when neither is mounted where this process's is seen.
std::optional<CpuCgroup> cpu_cgroup_folder(std::string_view membership, std::string_view mountinfo);

// The same for this process as it runs now, the folder checked to exist.
std::optional<CgroupFolder> own_cgroup_folder();
std::optional<CpuCgroup> own_cpu_cgroup();

}  // namespace tavrin::platform
