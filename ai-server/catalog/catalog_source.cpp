/*
 * Chooses where the catalog's offers come from and implements the choice for the signed catalog
 * service. catalog_source() picks the source from the settings at each call, and callers then load
 * the catalog, ask for download routes and check access through the common interface. The routes
 * made here carry an address and nothing else: no headers, no redirection and no refusals of their
 * own. The listing of whichever source was picked is turned into JSON by one function with a fixed
 * set of members.
 */
#include "ai-server/catalog/catalog_source.hpp"

#include "ai-core/unicode.hpp"
#include "ai-server/catalog/keldo.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

namespace {

// The signed catalog service: its lists fetched anew at every load, its
// files from its own host alone, no redirection followed.
class ServiceSource final : public CatalogSource {
 public:
  // The query goes unused: search, repositories and freshness make no difference to this source.
  boost::asio::awaitable<Result<Catalog>> load(const AppState& state, CatalogQuery) override {
    auto refreshed = co_await refresh_keldo_catalog(state);
    co_return refreshed;
  }
  CatalogListing listing() const override { return CatalogListing{"service", std::nullopt, {}, {}, {}}; }
  Result<DownloadRoute> package_route(const AppState& state, const Offer& offer) const override {
    // Called for its check alone; the route keeps the address as the offer spells it.
    auto url = validate_keldo_url(*state.keldo, offer.download_url);
    if (!url) return std::unexpected(url.error());
    return DownloadRoute{offer.download_url, {}, {}, {}};
  }
  Result<DownloadRoute> artifact_route(const AppState& state, const Offer& offer, const Artifact& artifact) const override {
    auto base = validate_keldo_url(*state.keldo, offer.download_url);
    if (!base) return std::unexpected(base.error());
    // The artifact's path is resolved against the package's address and may lead elsewhere than
    // the base did. That is why the resulting address is validated again below; checking the base
    // alone would not cover it.
    const auto resolved = resolve_web_address(*base, artifact.path);
    if (!resolved) return std::unexpected(invalid_keldo_catalog_error());
    std::string url = serialize_web_address(*resolved);
    if (auto checked = validate_keldo_url(*state.keldo, url); !checked) return std::unexpected(checked.error());
    return DownloadRoute{std::move(url), {}, {}, {}};
  }
  boost::asio::awaitable<Result<void>> check_access(const AppState&, const Offer&) const override { co_return Result<void>{}; }
};

// Keeps an absent number apart from 0, which stays a number in the answer.
json::Value number_or_null(const std::optional<std::uint64_t>& number) {
  return number ? json::Value(*number) : json::Value(nullptr);
}

}  // namespace

json::Value catalog_listing_value(const CatalogListing& listing) {
  json::Array repositories;
  for (const auto& repository : listing.repositories) repositories.emplace_back(repository);
  json::Array unavailable;
  for (const auto& entry : listing.unavailable)
    unavailable.push_back(json::Object{{"repository", entry.repository},
                                       {"code", entry.code},
                                       {"retry_at", number_or_null(entry.retry_at)},
                                       {"detail", json::text_or_null(entry.detail)}});
  json::Object value;
  value["source"] = listing.source;
  value["search"] = json::text_or_null(listing.search);
  value["repositories"] = std::move(repositories);
  value["unavailable"] = std::move(unavailable);
  // Null stands for a list that was read without failure; the member itself is present either way.
  value["hub_list"] = listing.hub_list ? json::Value(json::Object{{"code", listing.hub_list->code},
                                                                  {"retry_at", number_or_null(listing.hub_list->retry_at)},
                                                                  {"listed_at", listing.hub_list->listed_at}})
                                       : json::Value(nullptr);
  return value;
}

// Either setting is enough, so a build with just a credential still gets the service and does not
// fall back to the public sources. A credential of white space alone counts as none. The service
// has no state, so one static instance serves every caller; the other reference is to an object
// held through `state`, whose `public_catalog` must then be set.
CatalogSource& catalog_source(const AppState& state) {
  static ServiceSource service;
  const KeldoSettings& keldo = *state.keldo;
  if (!keldo.host.empty() || !trim_unicode_whitespace(keldo.credential).empty()) return service;
  return *state.public_catalog;
}

}  // namespace tavrin::server
