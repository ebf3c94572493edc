#pragma once
// The disk-space assessment of a planned installation, as the installation
// preview writes it. The planner fills these records; the texts it puts in
// status, reason, role and basis are its fixed words, copied as they are.
#include <boost/describe.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai-core/json/record.hpp"

namespace tavrin {

struct CapacityLocation {
  std::string role;  // "engine_installation", "model_installation", "download_cache", "reused_engine"
  std::optional<std::string> path;
  std::optional<bool> exists;  // absent: not checked
  std::optional<std::string> mount_path;
};
BOOST_DESCRIBE_STRUCT(CapacityLocation, (), (role, path, exists, mount_path))

struct CapacityVolume {
  std::string id;  // "volume-" and its number within one assessment
  std::vector<std::string> roles;
  std::optional<std::string> display_name;
  std::optional<std::string> label;
  std::optional<std::string> mount_path;
  std::vector<CapacityLocation> locations;
  std::optional<std::uint64_t> available_bytes;
  std::optional<std::uint64_t> required_peak_additional_bytes;
  std::uint64_t installed_bytes = 0;
  std::uint64_t temporary_bytes = 0;
  std::uint64_t reserve_bytes = 0;
  std::string status;
  std::optional<std::string> reason;
};
BOOST_DESCRIBE_STRUCT(CapacityVolume, (),
                      (id, roles, display_name, label, mount_path, locations, available_bytes,
                       required_peak_additional_bytes, installed_bytes, temporary_bytes, reserve_bytes, status,
                       reason))

struct InstallationCapacity {
  std::string status;  // "sufficient", "insufficient", "unknown", "not_required"
  std::optional<std::string> reason;
  std::uint64_t measured_at = 0;
  std::optional<std::uint64_t> missing_download_bytes;
  std::uint64_t reusable_download_bytes = 0;
  std::uint64_t resume_bytes = 0;
  std::uint64_t installed_bytes = 0;
  std::uint64_t temporary_bytes = 0;
  std::uint64_t reserve_bytes = 0;
  std::optional<std::uint64_t> required_peak_additional_bytes;
  std::string assessment_basis = "unpacked_package";  // or "linked_download", "copied_download"
  bool reservation = false;
  std::vector<CapacityVolume> volumes;
};
BOOST_DESCRIBE_STRUCT(InstallationCapacity, (),
                      (status, reason, measured_at, missing_download_bytes, reusable_download_bytes, resume_bytes,
                       installed_bytes, temporary_bytes, reserve_bytes, required_peak_additional_bytes,
                       assessment_basis, reservation, volumes))

// Every key always, an absent value as null; lists in the planner's order.
json::Value installation_capacity_value(const InstallationCapacity& capacity);
json::Value capacity_volume_value(const CapacityVolume& volume);

}  // namespace tavrin
