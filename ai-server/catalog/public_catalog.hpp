#pragma once
// The public catalog source of a build without a catalog service: the model
// hub's GGUF repositories (by downloads, the administrator's search, and the
// repositories the administrator adds) and the engine's release builds,
// turned into the catalog's own offers. The listing is kept until the next
// refresh; the hub is asked when the catalog is, a few requests at a time,
// and only for what changed: each repository's files are kept by revision in
// the data directory, a refresh that starts while one runs for the same
// listing takes its result, and a limit the hub names is waited out. One
// repository that fails is listed as not offered with its reason; the hub's
// list failing keeps the last one.
// The release list, whose limit (60 requests an hour for an address without
// a token) is shared by everyone behind that address, is asked at most once
// per `release_list_age`: its answer and ETag are kept in the data directory
// and asked again conditionally, and while it cannot be had the hub's offers
// still install on the installed engine or on the release kept. A token it
// refuses is not sent again until it changes.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai-core/web_address.hpp"
#include "ai-platform/async_mutex.hpp"
#include "ai-server/catalog/catalog_source.hpp"
#include "ai-server/catalog/kept_hub_listing.hpp"

namespace tavrin::server {

struct PublicSourceSettings {
  std::string hub = "https://huggingface.co";  // HF_ENDPOINT, as the hub's own clients read it
  std::string hub_token;                       // HF_TOKEN: sent to the hub's host only, never logged
  std::string releases = "https://api.github.com";  // TAVRIN_ENGINE_RELEASES_URL
  std::string releases_token;                       // GITHUB_TOKEN: sent to the release list's host only
  std::optional<std::string> engine_tag;            // TAVRIN_ENGINE_RELEASE_TAG: a pinned release
  std::size_t listed_models = 12;
  // How long the release list's answer stands before it is asked again.
  std::chrono::seconds release_list_age{3 * 3600};
  // How long a failed ask waits before the next, when its answer named no wait.
  std::chrono::seconds release_list_backoff{600};
  // The hub's requests of one refresh in flight at once.
  std::size_t requests_at_once = 6;
};

// The settings a process's variables give; `variable` answers getenv's way.
PublicSourceSettings public_source_settings(const std::function<const char*(const char*)>& variable);

// https anywhere; plain http only for a loopback address (an IP literal in
// 127.0.0.0/8 or ::1, or `localhost`): a mirror beside the server, a test.
// Never a user, a password or a fragment. PUBLIC_ADDRESS_REFUSED (400).
Result<WebAddress> public_source_address(std::string_view text);

// `catalog-listing.json`: what the administrator last searched for and the
// repositories added, kept for the next start.
inline constexpr std::string_view listing_choice_file = "catalog-listing.json";
struct ListingChoice {
  std::optional<std::string> search;
  std::vector<std::string> repositories;

  friend bool operator==(const ListingChoice&, const ListingChoice&) = default;
};

// The repositories an administrator may add.
inline constexpr std::size_t max_added_repositories = 32;

// `engine-releases.json`: the release list's last answer, kept between
// refreshes and starts, and how its last ask went.
inline constexpr std::string_view kept_release_file = "engine-releases.json";
struct KeptRelease {
  std::string url;                  // what was asked: a pinned tag is another list
  std::optional<std::string> etag;  // of `body`, for the conditional ask
  std::uint64_t asked_at = 0;       // when the list last answered with a release
  std::optional<std::string> body;  // the last release it gave
  std::optional<std::string> failure;    // the last ask's code, when it failed
  std::optional<std::uint64_t> retry_at;  // no ask before, after a failure
  std::optional<std::string> refused_token;  // the SHA-256 of a token it refused: not sent again
};

class PublicCatalog final : public CatalogSource {
 public:
  explicit PublicCatalog(PublicSourceSettings settings) : settings_(std::move(settings)) {}

  boost::asio::awaitable<Result<Catalog>> load(const AppState& state, CatalogQuery query) override;
  CatalogListing listing() const override;
  Result<DownloadRoute> package_route(const AppState& state, const Offer& offer) const override;
  Result<DownloadRoute> artifact_route(const AppState& state, const Offer& offer, const Artifact& artifact) const override;
  boost::asio::awaitable<Result<void>> check_access(const AppState& state, const Offer& offer) const override;

  const PublicSourceSettings& settings() const { return settings_; }

  // The release list's kept answer, read from its file once.
  std::optional<KeptRelease> kept_release(const AppState& state);
  void keep_release(const AppState& state, KeptRelease kept);
  // What the hub said, read from its file once.
  KeptHub kept_hub(const AppState& state);
  void keep_hub(const AppState& state, KeptHub kept);

 private:
  // One refresh of a listing choice, and its result once it ended.
  struct Flight {
    ListingChoice choice;
    std::optional<Result<Catalog>> result;
  };

  // The search and the repositories added, read once from their file.
  Result<ListingChoice> stored_choice(const AppState& state);
  boost::asio::awaitable<Result<Catalog>> refresh(const AppState& state, ListingChoice choice);

  const PublicSourceSettings settings_;
  // Held for copies only, never across a wait.
  mutable std::mutex mutex_;
  std::optional<Catalog> listed_;
  CatalogListing listing_{"public", std::nullopt, {}, {}, {}};
  std::optional<ListingChoice> choice_;
  std::optional<std::optional<KeptRelease>> kept_;  // outer: read from the file yet
  std::optional<KeptHub> hub_;
  std::vector<std::weak_ptr<Flight>> flights_;  // those not yet answered
  // Held by the refresh that runs: the next waits for it.
  std::shared_ptr<platform::AsyncMutex> refresh_lock_ = std::make_shared<platform::AsyncMutex>();
};

}  // namespace tavrin::server
