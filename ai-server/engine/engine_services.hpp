#pragma once
// What the engine request path uses of the job queue, the inference API and
// the capabilities. Those subsystems fill these in; until they do, the
// defaults below hold.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ai-core/api_error.hpp"
#include "ai-core/engine/inference_target.hpp"
#include "ai-core/front_door/request_identity.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::server {

struct AppState;
struct SharedData;

// The stream parser of a Responses request: engine chunks in, the events the
// job publishes out, the Responses completion at the end.
class ResponsesStream {
 public:
  virtual ~ResponsesStream() = default;
  virtual Result<std::vector<json::Value>> parse_chunk(const json::Value& chunk) = 0;
  virtual Result<json::Value> finish() = 0;
};

struct EngineServices {
  // Whether the model, as the target resolves it, can serve the request.
  std::function<Result<void>(const InferenceTarget& target, const json::Value& request)> check_request_capabilities;
  // Whether a token count of the request may be promised as exact.
  std::function<bool(const InferenceTarget& target, const json::Value& request)> exact_token_count_qualified;
  // The effective capability document of a target whose model is of the maker's own distribution.
  std::function<json::Value(const SharedData& shared, const InferenceTarget& target)> build_effective_capabilities;
  std::function<std::unique_ptr<ResponsesStream>(std::string_view id)> new_stream_state;
  std::function<Result<json::Value>(const AppState& state, std::string_view id, const json::Value& request,
                                    const InferenceTarget& target, std::uint64_t created_at,
                                    const json::Value& completion)>
      build_responses_object;
  // Records in the target's capability document the ids that qualify the request.
  std::function<void(InferenceTarget& target, const json::Value& request)> request_qualification_ids;
  // The engine form of a Responses request, and of an input-token request.
  std::function<Result<json::Value>(const AppState& state, const Auth& auth, const json::Value& request)>
      translate_responses_request;
  std::function<Result<json::Value>(const AppState& state, const Auth& auth, const json::Value& request)>
      translate_input_tokens_request;
  // Under the shared-data lock: appends streamed events to the job's list.
  std::function<void(SharedData& shared, std::string_view job_id, std::span<const json::Value> events)>
      publish_job_events;
};

// The capability rules over the shared knowledge, the Responses translation,
// stream parser and object; streamed events go to the job's output list.
std::shared_ptr<const EngineServices> default_engine_services();

}  // namespace tavrin::server
