#pragma once
// Rules of a component package that need no file: the file mode an archive
// entry claims, the modes no entry may carry, and how "package.json" is
// compared with the offer it must describe.
#include <cstdint>
#include <optional>

#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin {

inline constexpr std::uint64_t package_identity_cap = 1'048'576;
// Set-id, sticky and the type bits of folders, devices and links.
inline constexpr std::uint32_t forbidden_entry_mode_bits = 077000;
inline constexpr std::uint32_t executable_artifact_mode = 493;

// ZIP "version made by" systems whose attributes we read.
inline constexpr std::uint8_t zip_system_dos = 0;
inline constexpr std::uint8_t zip_system_unix = 3;
inline constexpr std::uint8_t zip_system_ntfs = 10;
inline constexpr std::uint8_t zip_system_vfat = 14;

// The mode an entry claims: Unix entries carry it in the upper 16 bits; DOS
// and Windows entries get 040775 for a folder, else 0100664, without write
// bits when read-only. None for zero attributes or another system.
std::optional<std::uint32_t> zip_entry_mode(std::uint8_t made_by_system, std::uint32_t external_attributes);

// The offer as its package must name it: its JSON form without
// download_url, download_bytes, sha256 and signature.
json::Value package_identity_of_offer(const Offer& offer);

// Objects by members in any order, arrays by position, numbers by kind
// (integer or floating) and value: 8192.0 is not 8192.
bool same_identity_value(const json::Value& a, const json::Value& b);

// The mode a file gets on disk: executable artifacts 0700, others 0600.
std::uint32_t installed_file_mode(const Artifact& artifact);

}  // namespace tavrin
