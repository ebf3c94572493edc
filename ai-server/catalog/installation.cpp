/*
 * Turns an offer picked in the catalog into a plan: the engine and model to install, the bytes to
 * fetch, a reason when it may not start, and a token. plan_installation loads the catalog, copies
 * the installed components, picks an engine when the offer is a model, and has the disk space
 * assessed for what remains to install. Some reasons overwrite an earlier one and others only fill
 * an empty place, so the order of the tests decides which one the preview shows.
 */
#include "ai-server/catalog/installation.hpp"

#include <algorithm>

#include "ai-core/component_storage/storage_records.hpp"
#include "ai-core/semantic_version.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/catalog/distribution.hpp"
#include "ai-server/catalog/installation_capacity.hpp"

namespace tavrin::server {

namespace {

// With same_digest false the id alone is enough. Asking both ways tells a reusable component from
// one that holds the same id with another digest.
bool installed_with(const std::vector<Offer>& installed, const Offer& offer, bool same_digest) {
  for (const auto& component : installed)
    if (component.id == offer.id && (!same_digest || component.sha256 == offer.sha256)) return true;
  return false;
}

// An offer that leaves its platform or architecture unset passes that test on any machine.
bool runs_here(const Offer& offer) {
  return (!offer.platform || *offer.platform == own_platform) &&
         (!offer.architecture || *offer.architecture == own_architecture());
}

// Newest parseable version first, unparseable last, ties by id.
bool engine_before(const Offer& a, const Offer& b) {
  // Compared as versions and not as text, so 1.10.0 comes before 1.9.0. Equal versions, and two
  // that cannot be parsed, fall through to the id, which keeps the order consistent for the sort.
  auto va = parse_semantic_version(a.version);
  auto vb = parse_semantic_version(b.version);
  if (va.has_value() != vb.has_value()) return va.has_value();
  if (va && vb) {
    const auto order = compare_semantic_versions(*va, *vb);
    if (order != 0) return order > 0;
  }
  return a.id < b.id;
}

// Reused first; then one whose id is not installed, since installing over
// another digest of the same id is refused; then the first.
std::optional<Offer> choose_engine(const std::vector<Offer>& candidates, const std::vector<Offer>& installed) {
  // Candidates come newest first, so each pass returns the newest that fits. An installed 2.0
  // still wins over a 3.0 that would have to be downloaded.
  for (const auto& candidate : candidates)
    if (installed_with(installed, candidate, true)) return candidate;
  for (const auto& candidate : candidates)
    if (!installed_with(installed, candidate, false)) return candidate;
  // Past this test every candidate's id is installed with another digest. Returning the first lets
  // the plan say ALREADY_INSTALLED instead of ENGINE_OFFER_MISSING.
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

json::Value offer_or_null(const std::optional<Offer>& offer) {
  return offer ? offer_to_json_value(*offer) : json::Value(nullptr);
}

// Zero stays a number in the preview; null means that the count is not known.
json::Value count_or_null(const std::optional<std::uint64_t>& count) {
  return count ? json::Value(*count) : json::Value(nullptr);
}

}  // namespace

std::vector<Offer> compatible_engine_offers(const Catalog& catalog, const Offer& offer) {
  std::vector<Offer> candidates;
  for (const auto& candidate : catalog.offers)
    if (candidate.kind == "engine" && runs_here(candidate) &&
        std::find(offer.compatible_engines.begin(), offer.compatible_engines.end(), candidate.id) !=
            offer.compatible_engines.end())
      candidates.push_back(candidate);
  std::stable_sort(candidates.begin(), candidates.end(), engine_before);
  return candidates;
}

boost::asio::awaitable<Result<InstallationPlan>> plan_installation(const AppState& state, std::string offer_id,
                                                                   std::optional<std::string> engine_id) {
  // The listing the administrator saw, where the source keeps one.
  auto loading = load_catalog(state, CatalogQuery{.fresh = false});
  auto catalog = co_await std::move(loading);
  if (!catalog) co_return std::unexpected(catalog.error());
  const Offer* found = nullptr;
  for (const auto& offer : catalog->offers)
    if (offer.id == offer_id && offer.kind != "release") {
      found = &offer;
      break;
    }
  if (!found) co_return std::unexpected(api_error_bad_request("UNKNOWN_OFFER"));
  const Offer requested = *found;
  std::vector<Offer> installed;
  {
    // Copied in a scope of its own, so that the mutex is released before the coroutine next
    // suspends.
    std::lock_guard lock(state.shared->mutex);
    installed = state.shared->value.installed;
  }
  std::optional<std::string> reason;
  if (installed_with(installed, requested, false)) reason = "ALREADY_INSTALLED";

  std::optional<Offer> model;
  std::optional<Offer> engine;
  if (requested.kind == "model") model = requested;
  if (requested.kind == "engine") engine = requested;
  const auto candidates = compatible_engine_offers(*catalog, requested);
  bool reused = false;
  if (model) {
    // A named engine must be among the candidates; there is no fall back to the automatic choice.
    if (engine_id) {
      for (const auto& candidate : candidates)
        if (candidate.id == *engine_id) {
          engine = candidate;
          break;
        }
      if (!engine) co_return std::unexpected(api_error_bad_request("INCOMPATIBLE_ENGINE"));
    } else {
      engine = choose_engine(candidates, installed);
    }
    if (!engine) {
      // Replaces ALREADY_INSTALLED if that was set. The engine and total byte counts then stay
      // empty and are shown as null.
      reason = "ENGINE_OFFER_MISSING";
    } else {
      reused = installed_with(installed, *engine, true);
      // An engine installed under its id with another digest cannot be installed again.
      if (!reused && installed_with(installed, *engine, false) && !reason) reason = "ALREADY_INSTALLED";
    }
  }
  // A model is exempt here, because its engine was already chosen among those that run on this
  // machine.
  if (requested.kind != "model" && !runs_here(requested)) reason = "PLATFORM_MISMATCH";

  std::vector<Offer> offers;
  if (engine && !reused) offers.push_back(*engine);
  if (model) offers.push_back(*model);
  const std::uint64_t model_bytes = model ? model->download_bytes : 0;
  std::optional<std::uint64_t> engine_bytes;
  std::optional<std::uint64_t> total_bytes;
  // With a model of 4000 bytes and an engine of 500 the total is 4500, or 4000 when the engine is
  // reused. An engine requested alone counts 0 for the model.
  if (engine) {
    engine_bytes = reused ? 0 : engine->download_bytes;
    total_bytes = model_bytes + *engine_bytes;
  }
  const Layout layout = state.paths->storage_copy();

  // A change in any of these values gives another token, the storage layout included. Free space
  // and the reason are left out, so a disk filling up does not change it.
  json::Object token_document;
  token_document["offer"] = requested.id;
  token_document["sha256"] = requested.sha256;
  token_document["engine"] = engine ? json::Value(json::Array{json::Value(engine->id), json::Value(engine->sha256)})
                                    : json::Value(nullptr);
  token_document["reused"] = reused;
  token_document["total"] = count_or_null(total_bytes);
  token_document["layout"] = layout_to_json_value(layout);
  const std::string token = sha256_hex(json::write_compact(token_document));

  std::optional<Offer> reused_engine;
  if (reused) reused_engine = engine;
  auto capacity = co_await assess_installation_capacity_async(state, offers, reused_engine);
  if (!capacity) co_return std::unexpected(capacity.error());
  // Only a proven lack of space blocks the plan; a capacity of "unknown" lets it through. An
  // earlier reason is kept.
  if (!reason && capacity->status == "insufficient") reason = "INSTALLATION_SPACE_REQUIRED";

  json::Array engines;
  for (const auto& candidate : candidates) engines.push_back(offer_to_json_value(candidate));
  json::Object preview;
  preview["offer"] = offer_to_json_value(requested);
  preview["model"] = offer_or_null(model);
  preview["engine"] = offer_or_null(engine);
  preview["engines"] = std::move(engines);
  preview["engine_reused"] = reused;
  preview["model_download_bytes"] = model_bytes;
  preview["engine_download_bytes"] = count_or_null(engine_bytes);
  preview["total_download_bytes"] = count_or_null(total_bytes);
  // The reason is final from here on, and the preview must read it before it is moved into the
  // plan below.
  preview["can_install"] = !reason;
  preview["reason"] = reason ? json::Value(*reason) : json::Value(nullptr);
  preview["plan_token"] = token;
  preview["capacity"] = installation_capacity_value(*capacity);
  co_return InstallationPlan{std::move(offers), token, std::move(reason), std::move(preview)};
}

}  // namespace tavrin::server
