#include "ai-platform/cgroup_folder.hpp"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <string_view>

#include "ai-platform/file_text.hpp"

namespace tavrin::platform {

std::optional<CgroupFolder> own_cgroup_folder() {
  const std::optional<std::string> membership = read_file_text("/proc/self/cgroup");
  if (!membership) return std::nullopt;
  std::string_view rest = *membership;
  std::optional<std::string_view> path;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with("0::/")) path = line.substr(3);
  }
  if (!path) return std::nullopt;
  for (const char* mount : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    struct statfs info {};
    if (::statfs(mount, &info) != 0 || info.f_type != CGROUP2_SUPER_MAGIC) continue;
    CgroupFolder found{mount, std::string(*path)};
    struct stat folder_info {};
    if (::stat(found.folder().c_str(), &folder_info) == 0 && S_ISDIR(folder_info.st_mode)) return found;
  }
  return std::nullopt;
}

}  // namespace tavrin::platform
