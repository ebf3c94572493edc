#pragma once
// Which file system holds a path: its mount point, label and a stable key.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace tavrin::platform {

struct VolumeInfo {
  std::optional<std::string> mount;    // the mount point holding the path
  std::optional<std::string> label;    // the file system's label, never empty
  std::optional<std::string> display;  // "label (mount)", else the label, else the mount
  std::optional<std::string> file_system;  // the mount's type ("ext4", "nfs4", …)
};

// Where the mount table and the label links are read; tests point them at fixtures.
struct VolumeSources {
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path labels = "/dev/disk/by-label";
};

// All fields are absent when the path cannot be resolved or no mount holds it;
// a mount point or label that is not UTF-8 is absent as well.
VolumeInfo volume_info(const std::filesystem::path& path, const VolumeSources& sources = {});

// Whether the entry itself (not followed if it is a link) is the root of a
// mount: another file system, or a bind mount of any folder, the same file
// system's included. A missing entry is an error.
std::expected<bool, std::error_code> is_mount_root(const std::filesystem::path& path);

// A key equal for every path on one file system ("/dev/block/<major>:<minor>").
std::expected<std::string, std::error_code> volume_guid_path(const std::filesystem::path& path);

// The bytes this account may still write on the file system holding the path
// (statvfs: blocks available to unprivileged users times the fragment size).
std::expected<std::uint64_t, std::error_code> volume_free_space(const std::filesystem::path& path);

// Whether a file of the folder `from` can take a second name in the folder
// `to` (a hard link): one mounted file system that keeps links. Tried with a
// file made for it and removed at once.
bool hard_link_possible(const std::filesystem::path& from, const std::filesystem::path& to);

// The volume queries behind one value, so that tests can stand in for the
// machine's disks. Without `hard_link`, no link is counted on.
struct VolumeProbe {
  std::function<VolumeInfo(const std::filesystem::path&)> info;
  std::function<std::expected<std::string, std::error_code>(const std::filesystem::path&)> guid_path;
  std::function<std::expected<std::uint64_t, std::error_code>(const std::filesystem::path&)> free_space;
  std::function<bool(const std::filesystem::path&, const std::filesystem::path&)> hard_link;
};

// The queries above, on this machine.
VolumeProbe system_volume_probe();

}  // namespace tavrin::platform
