/*
 * Works out who a submission comes from and whether it repeats an earlier job. identify_submission
 * checks scopes and reads the metadata and headers; find_same_submission signs the submission as
 * sent and its idempotency key; once the request has its engine's form, fingerprint_text builds a
 * second document, which find_repeat signs and compares. The steps share one SubmissionIdentity
 * and need this order, because find_repeat relies on the key hash that find_same_submission
 * stores.
 */
#include "ai-server/jobs/submission_identity.hpp"

#include <algorithm>

#include "ai-core/tokens.hpp"
#include "ai-server/front_door/security.hpp"
#include "ai-server/jobs/jobs.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

namespace {

constexpr std::size_t idempotency_key_limit = 128;

HeaderReading read_header(const HttpRequest& headers, std::string_view name) {
  // Keeps a header that was sent but is not plain text apart from one not sent, so that callers
  // can refuse the first and ignore the second. The text is a view, so the request must outlive
  // the reading.
  return {headers.header(name).has_value(), header_text(headers, name)};
}

// No header is a success with nothing in it. A key that was sent must be readable, not empty and
// at most 128 characters: 128 pass, 129 are refused.
Result<std::optional<std::string_view>> checked_idempotency_key(const HeaderReading& key) {
  if (!key.present) return std::optional<std::string_view>{};
  if (!key.text || key.text->empty() || key.text->size() > idempotency_key_limit)
    return fail(400, "INVALID_IDEMPOTENCY_KEY");
  return key.text;
}

// Exactly 64 lowercase hex digits; uppercase ones are refused.
bool is_fingerprint_text(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string submission_document(const Submission& submission, const std::optional<RequestMetadata>& metadata,
                                const HeaderReading& expected) {
  json::Object document;
  document["api"] = submission.api;
  document["request"] = submission.request;
  document["priority"] = submission.priority;
  document["kind"] = submission.kind;
  if (metadata) document["client_metadata"] = request_metadata_value(*metadata);
  if (expected.text) document["expected_model_fingerprint"] = *expected.text;
  return json::write_compact(json::Value(std::move(document)));
}

// Unlike submission_document this leaves out the API name and takes the request as handed in, so
// submissions that differ only in their API can give the same text. Adding or removing a member
// changes the signature, and jobs recorded earlier would no longer match.
std::string fingerprint_document(const Submission& submission, const json::Value& request,
                                 const std::optional<RequestMetadata>& metadata, const HeaderReading& expected) {
  json::Object document;
  document["request"] = request;
  document["priority"] = submission.priority;
  document["kind"] = submission.kind;
  if (expected.text) document["expected_model_fingerprint"] = *expected.text;
  if (metadata) document["client_metadata"] = request_metadata_value(*metadata);
  return json::write_compact(json::Value(std::move(document)));
}

// The first job of this owner under this idempotency hash, optionally with
// this submission fingerprint too.
Job* first_job_under_key(JobTable& table, const Auth& auth, const std::string& hash,
                         const std::string* submission_fingerprint) {
  for (Job& job : table) {
    const Metadata& record = job.metadata;
    if (record.owner != auth.subject || record.idempotency != hash) continue;
    if (submission_fingerprint && record.submission_fingerprint != *submission_fingerprint) continue;
    return &job;
  }
  return nullptr;
}

std::optional<std::string> calling_key_name(const SharedData& shared, const Auth& auth) {
  // For subject `key:abc` the client is looked up as `abc`. A caller without a key, or whose key
  // is no longer listed, has no name.
  if (!auth.authenticated || !auth.subject.starts_with("key:")) return std::nullopt;
  const auto& clients = shared.security->clients;
  const auto found = clients.find(auth.subject.substr(4));
  if (found == clients.end()) return std::nullopt;
  return found->second.name;
}

}  // namespace

Result<SubmissionIdentity> identify_submission(const AppState& state, const HttpRequest& headers, const Auth& auth,
                                               const Submission& submission) {
  if (auto allowed = require_scope(auth, state, "inference", ScopeSide::inference); !allowed)
    return std::unexpected(allowed.error());
  const std::string& kind = submission.kind;
  if ((submission.priority != "interactive" && submission.priority != "background") ||
      (kind != "inference" && kind != "count" && kind != "test" && kind != "calibration"))
    return fail(400, "INVALID_JOB");
  // These kinds need the management scope on top of inference. Calibration is turned down only
  // after that check, so a caller without the scope gets the scope's error instead.
  if (kind == "test" || kind == "calibration") {
    if (auto allowed = require_scope(auth, state, "configure", ScopeSide::management); !allowed)
      return std::unexpected(allowed.error());
    if (kind == "calibration") return fail(503, "CALIBRATION_NOT_IMPLEMENTED");
  }
  std::optional<json::Value> declared;
  // A JSON null counts as no metadata at all.
  if (!submission.client_metadata.is_null()) declared = submission.client_metadata;
  auto metadata = parse_request_metadata(declared);
  if (!metadata) return std::unexpected(api_error_from_validation(metadata.error()));

  SubmissionIdentity identity;
  identity.metadata = std::move(*metadata);
  identity.expected_fingerprint = read_header(headers, "x-tavrin-model-fingerprint");
  // Only readability is checked here; the 64-digit form waits for fingerprint_text.
  if (identity.expected_fingerprint.present && !identity.expected_fingerprint.text)
    return fail(400, "INVALID_MODEL_FINGERPRINT");
  identity.idempotency_key = read_header(headers, "idempotency-key");
  identity.submission_text = submission_document(submission, identity.metadata, identity.expected_fingerprint);
  return identity;
}

Result<Job*> find_same_submission(SharedData& shared, const Auth& auth, SubmissionIdentity& identity) {
  const std::string& secret = shared.security->secret;
  identity.submission_fingerprint = keyed_hmac_hex(secret, identity.submission_text);
  auto key = checked_idempotency_key(identity.idempotency_key);
  if (!key) return std::unexpected(key.error());
  // Leaves identity.idempotency unset, which later tells find_repeat that there is nothing to look
  // for.
  if (!*key) return nullptr;
  // The subject is part of what is signed, so the same key sent by two owners gives two different
  // hashes.
  identity.idempotency = keyed_hmac_hex(secret, auth.subject + ":" + std::string(**key));
  // A job under the same key with a different submission is no conflict yet: the two may still
  // come to the same request in engine form, which find_repeat settles.
  return first_job_under_key(shared.jobs, auth, *identity.idempotency, &identity.submission_fingerprint);
}

Result<std::string> fingerprint_text(const Submission& submission, const json::Value& request,
                                     const SubmissionIdentity& identity) {
  const HeaderReading& expected = identity.expected_fingerprint;
  if (expected.text && !is_fingerprint_text(*expected.text)) return fail(400, "INVALID_MODEL_FINGERPRINT");
  if (auto key = checked_idempotency_key(identity.idempotency_key); !key) return std::unexpected(key.error());
  return fingerprint_document(submission, request, identity.metadata, expected);
}

Result<Job*> find_repeat(SharedData& shared, const Auth& auth, SubmissionIdentity& identity, const std::string& text) {
  identity.fingerprint = keyed_hmac_hex(shared.security->secret, text);
  if (!identity.idempotency) return nullptr;
  // Matches on the key alone. If a key first came with priority `interactive` and returns with
  // `background`, find_same_submission finds nothing, but this finds the first job, the
  // fingerprints differ, and the answer is 409.
  Job* repeat = first_job_under_key(shared.jobs, auth, *identity.idempotency, nullptr);
  if (repeat && repeat->metadata.fingerprint != identity.fingerprint) return fail(409, "IDEMPOTENCY_CONFLICT");
  return repeat;
}

Result<Provenance> submission_provenance(const SharedData& shared, const Auth& auth,
                                         const SubmissionIdentity& identity) {
  auto provenance = resolve_provenance(calling_key_name(shared, auth), identity.metadata);
  if (!provenance) return std::unexpected(api_error_from_validation(provenance.error()));
  return std::move(*provenance);
}

}  // namespace tavrin::server
