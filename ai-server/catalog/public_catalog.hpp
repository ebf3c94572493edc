#pragma once
// The public catalog source of a build without a catalog service: the model
// hub's GGUF repositories (by downloads, the administrator's search, and the
// repositories the administrator adds) and the engine's release builds,
// turned into the catalog's own offers. The listing is kept until the next
// refresh; the hub and the release list are asked only when the catalog is.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai-core/web_address.hpp"
#include "ai-server/catalog/catalog_source.hpp"

namespace tavrin::server {

struct PublicSourceSettings {
  std::string hub = "https://huggingface.co";  // HF_ENDPOINT, as the hub's own clients read it
  std::string hub_token;                       // HF_TOKEN: sent to the hub's host only, never logged
  std::string releases = "https://api.github.com";  // TAVRIN_ENGINE_RELEASES_URL
  std::optional<std::string> engine_tag;            // TAVRIN_ENGINE_RELEASE_TAG: a pinned release
  std::size_t listed_models = 12;
};

// The settings a process's variables give; `variable` answers getenv's way.
PublicSourceSettings public_source_settings(const std::function<const char*(const char*)>& variable);

// https anywhere; plain http only on this machine (a mirror beside the
// server, a test); never a user, a password or a fragment. PUBLIC_ADDRESS_REFUSED (400).
Result<WebAddress> public_source_address(std::string_view text);

// `catalog-listing.json`: what the administrator last searched for and the
// repositories added, kept for the next start.
inline constexpr std::string_view listing_choice_file = "catalog-listing.json";
struct ListingChoice {
  std::optional<std::string> search;
  std::vector<std::string> repositories;
};

class PublicCatalog final : public CatalogSource {
 public:
  explicit PublicCatalog(PublicSourceSettings settings) : settings_(std::move(settings)) {}

  boost::asio::awaitable<Result<Catalog>> load(const AppState& state, CatalogQuery query) override;
  CatalogListing listing() const override;
  Result<DownloadRoute> package_route(const AppState& state, const Offer& offer) const override;
  Result<DownloadRoute> artifact_route(const AppState& state, const Offer& offer, const Artifact& artifact) const override;

  const PublicSourceSettings& settings() const { return settings_; }

 private:
  // The search and the repositories added, read once from their file.
  Result<ListingChoice> stored_choice(const AppState& state);

  const PublicSourceSettings settings_;
  // Held for copies only, never across a wait.
  mutable std::mutex mutex_;
  std::optional<Catalog> listed_;
  CatalogListing listing_{"public", std::nullopt, {}, {}};
  std::optional<ListingChoice> choice_;
};

}  // namespace tavrin::server
