#pragma once
// Whether a catalog document and each of its offers may be used at all, and
// the small predicates on identifiers and engine packages that go with them.
// Pure functions: callers turn a verdict into their own error.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/safe_path.hpp"

namespace tavrin {

// The distribution words: engine packages, and model packages whose
// artifacts are fetched one by one, of the catalog service; model files of
// the public model hub, fetched one by one too; and engines unpacked from a
// public release archive.
inline constexpr std::string_view engine_distribution = "keldo-engine";
inline constexpr std::string_view files_distribution = "keldo-files";
inline constexpr std::string_view hub_files_distribution = "hub-files";
inline constexpr std::string_view release_engine_distribution = "release-engine";

// An offer whose artifacts are fetched one by one, each to its place.
bool is_file_set_offer(const Offer& offer);

// An engine offer of a release archive as the catalog lists it: the archive
// its one artifact, whose files are known only once it is unpacked.
bool is_release_archive_offer(const Offer& offer);

// The longest name an offer may have, in bytes.
inline constexpr std::size_t max_offer_name_bytes = 256;

// INVALID_CATALOG, DUPLICATE_OFFER or the first offer's failure.
std::expected<void, ValidationError> validate_catalog(const Catalog& catalog);

// INVALID_MODEL_INFO, INVALID_DISTRIBUTION, INVALID_CATALOG, INVALID_ARTIFACT,
// MODEL_CONTAINS_ENGINE or INVALID_ENGINE: the first failing rule decides.
std::expected<void, ValidationError> validate_offer(const Offer& offer);

// 1 to 128 ASCII letters, digits, '-', '.' or '_', and not "." or "..".
bool is_valid_component_id(std::string_view id);

// "auto" for an engine package that carries a GPU runtime, else the offer's
// own backend, else nothing.
std::optional<std::string> engine_package_backend(const Offer& offer);

// Whether the offer can run the backend ("cpu", "auto", "cuda", "vulkan" or
// any other name).
bool engine_supports_backend(const Offer& offer, std::string_view backend);

}  // namespace tavrin
