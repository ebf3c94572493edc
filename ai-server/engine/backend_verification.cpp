/*
 * Answers which backends a model could use, without loading it. Under the shared-data lock the
 * model is paired with an engine and what is needed is copied out; the lock is then dropped and
 * the engine package is verified and asked for its devices. That outcome is cached for a short
 * time, and requests wait for one another on the cache's mutex, so one that waited can use the
 * result just stored. The answer joins the pairing, the outcome and the state of the resident
 * engine.
 */
#include "ai-server/engine/backend_verification.hpp"

#include <algorithm>
#include <mutex>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/engine/backend_availability.hpp"
#include "ai-core/engine/inference_target.hpp"
#include "ai-server/catalog/distribution.hpp"
#include "ai-server/engine/device_discovery.hpp"

namespace tavrin::server {

namespace {

bool lists(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// An installed offer wins over a catalog offer of the same id. The pointer leads into the shared
// data and is good only while its lock is held.
const Offer* find_model(const SharedData& shared, std::string_view id) {
  for (const Offer& offer : shared.installed)
    if (offer.kind == "model" && offer.id == id) return &offer;
  if (shared.catalog)
    for (const Offer& offer : shared.catalog->offers)
      if (offer.kind == "model" && offer.id == id) return &offer;
  return nullptr;
}

const Offer* installed_engine(const SharedData& shared, std::string_view id) {
  for (const Offer& offer : shared.installed)
    if (offer.kind == "engine" && offer.id == id && offer_fits_machine(offer)) return &offer;
  return nullptr;
}

// What the shared data says of the model and the engine that would run it.
struct Pairing {
  std::string model;
  // May be set while `engine` is empty: the id is known, but no installed package of that id fits
  // this machine.
  std::optional<std::string> engine_id;
  std::optional<Offer> engine;
  // Empty when there is no engine id to judge, which differs from false, a known mismatch.
  std::optional<bool> pair_compatible;
  // Set only when the saved profile names this same engine; a backend chosen for another engine
  // would mislead.
  std::optional<std::string> configured_backend;
};

// The caller holds the shared-data lock. The result consists of copies, so it stays usable after
// the lock is released.
Result<Pairing> find_pairing(const SharedData& shared, std::string_view model_id,
                             const std::optional<std::string>& requested) {
  if (shared.storage_busy) return fail(503, "COMPONENT_STORAGE_BUSY");
  const Offer* model = find_model(shared, model_id);
  if (!model) return fail(404, "UNKNOWN_MODEL");
  const auto saved = shared.profiles.find(std::string(model_id));
  const Profile* profile = saved == shared.profiles.end() ? nullptr : &saved->second;

  Pairing pairing;
  pairing.model = model->id;
  // The engine asked for comes first, then the saved profile's, then the model's own list. With
  // "a" and "b" compatible and only "b" installed, "b" is taken; with neither installed, "a" is
  // named but has no package; an empty list leaves the engine unset.
  if (requested) {
    pairing.engine_id = requested;
  } else if (profile) {
    pairing.engine_id = profile->engine;
  } else {
    const auto& compatible = model->compatible_engines;
    const auto fitting = std::find_if(compatible.begin(), compatible.end(),
                                      [&](const std::string& id) { return installed_engine(shared, id) != nullptr; });
    if (fitting != compatible.end()) pairing.engine_id = *fitting;
    else if (!compatible.empty()) pairing.engine_id = compatible.front();
  }
  if (pairing.engine_id) {
    if (const Offer* engine = installed_engine(shared, *pairing.engine_id)) pairing.engine = *engine;
    pairing.pair_compatible = lists(model->compatible_engines, *pairing.engine_id);
    if (profile && profile->engine == *pairing.engine_id) pairing.configured_backend = profile->backend;
  }
  return pairing;
}

// A check of the installed package first: a damaged package is never run.
boost::asio::awaitable<DeviceOutcome> check_engine(const AppState& state, const Offer& engine) {
  auto intact = co_await verify_installed_component(state, engine);
  // Failures become an outcome with a reason and no devices, so they are cached for the same
  // lifetime as a successful check.
  if (!intact) co_return DeviceOutcome{{}, "ENGINE_VERIFICATION_FAILED"};
  auto devices = co_await discover_engine_devices(state, engine, state.engine->times.listing_limit);
  if (!devices) co_return DeviceOutcome{{}, "GPU_DISCOVERY_FAILED"};
  co_return DeviceOutcome{std::move(*devices), std::nullopt};
}

// The resident engine's document, when it concerns this model and engine.
json::Value resident_for(const AppState& state, const Pairing& pairing) {
  json::Value resident = engine_status(state.engine->engine);
  if (!resident.is_object()) return nullptr;
  const json::Object& document = resident.get_object();
  const auto model = document.find("model");
  const auto engine = document.find("engine");
  const bool same_model = model != document.end() && model->value().is_string() && model->value().get_string() == pairing.model;
  const bool engine_text = engine != document.end() && engine->value().is_string();
  // Without an engine id the resident matches only if its document names no engine either.
  const bool same_engine = pairing.engine_id ? engine_text && engine->value().get_string() == *pairing.engine_id
                                             : !engine_text;
  return same_model && same_engine ? resident : json::Value();
}

}  // namespace

boost::asio::awaitable<Result<json::Value>> verify_model_backends(const AppState& state, std::string model_id,
                                                                  std::optional<std::string> engine) {
  if (engine && !is_valid_component_id(*engine)) co_return std::unexpected(api_error_bad_request("INVALID_ENGINE"));
  BackendCheckCache& cache = *state.backend_check;
  platform::AsyncRwLock::Hold gate = co_await cache.gate->read();

  Result<Pairing> found;
  {
    // The block ends before the next co_await: a std::mutex must not be held while a coroutine is
    // suspended.
    std::lock_guard lock(state.shared->mutex);
    found = find_pairing(state.shared->value, model_id, engine);
  }
  if (!found) co_return std::unexpected(std::move(found.error()));
  const Pairing& pairing = *found;

  std::optional<DeviceOutcome> outcome;
  std::uint64_t checked_at = 0;
  // Declared outside the branch so that the lock, once taken, lasts until the answer is built.
  platform::AsyncMutex::Guard held;
  if (pairing.engine && pairing.pair_compatible != false) {
    held = co_await cache.mutex->lock();
    // A replaced package changes the hash and a changed storage layout changes the revision;
    // either makes the cached outcome stale at once.
    const std::string key = pairing.engine->id + ":" + pairing.engine->sha256 + ":" +
                            std::to_string(state.paths->storage_copy().revision);
    // Read after the wait for the mutex, so the age is right even when another check ran
    // meanwhile.
    const auto now = cache.now();
    // An outcome exactly 15 seconds old still counts; only an older one is checked again.
    if (!cache.last || cache.last->key != key || now - cache.last->stored > backend_check_lifetime) {
      DeviceOutcome checked = co_await check_engine(state, *pairing.engine);
      // The time of storing is read after the check, so a slow check doesn't use up its own
      // lifetime.
      cache.last = BackendCheck{std::move(checked), key, cache.now(), state.clock()};
    }
    outcome = cache.last->outcome;
    // The time of the check itself, which can lie before this request.
    checked_at = cache.last->checked_at;
  } else {
    checked_at = state.clock();
  }

  json::Object answer;
  answer["model"] = pairing.model;
  answer["engine"] = json::text_or_null(pairing.engine_id);
  answer["engine_sha256"] = pairing.engine ? json::Value(pairing.engine->sha256) : json::Value();
  answer["pair_compatible"] = pairing.pair_compatible ? json::Value(*pairing.pair_compatible) : json::Value();
  answer["configured_backend"] = json::text_or_null(pairing.configured_backend);
  answer["backends"] = backend_availability_entries(pairing.pair_compatible, pairing.engine, outcome);
  answer["checked_at"] = checked_at;
  answer["discovery_loads_model"] = false;
  answer["discovery_proves_inference"] = false;
  answer["resident"] = resident_for(state, pairing);
  // Released in the reverse order of taking, once nothing more is read for the answer.
  held.release();
  gate.release();
  co_return json::Value(std::move(answer));
}

boost::asio::awaitable<HttpResponse> get_model_backends(RouteInput input, BackendsQuery query) {
  auto answer = co_await verify_model_backends(input.state, input.param, std::move(query.engine));
  if (!answer) co_return api_error_response(answer.error());
  co_return json_response(200, json::write_compact(*answer));
}

}  // namespace tavrin::server
