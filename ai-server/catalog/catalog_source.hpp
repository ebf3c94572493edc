#pragma once
// Where the catalog's offers come from, as the rest of the catalog sees it:
// the signed catalog service of a build that names one, else the public model
// hub and the engine's public releases. The loading, the planning and the
// installation ask the source in force without knowing which it is.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/json/json.hpp"
#include "ai-platform/http_client.hpp"

namespace tavrin::server {

struct AppState;

struct CatalogQuery {
  // Asked of the source anew; else the listing it holds may answer.
  bool fresh = true;
  // What the administrator searches for (the public hub's `search`); left
  // out, the last search stays, and an empty one shows the hub's first.
  std::optional<std::string> search;
  // In place of the repositories the administrator has added.
  std::optional<std::vector<std::string>> repositories;
};

// A repository that gave no offer, or a source that could not be read.
struct Unavailable {
  std::string repository;
  std::string code;
  std::optional<std::uint64_t> retry_at;  // when the source is asked again (Unix seconds)
  // What said so, where more than the code tells: the architecture or the
  // hub's task of a model that is no chat model, the failure that left one unchecked.
  std::optional<std::string> detail;

  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};

// The hub's list of repositories when it could not be read: the last one is
// listed in its place.
struct ListFailure {
  std::string code;
  std::optional<std::uint64_t> retry_at;
  std::uint64_t listed_at = 0;  // when the list shown was read

  friend bool operator==(const ListFailure&, const ListFailure&) = default;
};

// What the last listing was made of, for the catalog's answers.
struct CatalogListing {
  std::string source;  // "service" or "public"
  std::optional<std::string> search;
  std::vector<std::string> repositories;
  // The repositories added or listed that gave no offer, each with the
  // reason, and the engine's release list when it failed.
  std::vector<Unavailable> unavailable;
  std::optional<ListFailure> hub_list;
};

json::Value catalog_listing_value(const CatalogListing& listing);

using DownloadHeaders = std::vector<std::pair<std::string, std::string>>;

// Where one file of an offer is fetched from and what goes with the request.
struct DownloadRoute {
  std::string url;
  DownloadHeaders headers;
  // The route to the address a redirection leads to (resolved against the
  // one it came from), checked as the first was; none where the source
  // follows none. The first route's serves every hop.
  std::function<Result<DownloadRoute>(std::string_view address)> redirect;
  // The refusal an answer at this address means, where the source names one
  // (with its `retry_after` when it asks to wait).
  std::function<std::optional<ApiError>(const platform::HttpClientHead& head)> refusal;
};

class CatalogSource {
 public:
  virtual ~CatalogSource() = default;
  // A catalog whose offers all pass the catalog rules.
  virtual boost::asio::awaitable<Result<Catalog>> load(const AppState& state, CatalogQuery query) = 0;
  virtual CatalogListing listing() const = 0;
  // The package or archive of an offer installed whole.
  virtual Result<DownloadRoute> package_route(const AppState& state, const Offer& offer) const = 0;
  // One artifact of an offer fetched file by file.
  virtual Result<DownloadRoute> artifact_route(const AppState& state, const Offer& offer,
                                               const Artifact& artifact) const = 0;
  // Before anything of an installation is fetched: whether the source lets
  // the offer's files be read (a gated repository asks for terms accepted).
  virtual boost::asio::awaitable<Result<void>> check_access(const AppState& state, const Offer& offer) const = 0;
};

// The catalog service when the build names it (its host or credential), else the public sources.
CatalogSource& catalog_source(const AppState& state);

// The public sources as this process's environment sets them.
std::shared_ptr<CatalogSource> make_public_catalog();

}  // namespace tavrin::server
