#pragma once
// What a submission runs on: its request in the engine's form, the model,
// engine and profile that request resolves to, and the checks that the
// target can serve it as the caller expects.
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/engine/inference_target.hpp"
#include "ai-core/front_door/request_identity.hpp"
#include "ai-core/jobs/job_records.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/jobs/submission_identity.hpp"

namespace tavrin::server {

struct AppState;
struct SharedData;

// The chat request validated, or the Responses request translated;
// UNSUPPORTED_API for any other. Without the shared-data lock.
Result<json::Value> engine_form(const AppState& state, const Auth& auth, const Submission& submission);

struct JobTarget {
  InferenceTarget target;
  std::string model_fingerprint;
};

// Under the shared-data lock: the target of the request's model and context
// window, with the ids that qualify the request recorded in its document,
// once its reasoning effort and capabilities are allowed, an exact count is
// qualified, and the model fingerprint is the one the caller, or the
// translation, expected (MODEL_CONFIGURATION_CHANGED otherwise).
Result<JobTarget> job_target(const AppState& state, const SharedData& shared, std::string_view api,
                             const json::Value& request, const HeaderReading& expected);

}  // namespace tavrin::server
