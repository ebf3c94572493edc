/*
 * Answers questions about the file system under a path from the mount table, the label links and
 * the stat family of calls. volume_info resolves the path, lets mount_holding pick the table entry
 * for it, and passes that entry's source to label_of, which looks for a label link leading to the
 * same device. The other queries stand alone. volume_info reports failure as absent fields, while
 * the queries that return std::expected hand back the errno.
 */
#include "ai-platform/volumes.hpp"

#include <sys/statvfs.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "ai-core/json/json.hpp"

namespace tavrin::platform {

namespace fs = std::filesystem;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The mount table writes a blank, tab, line feed and backslash as \ooo.
std::string unescape_octal(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
      // A first digit of at most 3 keeps the value within a byte: \377 is 255. "\040" gives 0 * 64
      // + 4 * 8 + 0 = 32, a blank. Anything else after a backslash is copied as it stands.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Label links name unsafe bytes as \xhh.
std::string unescape_hex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      const int high = hex_digit(text[i + 2]), low = hex_digit(text[i + 3]);
      if (high >= 0 && low >= 0) {
        // "\x20" gives 2 * 16 + 0 = 32, a blank.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Runs of blanks yield no empty fields. The views point into the caller's text, which must outlive
// them.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    fields.push_back(line.substr(0, end));
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  }
  return fields;
}

bool holds(std::string_view mount, std::string_view path) {
  if (mount == "/") return !path.empty() && path.front() == '/';
  // The character after the prefix must be a slash: "/mnt/data" holds "/mnt/data/x" but not
  // "/mnt/database". "/" is handled apart because it already ends in that slash.
  return path.starts_with(mount) && (path.size() == mount.size() || path[mount.size()] == '/');
}

struct MountEntry {
  std::string mount_point;
  std::string source;
  std::string type;
};

// The deepest mount holding `path`; of two at the same point the later one,
// which covers the earlier.
std::optional<MountEntry> mount_holding(const std::string& table, std::string_view path) {
  std::optional<MountEntry> best;
  std::string_view rest = table;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::vector<std::string_view> fields = split_blanks(line);
    // Six fixed fields come first, then a varying number of optional ones up to a lone "-". In "40
    // 25 8:2 / /data rw shared:5 - ext4 /dev/sda2 rw" the mount point is field 4 and the separator
    // field 7, so the type is field 8 and the source field 9.
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (fields.size() < 5 || separator + 2 >= fields.size()) continue;
    std::string mount_point = unescape_octal(fields[4]);
    if (!holds(mount_point, path)) continue;
    // Both mount points are prefixes of one path, so equal length means the same point; a strict
    // comparison lets the later line win.
    if (best && mount_point.size() < best->mount_point.size()) continue;
    best = MountEntry{std::move(mount_point), unescape_octal(fields[separator + 2]), std::string(fields[separator + 1])};
  }
  return best;
}

std::optional<std::string> label_of(const std::string& source, const fs::path& labels) {
  // Sources such as "tmpfs" or "server:/export" name no device file and so have no label link.
  if (source.empty() || source.front() != '/') return std::nullopt;
  std::error_code error;
  const fs::path device = fs::canonical(source, error);
  if (error) return std::nullopt;
  for (fs::directory_iterator it(labels, error), end; !error && it != end; it.increment(error)) {
    std::error_code link_error;
    // Both sides are fully resolved, so different names of one device compare equal; a link that
    // does not resolve is passed over.
    if (fs::canonical(it->path(), link_error) != device || link_error) continue;
    std::string label = unescape_hex(it->path().filename().native());
    // The first link to the device decides: an unusable name ends the search without trying
    // another.
    if (label.empty() || !json::is_valid_utf8(label)) return std::nullopt;
    return label;
  }
  return std::nullopt;
}

}  // namespace

VolumeInfo volume_info(const fs::path& path, const VolumeSources& sources) {
  VolumeInfo info;
  std::error_code error;
  // mount_holding compares text, so links and ".." must be resolved first.
  const fs::path resolved = fs::canonical(path, error);
  if (error) return info;
  std::ifstream file(sources.mountinfo, std::ios::binary);
  if (!file) return info;
  const std::string table{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const std::optional<MountEntry> entry = mount_holding(table, resolved.native());
  if (!entry) return info;
  if (json::is_valid_utf8(entry->mount_point)) info.mount = entry->mount_point;
  info.label = label_of(entry->source, sources.labels);
  info.file_system = entry->type;
  if (info.label && info.mount) {
    info.display = *info.label + " (" + *info.mount + ")";
  } else {
    info.display = info.label ? info.label : info.mount;
  }
  return info;
}

std::expected<bool, std::error_code> is_mount_root(const fs::path& path) {
  struct statx status {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_INO, &status) == 0) {
    // The mask tells whether this attribute is reported at all; without that bit a cleared
    // attribute would prove nothing, and the device comparison below decides.
    if (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  } else if (errno != ENOSYS) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  // Kernels before 5.8 do not say; a change of device is what is left to
  // see, and a bind mount of the same file system then passes unseen.
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  fs::path above = path.parent_path();
  // A relative name such as "data" has an empty parent path, which stat would reject.
  if (above.empty()) above = ".";
  if (above == path) return true;  // "/"
  struct stat parent {};
  // The parent is followed if it is a link, unlike the entry itself, because the folder it leads
  // to is what holds the entry.
  if (::stat(above.c_str(), &parent) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return own.st_dev != parent.st_dev;
}

std::expected<std::string, std::error_code> volume_guid_path(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // The key is only built from the device number, such as "/dev/block/8:2"; nothing here opens it
  // or checks that it exists.
  return "/dev/block/" + std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev));
}

std::expected<std::uint64_t, std::error_code> volume_free_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // Widened before multiplying: 2,000,000 blocks of 4096 bytes are 8,192,000,000 bytes, more than
  // 32 bits hold.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

bool hard_link_possible(const fs::path& from, const fs::path& to) {
  std::string made = (from / ".link-probe-XXXXXX").string();
  // mkstemp writes the unique name into `made`, from which the second name is then derived.
  const int fd = ::mkstemp(made.data());
  if (fd < 0) return false;
  ::close(fd);
  const fs::path second = to / (fs::path(made).filename().string() + "-2");
  const bool linked = ::link(made.c_str(), second.c_str()) == 0;
  // Removed only if the link was made here; after a failure that name may belong to an existing
  // file.
  if (linked) ::unlink(second.c_str());
  ::unlink(made.c_str());
  return linked;
}

VolumeProbe system_volume_probe() {
  // The lambda supplies the default `sources`, which a plain function pointer would not carry.
  return VolumeProbe{[](const std::filesystem::path& path) { return volume_info(path); }, volume_guid_path,
                     volume_free_space, hard_link_possible};
}

}  // namespace tavrin::platform
