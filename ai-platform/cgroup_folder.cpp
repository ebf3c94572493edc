#include "ai-platform/cgroup_folder.hpp"

#include <sys/stat.h>

#include <vector>

#include "ai-core/text.hpp"
#include "ai-platform/file_text.hpp"

namespace tavrin::platform {

namespace {

bool lists(std::string_view comma_list, std::string_view word) {
  for (const std::string_view part : tavrin::split(comma_list, ','))
    if (part == word) return true;
  return false;
}

// mountinfo writes a space, tab, line feed and backslash of a path as \ooo.
std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto octal = [&](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '7'; };
    if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct Mount {
  std::string root;   // the part of the hierarchy the mount shows
  std::string point;  // where
  std::string_view type;
  std::string_view options;  // the file system's own
};

std::vector<Mount> cgroup_mounts(std::string_view mountinfo) {
  std::vector<Mount> mounts;
  for (const std::string_view line : tavrin::split(mountinfo, '\n')) {
    // id parent dev root point options [optional...] - type source super-options
    const auto fields = tavrin::split(line, ' ');
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 3 >= fields.size()) continue;
    const std::string_view type = fields[dash + 1];
    if (type != "cgroup" && type != "cgroup2") continue;
    mounts.push_back(Mount{unescaped(fields[3]), unescaped(fields[4]), type, fields[dash + 3]});
  }
  return mounts;
}

// The cgroup `path` of the hierarchy as `mount` shows it, when it does.
std::optional<CgroupFolder> seen_through(const Mount& mount, std::string_view path) {
  std::string_view below;
  if (mount.root == "/") {
    below = path;
  } else if (path == mount.root) {
    below = "/";
  } else if (path.starts_with(mount.root) && path.size() > mount.root.size() && path[mount.root.size()] == '/') {
    below = path.substr(mount.root.size());
  } else {
    return std::nullopt;
  }
  if (!below.starts_with('/')) return std::nullopt;
  return CgroupFolder{mount.point, std::string(below)};
}

// The membership line of the cgroup2 hierarchy ("0::/path"), or of the v1
// hierarchy that lists `controller`.
std::optional<std::string_view> membership_path(std::string_view membership, std::optional<std::string_view> controller) {
  for (const std::string_view line : tavrin::split(membership, '\n')) {
    const auto first = line.find(':');
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    const bool unified = line.substr(0, first) == "0" && controllers.empty();
    if (controller ? !unified && lists(controllers, *controller) : unified) return path;
  }
  return std::nullopt;
}

bool is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The first mount of the hierarchy that shows this process's cgroup, and, when
// `existing`, whose folder is there (a mount hidden by another is listed all
// the same).
std::optional<CgroupFolder> folder_of(std::string_view membership, std::string_view mountinfo,
                                      std::optional<std::string_view> controller, bool existing) {
  const auto path = membership_path(membership, controller);
  if (!path) return std::nullopt;
  for (const Mount& mount : cgroup_mounts(mountinfo)) {
    if (controller ? mount.type != "cgroup" || !lists(mount.options, *controller) : mount.type != "cgroup2") continue;
    auto folder = seen_through(mount, *path);
    if (folder && (!existing || is_folder(folder->folder()))) return folder;
  }
  return std::nullopt;
}

std::optional<CpuCgroup> cpu_folder_of(std::string_view membership, std::string_view mountinfo, bool existing) {
  if (auto v1 = folder_of(membership, mountinfo, "cpu", existing)) return CpuCgroup{CgroupVersion::v1, std::move(*v1)};
  if (auto v2 = folder_of(membership, mountinfo, std::nullopt, existing))
    return CpuCgroup{CgroupVersion::v2, std::move(*v2)};
  return std::nullopt;
}

struct OwnTexts {
  std::optional<std::string> membership = read_file_text("/proc/self/cgroup");
  std::optional<std::string> mountinfo = read_file_text("/proc/self/mountinfo");
};

}  // namespace

std::optional<CgroupFolder> unified_cgroup_folder(std::string_view membership, std::string_view mountinfo) {
  return folder_of(membership, mountinfo, std::nullopt, false);
}

std::optional<CpuCgroup> cpu_cgroup_folder(std::string_view membership, std::string_view mountinfo) {
  return cpu_folder_of(membership, mountinfo, false);
}

std::optional<CgroupFolder> own_cgroup_folder() {
  const OwnTexts own;
  if (!own.membership || !own.mountinfo) return std::nullopt;
  return folder_of(*own.membership, *own.mountinfo, std::nullopt, true);
}

std::optional<CpuCgroup> own_cpu_cgroup() {
  const OwnTexts own;
  if (!own.membership || !own.mountinfo) return std::nullopt;
  return cpu_folder_of(*own.membership, *own.mountinfo, true);
}

}  // namespace tavrin::platform
