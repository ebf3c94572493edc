/*
 * Answers a release check from the kept result or from the signed catalog. The cache's lock is
 * held from the freshness test to the end of the download, so a second caller waits and then finds
 * the first one's result instead of asking again. Only a successful check replaces what is kept.
 */
#include "ai-server/updates/release_check.hpp"

#include "ai-core/updates/release_entry.hpp"
#include "ai-platform/blocking_pool.hpp"
#include "ai-server/startup/program.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-updater/contract/version.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

bool is_fresh(const ReleaseCheckCache& cache, std::chrono::steady_clock::time_point now, const std::string& channel) {
  // A result 59 seconds old is fresh, one of exactly 60 seconds is not.
  if (!cache.checked_at || !cache.result.is_object()) return false;
  // A stored time later than the present counts as fresh.
  if (now > *cache.checked_at && now - *cache.checked_at >= release_check_lifetime) return false;
  // A result for another channel does not count, however new, so changing the prerelease setting
  // takes effect at the next check.
  const auto* kept = cache.result.as_object().if_contains("channel");
  return kept && kept->is_string() && kept->as_string() == channel;
}

}  // namespace

std::string default_update_channel(bool prereleases) {
  if (prereleases) return "development";
  const auto installed = updater::parse_version(server_version());
  // An installed "1.0.5-beta.1" gives "development"; a version that cannot be parsed gives
  // "stable".
  return installed && !installed->pre_release.empty() ? "development" : "stable";
}

asio::awaitable<Result<json::Value>> check_for_update(const AppState& state, bool bypass_cache) {
  const auto services = state.updates;
  const auto cache = services->release_check;
  auto locking = cache->lock->lock();
  auto guard = co_await std::move(locking);
  const std::string channel = default_update_channel(state.settings_snapshot()->update_prereleases);
  if (!bypass_cache && is_fresh(*cache, services->monotonic(), channel)) co_return cache->result;

  // A client of the catalog's own, trusting what the updater's trusts.
  auto client = updater::build_catalog_client(services->catalog_trust);
  if (!client) co_return std::unexpected(updater::update_error(client.error()));
  auto fetch = platform::run_blocking([client = std::move(*client), services, channel] {
    return updater::fetch_release_offer(client, services->catalog, channel, services->target, server_version());
  });
  auto fetched = co_await std::move(fetch);
  // Two layers can fail: the blocking run itself, then the fetch inside it with a code of its own.
  // Both return before the cache is touched.
  if (!fetched) co_return std::unexpected(updater::update_error("UPDATE_DOWNLOAD_FAILED"));
  if (!*fetched) co_return std::unexpected(updater::update_error(fetched->error()));

  json::Array data;
  // No offer leaves `data` an empty list, and that answer is kept like any other.
  if (const auto& offer = **fetched)
    data.push_back(release_entry_value(offer->verified.release, offer->document, channel));
  json::Object result;
  result["data"] = std::move(data);
  result["installed_version"] = std::string(server_version());
  result["channel"] = channel;
  // Read again after the download, so the lifetime counts from the end of the check.
  cache->checked_at = services->monotonic();
  cache->result = result;
  co_return json::Value(std::move(result));
}

}  // namespace tavrin::server
