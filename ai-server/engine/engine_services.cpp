/*
 * Builds the table of functions through which the engine request path reaches the capability rules
 * and the Responses code, and returns it shared and const. The direct entries forward to one
 * function each. The two lambdas work on the shared data: one passes its capabilities on, the
 * other adds streamed events to a job found by id.
 */
#include "ai-server/engine/engine_services.hpp"

#include "ai-core/capabilities/effective_capabilities.hpp"
#include "ai-core/capabilities/exact_token_count.hpp"
#include "ai-core/capabilities/request_qualification.hpp"
#include "ai-server/inference/responses_object.hpp"
#include "ai-server/inference/responses_request.hpp"
#include "ai-server/inference/responses_stream_parser.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

std::shared_ptr<const EngineServices> default_engine_services() {
  auto services = std::make_shared<EngineServices>();
  services->check_request_capabilities = capabilities::check_request_capabilities;
  services->exact_token_count_qualified = capabilities::exact_token_count_qualified;
  services->request_qualification_ids = capabilities::request_qualification_ids;
  services->translate_responses_request = translate_responses_request;
  services->translate_input_tokens_request = translate_input_tokens_request;
  // Events for a job no longer in the list are dropped without an error. An empty batch leaves the
  // streamed flag as it was.
  services->publish_job_events = [](SharedData& shared, std::string_view job_id, std::span<const json::Value> events) {
    Job* job = find_job(shared.jobs, job_id);
    if (!job) return;
    job->output.insert(job->output.end(), events.begin(), events.end());
    if (!events.empty()) job->streamed = true;
  };
  services->build_effective_capabilities = [](const SharedData& shared, const InferenceTarget& target) {
    return capabilities::build_effective_capabilities(shared.capabilities, target);
  };
  services->new_stream_state = new_responses_stream;
  services->build_responses_object = build_responses_object;
  return services;
}

}  // namespace tavrin::server
