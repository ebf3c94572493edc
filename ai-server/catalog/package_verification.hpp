#pragma once
// The proof of a downloaded package before anything reads it as an archive
// (size, SHA-256 and, for signed packages, its minisign signature), then its
// unpacking into a staging folder with every file checked on the way and read
// back from disk. Blocking: run both on the blocking pool.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-platform/minisign.hpp"
#include "ai-server/catalog/keldo_settings.hpp"

namespace tavrin::server {

inline constexpr std::size_t package_read_block = 65'536;

// The built-in package key; INVALID_PUBLIC_KEY (503) means a broken build.
Result<platform::MinisignPublicKey> trusted_package_key(const KeldoSettings& settings);

// Engine packages by size and digest alone; every other package by its
// signature first (the file is not opened for a foreign or legacy one).
Result<void> verify_package_signature(const KeldoSettings& settings, const std::filesystem::path& package,
                                      const Offer& offer);

// The archive against the offer, unpacked below `staging` (which exists),
// then offer.json beside the files. Nothing is made outside `staging`.
Result<void> verify_package(const std::filesystem::path& package, const std::filesystem::path& staging,
                            const Offer& offer);

const Artifact* find_named_entry(const std::vector<Artifact>& artifacts, std::string_view name);

}  // namespace tavrin::server
