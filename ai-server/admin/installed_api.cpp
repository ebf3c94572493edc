/*
 * Answers what is installed and removes one component at a time. Listing copies the shared data
 * into JSON under its lock, then adds values read outside it. Removal takes the engine slot first
 * and the shared-data lock second, and lets go of that lock while the engine unloads. Because the
 * data can change in that gap, the deleting step runs its own checks again. It then works from
 * disk to memory: folder, installed list, download leftovers, recorded location, profile, default
 * model.
 */
#include "ai-server/admin/installed_api.hpp"

#include <algorithm>
#include <filesystem>

#include "ai-core/engine/inference_target.hpp"
#include "ai-platform/cpu_allowance.hpp"
#include "ai-server/catalog/installation_capacity.hpp"
#include "ai-server/component_storage/component_location.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/engine/engine_stop.hpp"
#include "ai-server/engine/start_failures.hpp"
#include "ai-server/jobs/component_references.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

ApiError in_use_error() { return api_error_conflict("COMPONENT_IN_USE"); }
ApiError invalid_path_error() { return api_error_bad_request("INVALID_PATH"); }

// Jobs in a status other than these three do not hold a component back, so finished work never
// blocks a removal.
bool names_component(const Job& job, std::string_view id) {
  const JobStatus status = job.metadata.status;
  const bool active = status == JobStatus::queued || status == JobStatus::loading || status == JobStatus::running;
  return active && (job.metadata.model == id || job.metadata.engine == id);
}

// Whether `path` lies inside `parent`, compared component by component.
bool lies_under(const fs::path& path, const fs::path& parent) {
  auto inner = path.begin();
  for (auto outer = parent.begin(); outer != parent.end(); ++outer, ++inner) {
    if (outer->empty()) continue;  // the empty last part of a path ending in "/"
    // With the parent /data/engines, /data/engines/a passes, while /data/engines2/a fails because
    // "engines2" differs from "engines" as a whole part; a comparison of text prefixes would have
    // let it through.
    if (inner == path.end() || *inner != *outer) return false;
  }
  // Something must be left over after the parent's parts: a path equal to the parent gives false,
  // so the parent folder itself is never accepted for deletion.
  return inner != path.end();
}

// The folder to delete, after every path check; nothing is changed here.
Result<fs::path> checked_component_folder(const DataPaths& paths, const Offer& offer) {
  const fs::path folder = installed_component_dir(paths, offer);
  // Done on the path as built, since canonical() below resolves links and its result no longer
  // shows them.
  if (auto unlinked = require_unlinked_path(folder); !unlinked) return std::unexpected(unlinked.error());
  std::error_code error;
  // canonical() needs the folder to exist, so a component whose folder is missing from the disk
  // ends here with a storage error and stays listed.
  const fs::path canonical = fs::canonical(folder, error);
  if (error) return std::unexpected(storage_io_error(error));
  const fs::path canonical_parent = fs::canonical(folder.parent_path(), error);
  if (error) return std::unexpected(storage_io_error(error));
  if (!lies_under(canonical, canonical_parent)) return std::unexpected(invalid_path_error());
  // symlink_status looks at the entry itself without following it, and at `folder` rather than
  // `canonical`, which can no longer be a link.
  const fs::file_status own = fs::symlink_status(folder, error);
  if (error) return std::unexpected(storage_io_error(error));
  if (fs::is_symlink(own)) return std::unexpected(invalid_path_error());
  return canonical;
}

// Steps under the shared-data lock, from the job check to the settings.
Result<void> remove_installed(const AppState& state, SharedData& data, const std::string& id) {
  if (std::any_of(data.jobs.begin(), data.jobs.end(), [&](const Job& job) { return names_component(job, id); }))
    return std::unexpected(in_use_error());
  const auto offer = std::find_if(data.installed.begin(), data.installed.end(), [&](const Offer& o) { return o.id == id; });
  if (offer == data.installed.end()) return fail(400, "NOT_INSTALLED");
  if (offer->kind == "engine" && component_is_referenced(data, id)) return std::unexpected(in_use_error());
  // A copy, because erasing from the installed list invalidates `offer` while the later steps
  // still need its fields.
  const Offer removed = *offer;

  auto folder = checked_component_folder(*state.paths, removed);
  if (!folder) return std::unexpected(folder.error());
  std::error_code error;
  // This can fail halfway; the component then stays in the installed list, even if some of its
  // files are already gone.
  fs::remove_all(*folder, error);
  if (error) return std::unexpected(storage_io_error(error));

  // The folder is gone: so is the component, whatever fails below, and
  // what its installation left in the downloads folder.
  std::erase_if(data.installed, [&](const Offer& o) { return o.id == id; });
  remove_download_cache_files(*state.paths, removed);
  if (auto dropped = drop_component_location(*state.paths, removed); !dropped) return dropped;

  // Changed as a copy and moved into place after the save, so a failed write leaves the profiles
  // in memory as they were.
  Profiles profiles = data.profiles;
  profiles.erase(id);
  if (auto saved = save_state_file(state.data_dir(), "profiles.json", profiles); !saved) return saved;
  data.profiles = std::move(profiles);

  // Settings are rewritten only if the removed component was the default model; the revision then
  // goes up by one, say from 4 to 5, with the change.
  if (data.settings->default_model == id) {
    Settings settings = *data.settings;
    settings.default_model.reset();
    ++settings.revision;
    if (auto saved = save_state_file(state.data_dir(), "settings.json", settings); !saved) return saved;
    data.settings.replace(std::move(settings));
  }
  return {};
}

}  // namespace

