#include "ai-server/engine/engine_services.hpp"

#include "ai-core/engine/engine_arguments.hpp"
#include "ai-server/inference/responses_object.hpp"
#include "ai-server/inference/responses_request.hpp"
#include "ai-server/inference/responses_stream_parser.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

namespace {

bool has_images(const json::Value& request) {
  std::uint64_t count = 0;
  const json::Object* object = request.if_object();
  const json::Value* messages = object ? object->if_contains("messages") : nullptr;
  if (messages && messages->is_array())
    for (const json::Value& message : messages->get_array()) count = count_image_parts(count, message);
  return count > 0;
}

}  // namespace

std::shared_ptr<const EngineServices> default_engine_services() {
  auto services = std::make_shared<EngineServices>();
  services->check_request_capabilities = [](const InferenceTarget&, const json::Value&) { return Result<void>{}; };
  services->exact_token_count_qualified = [](const InferenceTarget& target, const json::Value& request) {
    return !target.qualification && !has_images(request);
  };
  services->request_qualification_ids = [](InferenceTarget&, const json::Value&) {};
  services->translate_responses_request = translate_responses_request;
  services->translate_input_tokens_request = translate_input_tokens_request;
  services->publish_job_events = [](SharedData& shared, std::string_view job_id, std::span<const json::Value> events) {
    if (Job* job = find_job(shared.jobs, job_id)) job->output.insert(job->output.end(), events.begin(), events.end());
  };
  services->build_effective_capabilities = [](const SharedData&, const Offer&) { return json::Value(); };
  services->new_stream_state = new_responses_stream;
  services->build_responses_object = build_responses_object;
  return services;
}

}  // namespace tavrin::server
