/*
 * Shows and replaces the inference profile of one model. Both routes resolve the model, its engine
 * and its current profile from the shared data under the lock. A save first validates the body
 * alone, then checks it against that resolved state, writes the file and last updates memory.
 */
#include "ai-server/admin/profiles_api.hpp"

#include <algorithm>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/engine/inference_target.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

// Under the shared-data lock: the checks against the current profile, the
// model and the installed engines, then the save of a copy.
Result<Profile> replace_profile(const AppState& state, SharedData& data, const std::string& id, Profile body) {
  auto current = resolve_model_and_engine(data.installed, data.profiles, id, no_capability_document);
  if (!current) return std::unexpected(current.error());
  // Two editors who both read revision 3 cannot overwrite each other: the first save makes it 4,
  // and the second, still sending 3, gets the 409.
  if (body.revision != current->profile.revision) return fail(409, "REVISION_CONFLICT");
  const auto& compatible = current->model.compatible_engines;
  if (std::find(compatible.begin(), compatible.end(), body.engine) == compatible.end())
    return fail(400, "MODEL_ENGINE_INCOMPATIBLE");
  // The maximum itself is allowed: with a limit of 8192, a context of 8192 passes and 8193 is
  // refused.
  if (body.context > model_maximum_context(current->model)) return fail(400, "MODEL_ENGINE_INCOMPATIBLE");
  // The body may choose another engine than the current one, so the installed list is searched. An
  // engine that is installed but does not fit this machine counts as not installed.
  const auto engine = std::find_if(data.installed.begin(), data.installed.end(), [&](const Offer& offer) {
    return offer.kind == "engine" && offer.id == body.engine && offer_fits_machine(offer);
  });
  if (engine == data.installed.end()) return fail(400, "ENGINE_NOT_INSTALLED");
  if (!engine_supports_backend(*engine, body.backend)) return fail(400, "BACKEND_UNAVAILABLE");

  body.revision = current->profile.revision + 1;
  // A failed save returns before the move below, leaving memory on the old profile and revision.
  Profiles profiles = data.profiles;
  profiles.insert_or_assign(id, body);
  if (auto saved = save_state_file(state.data_dir(), "profiles.json", profiles); !saved)
    return std::unexpected(saved.error());
  data.profiles = std::move(profiles);
  // Carries the new revision, so the client can save again without reading the profile first.
  return body;
}

}  // namespace

asio::awaitable<HttpResponse> get_profile(RouteInput input) {
  json::Object answer;
  {
    std::lock_guard lock(input.state.shared->mutex);
    const SharedData& data = input.state.shared->value;
    auto target = resolve_model_and_engine(data.installed, data.profiles, input.param, no_capability_document);
    if (!target) co_return api_error_response(target.error());
    answer["profile"] = json::to_value(target->profile);
    answer["model"] = offer_to_json_value(target->model);
    answer["engine"] = offer_to_json_value(target->engine);
  }
  co_return json_response(200, json::write_compact(answer));
}

asio::awaitable<HttpResponse> save_profile(RouteInput input, Profile body) {
  if (auto valid = validate_profile(body); !valid)
    co_return api_error_response(api_error_from_validation(std::move(valid.error())));
  json::Object answer;
  {
    // Held through the file write as well, so that no second save can pass the revision check in
    // between.
    std::lock_guard lock(input.state.shared->mutex);
    auto saved = replace_profile(input.state, input.state.shared->value, input.param, std::move(body));
    if (!saved) co_return api_error_response(saved.error());
    answer["profile"] = json::to_value(*saved);
  }
  answer["applies_to"] = "new_jobs";
  answer["pending_jobs_keep_profile"] = true;
  co_return json_response(200, json::write_compact(answer));
}

void add_profile_routes(std::vector<RouteBinding>& routes) {
  routes.push_back({"GET", "/api/v1/models/{id}/profile", plain_handler(&get_profile)});
  routes.push_back({"PUT", "/api/v1/models/{id}/profile", json_handler<Profile>(&save_profile)});
}

}  // namespace tavrin::server
