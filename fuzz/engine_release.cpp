// The release list's answer as the public catalog source reads it for the
// engine: whatever the bytes, nothing crashes, and an engine offer is made
// only of an asset whose digest the release publishes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/catalog/public_listings.hpp"
#include "ai-core/catalog/public_offers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto release = tavrin::read_engine_release(input);
  if (!release) return 0;
  const auto offer = tavrin::release_engine_offer(*release, "x86_64");
  if (offer && (!tavrin::validate_offer(*offer) || !tavrin::is_release_archive_offer(*offer))) std::abort();
  if (offer) {
    const auto* asset = tavrin::cpu_build_asset(*release, "x86_64");
    if (!asset || !asset->sha256 || *asset->sha256 != offer->sha256) std::abort();
  }
  return 0;
}
