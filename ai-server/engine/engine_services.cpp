#include "ai-server/engine/engine_services.hpp"

#include "ai-core/capabilities/effective_capabilities.hpp"
#include "ai-core/capabilities/exact_token_count.hpp"
#include "ai-core/capabilities/request_qualification.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

std::shared_ptr<const EngineServices> default_engine_services() {
  auto services = std::make_shared<EngineServices>();
  services->check_request_capabilities = capabilities::check_request_capabilities;
  services->exact_token_count_qualified = capabilities::exact_token_count_qualified;
  services->request_qualification_ids = capabilities::request_qualification_ids;
  const auto untranslated = [](const AppState&, const Auth&, const json::Value&) -> Result<json::Value> {
    return std::unexpected(ApiError{"UNSUPPORTED_API", 400});
  };
  services->translate_responses_request = untranslated;
  services->translate_input_tokens_request = untranslated;
  services->publish_job_events = [](SharedData& shared, std::string_view job_id, std::span<const json::Value> events) {
    if (Job* job = find_job(shared.jobs, job_id)) job->output.insert(job->output.end(), events.begin(), events.end());
  };
  services->build_effective_capabilities = [](const SharedData& shared, const InferenceTarget& target) {
    return capabilities::build_effective_capabilities(shared.capabilities, target);
  };
  services->build_responses_object = [](const AppState&, std::string_view, const json::Value&, const InferenceTarget&,
                                        std::uint64_t, const json::Value&) -> Result<json::Value> {
    return std::unexpected(ApiError{"ENGINE_UNAVAILABLE", 503});
  };
  return services;
}

}  // namespace tavrin::server
