/*
 * Loads the catalog from the source in force, keeping a copy in the shared state, and checks an
 * installed component's files against its offer. The file check runs on the blocking pool, because
 * it reads whole files.
 */
#include "ai-server/catalog/distribution.hpp"

#include <filesystem>
#include <vector>

#include "ai-platform/blocking_pool.hpp"
#include "ai-server/startup/path_containment.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace {

Result<void> verify_artifacts(const std::filesystem::path& folder, const std::vector<Artifact>& artifacts) {
  for (const auto& artifact : artifacts) {
    auto path = resolve_path_under_root(folder, artifact.path);
    if (!path) return std::unexpected(path.error());
    auto matches = verify_file_digest(*path, artifact.bytes, artifact.sha256);
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) return std::unexpected(api_error_bad_request("INTEGRITY_FAILED"));
  }
  return {};
}

}  // namespace

boost::asio::awaitable<Result<Catalog>> load_catalog(const AppState& state, CatalogQuery query) {
  auto loading = catalog_source(state).load(state, std::move(query));
  auto catalog = co_await std::move(loading);
  if (!catalog) co_return std::unexpected(catalog.error());
  {
    // Locked after the load has finished and released before the coroutine returns, so the mutex
    // is not held across a suspension.
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.catalog = *catalog;
  }
  co_return catalog;
}

boost::asio::awaitable<Result<void>> verify_installed_component(const AppState& state, const Offer& offer) {
  // Folder and artifacts are captured by value, so the check on the pool thread does not depend on
  // the caller's offer.
  auto check = [folder = installed_component_dir(*state.paths, offer), artifacts = offer.artifacts] {
    return verify_artifacts(folder, artifacts);
  };
  auto outcome = co_await platform::run_blocking(std::move(check));
  // The outer result tells whether the task ran, the inner one what it found.
  if (!outcome) co_return std::unexpected(storage_unavailable_error());
  co_return std::move(*outcome);
}

}  // namespace tavrin::server
