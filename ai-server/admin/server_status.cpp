#include "ai-server/admin/server_status.hpp"

#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/unicode.hpp"
#include "ai-server/engine/engine_slot.hpp"
#include "ai-server/startup/program.hpp"
#include "ai-server/tls/tls_status.hpp"

namespace tavrin::server {

namespace {

struct JobCounts {
  bool engine_busy = false;
  std::uint64_t active = 0;
  std::uint64_t queued = 0;
};

JobCounts count_jobs(const JobTable& jobs) {
  JobCounts counts;
  for (const std::size_t position : jobs.active_positions()) {
    const JobStatus status = jobs[position].metadata.status;
    if (status == JobStatus::loading || status == JobStatus::running) counts.engine_busy = true;
    if (job_is_active(status)) ++counts.active;
    if (status == JobStatus::queued) ++counts.queued;
  }
  return counts;
}

// Whether some installed model would be accepted for a request now. The
// capability document plays no part in that, so none is built.
bool any_model_resolves(const SharedData& shared) {
  for (const Offer& offer : shared.installed) {
    if (offer.kind != "model") continue;
    if (resolve_model_and_engine(shared.installed, shared.profiles, offer.id, no_capability_document)) return true;
  }
  return false;
}

}  // namespace

json::Value server_status_document(const AppState& state) {
  json::Value resident = engine_status(state.engine->engine);
  // The TLS view reads its own file and no shared data.
  json::Value tls = tls_status_view(state);

  json::Object status;
  status.reserve(20);
  std::lock_guard lock(state.shared->mutex);
  const SharedData& shared = state.shared->value;
  const Settings& settings = *shared.settings;
  const JobCounts jobs = count_jobs(shared.jobs);
  status.emplace("name", settings.name);
  status.emplace("version", server_version());
  status.emplace("platform", own_platform);
  status.emplace("architecture", own_architecture());
  status.emplace("access", settings.access == AccessMode::network ? "network" : "local");
  status.emplace("port", settings.port);
  status.emplace("default_model", json::text_or_null(settings.default_model));
  status.emplace("resident", std::move(resident));
  status.emplace("engine_busy", jobs.engine_busy);
  status.emplace("maintenance", shared.updating);
  status.emplace("component_storage_busy", shared.storage_busy);
  status.emplace("queue", jobs.active);
  status.emplace("queued_requests", jobs.queued);
  status.emplace("inference_ready", any_model_resolves(shared));
  status.emplace("restart_required", false);
  status.emplace("tls", std::move(tls));
  status.emplace("admin_password_enabled", shared.security->password_hash.has_value());
  status.emplace("require_client_keys", settings.require_client_keys);
  // Whether the catalog has a source to install from: the public model hub
  // in a build that names no catalog service; a build that names one without
  // its credential has none (the catalog answers KELDO_CREDENTIAL_MISSING).
  const bool credential = !trim_unicode_whitespace(state.keldo->credential).empty();
  status.emplace("catalog_service", credential || state.keldo->host.empty());
  status.emplace("job_file_damage", damaged_job_files_value(*state.damaged_job_files));
  return status;
}

boost::asio::awaitable<HttpResponse> get_status(RouteInput input) {
  co_return json_response(200, json::write_compact(server_status_document(input.state)));
}

}  // namespace tavrin::server
