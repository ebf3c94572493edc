#pragma once
// Who submits what, and whether it was submitted before: the scope and class
// of a submission, its client metadata, the headers it carries, the documents
// that fingerprint it, and the job that an idempotent repeat reaches.
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/front_door/request_identity.hpp"
#include "ai-core/inference/request.hpp"
#include "ai-core/jobs/job_records.hpp"
#include "ai-core/jobs/job_table.hpp"
#include "ai-core/json/json.hpp"
#include "ai-server/front_door/transport.hpp"

namespace tavrin::server {

struct AppState;
struct SharedData;

// A header that is absent, present as text, or present but not text.
struct HeaderReading {
  bool present = false;
  std::optional<std::string_view> text;
};

struct SubmissionIdentity {
  std::optional<RequestMetadata> metadata;
  HeaderReading expected_fingerprint;  // x-tavrin-model-fingerprint
  HeaderReading idempotency_key;
  std::string submission_text;
  // Signed with the server's secret, under the shared-data lock.
  std::string submission_fingerprint;
  std::optional<std::string> idempotency;
  std::string fingerprint;
};

// The scope and class of the submission, its client metadata, the model
// fingerprint header present as text, and the submission document.
Result<SubmissionIdentity> identify_submission(const AppState& state, const HttpRequest& headers, const Auth& auth,
                                               const Submission& submission);

// Under the shared-data lock: signs the submission and its idempotency key;
// the job that the same submission under the same key made before, if any.
Result<Job*> find_same_submission(SharedData& shared, const Auth& auth, SubmissionIdentity& identity);

// Once the request is in its engine's form: the fingerprint document's text,
// after the header rules that wait for it.
Result<std::string> fingerprint_text(const Submission& submission, const json::Value& request,
                                     const SubmissionIdentity& identity);

// Under the shared-data lock: signs the fingerprint text; the job made
// before under the same key, if any, and IDEMPOTENCY_CONFLICT when its
// fingerprint differs.
Result<Job*> find_repeat(SharedData& shared, const Auth& auth, SubmissionIdentity& identity, const std::string& text);

// Under the shared-data lock: the job's provenance from the caller's key and
// its client metadata.
Result<Provenance> submission_provenance(const SharedData& shared, const Auth& auth,
                                         const SubmissionIdentity& identity);

}  // namespace tavrin::server
