/*
 * Brings the engine slot to the engine a target asks for. An engine with the same identity key is
 * kept; otherwise the old one is stopped, and a recent failure being held or a killed process
 * still occupying memory can refuse the start. After that the installed files are verified and
 * candidates of one backend and device each are tried until one starts. The slot then records the
 * key and configuration of the request, not of the candidate, so that the next call with the same
 * target recognises the running engine.
 */
#include "ai-server/engine/backend_selection.hpp"

#include <array>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/catalog/public_offers.hpp"
#include "ai-platform/hardware_inventory.hpp"
#include "ai-server/catalog/distribution.hpp"
#include "ai-server/engine/device_discovery.hpp"
#include "ai-server/engine/engine_start.hpp"
#include "ai-server/engine/engine_stop.hpp"
#include "ai-server/engine/start_failures.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

// The order is the order of preference. The returned views borrow the caller's string, which has
// to outlive them.
std::vector<std::string_view> backend_candidates(std::string_view backend) {
  if (backend == "auto") return {"cuda", "vulkan", "cpu"};
  return {backend};
}

// Anything other than "cuda" gets the Vulkan prefix, "cpu" included, so callers must deal with
// "cpu" before they look for a device.
std::string_view device_prefix(std::string_view backend) { return backend == "cuda" ? "CUDA" : "Vulkan"; }

InferenceTarget candidate_target(const InferenceTarget& target, std::string_view backend, std::string device) {
  InferenceTarget candidate = target;
  candidate.profile.backend = std::string(backend);
  candidate.profile.device = std::move(device);
  return candidate;
}

// Readers see the configuration that was asked for, not the candidate.
void record_configuration(RunningEngine& engine, std::string key, const Profile& profile, bool backend_too) {
  // The engine was started from the candidate. Without this, a later "auto" request would be
  // compared with the key of, say, a "cuda" target and would restart a fitting engine.
  engine.identity_key = std::move(key);
  std::lock_guard lock(engine.status->mutex);
  if (!engine.status->value.is_object()) return;
  json::Object& status = engine.status->value.as_object();
  if (backend_too) status["configured_backend"] = profile.backend;
  status["configured_device"] = json::text_or_null(profile.device);
}

}  // namespace

std::optional<std::string> choose_device(const std::vector<std::string>& devices, std::string_view backend,
                                         const std::optional<std::string>& wanted) {
  // List order decides. With CUDA0, CUDA1 and Vulkan0 listed, "cuda" gives CUDA0, "cuda" wanting
  // CUDA1 gives CUDA1, and "vulkan" wanting CUDA1 gives nothing.
  for (const std::string& device : devices) {
    if (!device.starts_with(device_prefix(backend))) continue;
    if (wanted && device != *wanted) continue;
    return device;
  }
  return std::nullopt;
}

namespace {

// The start itself, once no running engine serves the key: the installed
// files, then the backend and device, then the engine.
asio::awaitable<Result<void>> start_stopped_engine(RunningEngine& engine, const AppState& state,
                                                   const InferenceTarget& target, std::string key) {
  for (const Offer* component : {&target.engine, &target.model}) {
    auto verified = co_await verify_installed_component(state, *component);
    if (!verified) co_return std::unexpected(verified.error());
  }

  const Profile& profile = target.profile;
  // The CPU needs no device listing. The candidate keeps the requested backend, so only the device
  // is put back in the status.
  if (profile.backend == "cpu") {
    const InferenceTarget candidate = candidate_target(target, "cpu", "none");
    auto started = co_await start_engine(engine, state, candidate);
    if (started) record_configuration(engine, std::move(key), profile, false);
    co_return started;
  }
  const bool named_gpu = profile.backend == "cuda" || profile.backend == "vulkan";
  // The target itself is started here, not a candidate, so there is no key or status to put back.
  if (!named_gpu && !profile.gpu_settings) co_return co_await start_engine(engine, state, target);

  std::vector<std::string> devices;
  // A failed listing ends the start only for a named GPU backend. Under "auto" the list stays
  // empty, which rules out both GPU backends and leaves "cpu".
  auto discovered = co_await discover_engine_devices(state, target.engine, state.engine->times.listing_limit);
  if (discovered)
    devices = std::move(*discovered);
  else if (named_gpu)
    co_return std::unexpected(discovered.error());

  // Returned as it stands when no candidate could be tried; otherwise replaced by the error of the
  // latest failed start.
  ApiError last{"BACKEND_UNAVAILABLE", 503};
  for (std::string_view backend : backend_candidates(profile.backend)) {
    if (!engine_supports_backend(target.engine, backend)) continue;
    std::optional<std::string> device =
        backend == "cpu" ? std::optional<std::string>("none") : choose_device(devices, backend, profile.device);
    if (!device) continue;
    const InferenceTarget candidate = candidate_target(target, backend, std::move(*device));
    auto started = co_await start_engine(engine, state, candidate);
    if (started) {
      record_configuration(engine, std::move(key), profile, true);
      co_return started;
    }
    last = started.error();
    if (profile.backend != "auto") break;
  }
  co_return std::unexpected(std::move(last));
}

// A killed engine that has not ended keeps its memory: a new one starts
// beside it where the memory available now holds the model; otherwise the
// oldest such process is in the way.
std::optional<pid_t> unending_in_the_way(const RunningEngine& engine, const Offer& model) {
  std::vector<UnendingEngine> unending = unending_engines(engine);
  // One that has just ended is reaped in a moment, its memory already free.
  std::erase_if(unending, [](const UnendingEngine& u) { return platform::child_has_ended(u.pid); });
  if (unending.empty()) return std::nullopt;
  // Equality is enough: a model needing exactly the available memory may start beside the old
  // process.
  if (platform::read_memory_figures().available >= model_memory_needed(model)) return std::nullopt;
  return unending.front().pid;
}

}  // namespace

asio::awaitable<Result<void>> start_engine_for_profile(RunningEngine& engine, const AppState& state,
                                                       const InferenceTarget& target) {
  auto key = engine_identity_key(target);
  if (!key) co_return std::unexpected(key.error());
  // Comes before the refusals below, so an engine that already serves the key is kept even while a
  // failure is held.
  auto kept = co_await keep_or_stop_engine(engine, *key);
  if (!kept) co_return std::unexpected(kept.error());
  if (*kept) co_return Result<void>{};
  // A calibration's trials fail on purpose: they are neither held back nor held.
  const bool subject_to_hold = !engine.calibration_active;
  EngineSlot& slot = *state.engine;
  if (subject_to_hold)
    if (auto held = held_start_failure(slot, target.model.id, *key, std::chrono::steady_clock::now()))
      co_return std::unexpected(held->error);
  if (const std::optional<pid_t> in_the_way = unending_in_the_way(engine, target.model)) {
    const ApiError refused{std::string(engine_not_ending_code), 503};
    note_unending_refusal(slot, target.model.id, *key, refused, *in_the_way, state.clock(),
                          std::chrono::steady_clock::now());
    co_return std::unexpected(refused);
  }
  // The key is passed as a copy because it is needed again to note the outcome.
  auto starting = start_stopped_engine(engine, state, target, *key);
  auto started = co_await std::move(starting);
  if (subject_to_hold)
    note_start_outcome(slot, target.model.id, *key, started, state.clock(), std::chrono::steady_clock::now());
  co_return started;
}

}  // namespace tavrin::server