asio::awaitable<HttpResponse> list_installed(RouteInput input) {
  json::Object answer;
  {
    // One lock for these four fields, so that the offers, profiles and default model in an answer
    // belong to the same moment.
    std::lock_guard lock(input.state.shared->mutex);
    const SharedData& data = input.state.shared->value;
    json::Array offers;
    for (const Offer& offer : data.installed) offers.push_back(offer_to_json_value(offer));
    json::Object saved;
    for (const auto& [id, profile] : data.profiles) saved[id] = json::to_value(profile);
    Profiles effective;
    for (const Offer& offer : data.installed) {
      if (offer.kind != "model") continue;
      // A model for which no entry comes back is left out of the effective profiles, though it
      // still appears among the offers.
      if (auto entry = effective_profile_entry(data.installed, data.profiles, offer, no_capability_document))
        effective.emplace(std::move(*entry));
    }
    json::Object effective_object;
    for (const auto& [id, profile] : effective) effective_object[id] = json::to_value(profile);
    answer["data"] = std::move(offers);
    answer["profiles"] = std::move(saved);
    answer["effective_profiles"] = std::move(effective_object);
    answer["default_model"] = json::text_or_null(data.settings->default_model);
  }
  // Read apart from the shared data: the failures have a lock of their own.
  answer["start_failures"] = start_failures_value(*input.state.engine);
  // What a profile without threads gives its engine.
  answer["automatic_threads"] = platform::usable_cpu_count();
  co_return json_response(200, json::write_compact(answer));
}

asio::awaitable<HttpResponse> remove_component(RouteInput input) {
  const AppState& state = input.state;
  const std::string& id = input.param;
  // Refuses at once instead of waiting for the engine. The slot is a local, so it stays held
  // across the unloading below until the coroutine ends.
  auto slot = state.engine->mutex->try_lock();
  if (!slot) co_return api_error_response(api_error_conflict("ENGINE_BUSY"));
  RunningEngine& engine = state.engine->engine;

  const json::Value resident = engine_status(engine);
  // Stays empty when the status is no object or has no text under "engine"; an empty optional
  // equals no id, so the comparison below is then simply false.
  std::optional<std::string> resident_engine;
  if (const auto* object = resident.if_object())
    if (const auto* text = object->if_contains("engine"); text && text->is_string())
      resident_engine = std::string(text->as_string());
  {
    // Asked before the engine is stopped, so that a removal refused here does not cost a loaded
    // model. The block ends the lock before the co_await, as a std::mutex must not be held across
    // a suspension.
    std::lock_guard lock(state.shared->mutex);
    if (component_is_referenced(state.shared->value, id)) co_return api_error_response(in_use_error());
  }
  // The id may be that of the loaded model or of the engine running it. Either way the engine
  // stops before the files go, and a failed stop leaves them untouched.
  if (engine.model_alias == id || resident_engine == id) {
    auto stopped = co_await unload_engine(engine);
    if (!stopped) co_return api_error_response(stopped.error());
  }
  {
    // A job may have been queued during the unloading, so remove_installed looks at the jobs
    // again, and this lock covers both that check and the deletion.
    std::lock_guard lock(state.shared->mutex);
    if (auto removed = remove_installed(state, state.shared->value, id); !removed)
      co_return api_error_response(removed.error());
  }
  co_return json_response(200, R"({"removed":true})");
}

void add_installed_routes(std::vector<RouteBinding>& routes) {
  routes.push_back({"GET", "/api/v1/installed", plain_handler(&list_installed)});
  routes.push_back({"DELETE", "/api/v1/installed/{id}", plain_handler(&remove_component)});
}

}  // namespace tavrin::server
