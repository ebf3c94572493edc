#pragma once
// Job records: the submission a client sends, the client provenance a job
// keeps, where a job ran, and the persisted job record of `jobs.json`.
// Readers check JSON types only; the job queue judges the words.
#include <boost/describe.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/json/record.hpp"

namespace tavrin {

// The first three are the unfinished states; the job queue relies on the order.
enum class JobStatus : std::uint8_t { queued, loading, running, completed, failed, cancelled };
BOOST_DESCRIBE_ENUM(JobStatus, queued, loading, running, completed, failed, cancelled)

enum class Category : std::uint8_t { analysis, summary, transcription, classification, conversation, unspecified };
BOOST_DESCRIBE_ENUM(Category, analysis, summary, transcription, classification, conversation, unspecified)

// How far the server vouches for a job's application name.
enum class ApplicationVerification : std::uint8_t { verified, declared, unknown };
BOOST_DESCRIBE_ENUM(ApplicationVerification, verified, declared, unknown)

inline constexpr std::string_view default_submission_kind() { return "inference"; }

// A request to run a job, as the client sends it. `api`, `priority` and
// `kind` hold any text; `request` and `client_metadata` are kept as read.
struct Submission {
  std::string api = "chat_completions";
  json::Value client_metadata;  // null: absent
  json::Value request;          // required, null included
  std::string priority = "interactive";
  std::string kind = std::string(default_submission_kind());

  static constexpr std::array<std::string_view, 3> defaulted_members{"api", "priority", "kind"};
  static constexpr std::array<std::string_view, 1> required_members{"request"};
  friend bool operator==(const Submission&, const Submission&) = default;
};
BOOST_DESCRIBE_STRUCT(Submission, (), (api, client_metadata, request, priority, kind))

// The checked client metadata of a submission.
struct RequestMetadata {
  std::optional<std::string> application;
  std::optional<Category> category;

  static constexpr std::array<std::string_view, 2> omitted_when_absent{"application", "category"};
  friend bool operator==(const RequestMetadata&, const RequestMetadata&) = default;
};
BOOST_DESCRIBE_STRUCT(RequestMetadata, (), (application, category))

// The client provenance a job keeps in its `client_metadata`.
struct Provenance {
  std::optional<std::string> application;
  ApplicationVerification application_verification = ApplicationVerification::unknown;
  Category category = Category::unspecified;

  static constexpr bool skip_unknown_members = true;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};
BOOST_DESCRIBE_STRUCT(Provenance, (), (application, application_verification, category))

// The engine state fixed for a job once its engine was loaded.
struct Execution {
  std::optional<std::string> model_fingerprint;
  std::string model;
  std::string engine;
  std::uint64_t profile_revision = 0;
  std::uint32_t context = 0;
  std::string backend;
  std::optional<std::string> device;
  std::uint64_t observed_at = 0;

  static constexpr bool skip_unknown_members = true;
  static constexpr std::array<std::string_view, 1> omitted_when_absent{"model_fingerprint"};
  friend bool operator==(const Execution&, const Execution&) = default;
};
BOOST_DESCRIBE_STRUCT(Execution, (),
                      (model_fingerprint, model, engine, profile_revision, context, backend, device, observed_at))

// The persisted job record. The first six members are written only when
// present; the rest always, an absent optional as null.
struct Metadata {
  std::optional<std::string> submission_fingerprint;
  json::Value qualification;  // null: absent
  std::optional<Provenance> client_metadata;
  std::optional<std::uint32_t> admission_context;
  std::optional<std::string> admission_model_fingerprint;
  std::optional<Execution> execution;
  std::string id;
  std::string owner;
  std::string fingerprint;
  std::optional<std::string> idempotency;
  std::string receipt_hash;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t> completed_at;
  JobStatus status = JobStatus::queued;
  std::optional<std::string> error;
  std::optional<std::string> result_unavailable;
  std::string model;
  std::string engine;
  std::uint64_t profile_revision = 0;
  std::string priority;
  std::string kind;

  static constexpr bool skip_unknown_members = true;
  static constexpr std::array<std::string_view, 6> omitted_when_absent{
      "submission_fingerprint",      "qualification", "client_metadata", "admission_context",
      "admission_model_fingerprint", "execution"};
  friend bool operator==(const Metadata&, const Metadata&) = default;
};
BOOST_DESCRIBE_STRUCT(Metadata, (),
                      (submission_fingerprint, qualification, client_metadata, admission_context,
                       admission_model_fingerprint, execution, id, owner, fingerprint, idempotency, receipt_hash,
                       created_at, started_at, completed_at, status, error, result_unavailable, model, engine,
                       profile_revision, priority, kind))

// A job's record as the job files keep it (`jobs.json` and the journal):
// beside the record, whether a finished job's end is still unread by its
// owner, so that its record stays for its retention across a restart.
// Written after the record's members and only when unread, so that a file
// of an older server reads as had, as that server read it, and an older
// server skips the member.
struct KeptJobRecord : Metadata {
  std::optional<bool> unread;

  static constexpr std::array<std::string_view, 7> omitted_when_absent{
      "submission_fingerprint",      "qualification", "client_metadata", "admission_context",
      "admission_model_fingerprint", "execution",     "unread"};
  friend bool operator==(const KeptJobRecord&, const KeptJobRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(KeptJobRecord, (Metadata), (unread))

json::Value request_metadata_value(const RequestMetadata& metadata);
json::Value provenance_value(const Provenance& provenance);
json::Value job_status_value(JobStatus status);
json::Value job_metadata_value(const Metadata& metadata);
// Appends the compact text of the record (the data of a job's `state` event).
void write_job_metadata(const Metadata& metadata, std::string& out);

// `jobs.json`: one JSON array of records, all or nothing.
std::expected<std::vector<KeptJobRecord>, json::DecodeFault> parse_job_list(std::string_view bytes);

// The seal of the job files' records and lines: the CRC-32C of the bytes
// sealed, as eight lower-case hex digits.
std::array<char, 8> record_seal(std::string_view sealed);

// Each record of `jobs.json` ends in a `crc32c` member, the seal of the
// record's text before it, so that a change to any of its bytes is seen.
// An older server's records have none.
enum class RecordSeal { right, wrong, absent };
// Of the text of one record, from its opening brace to its closing brace.
RecordSeal job_record_seal(std::string_view record);

// What a jobs.json holds. `records` are those that read, in file order, and
// `unread` those that do not: a record that does not read or whose seal is
// wrong, or one without a seal in a file whose records have them. Whole
// when the file reads as one array and no record is unread.
struct JobListReading {
  bool whole = false;
  std::uint64_t unread = 0;
};
// The elements of the array a jobs.json begins with, up to the first that
// does not read as a value.
std::size_t count_job_list_elements(std::string_view text);
// Appends to `records`. A file that does not read whole is read record by
// record where its indented records begin, so that damage loses only the
// records it touched.
JobListReading read_job_list(std::string_view text, std::vector<KeptJobRecord>& records);

// The indented text of `jobs.json`, each record sealed; "[]" for an empty table.
std::string jobs_file_text(const std::vector<KeptJobRecord>& jobs);
// Whether `bytes` are exactly that text; checked without writing it whole.
bool jobs_file_holds(const std::vector<KeptJobRecord>& jobs, std::string_view bytes);
// The same text piece by piece, record by record (a value tree of a whole
// table would be several times the file's size): `record(i)` gives the i-th
// of `count` records; `emit` takes each piece and answers false to stop.
using JobsFileRecord = std::function<const KeptJobRecord&(std::size_t)>;
bool emit_jobs_file(std::size_t count, const JobsFileRecord& record, const std::function<bool(std::string_view)>& emit);

// The JSON value of a resolved target, measured for a new job's memory:
// `qualification` (only when the target has a capability document), `model`,
// `engine`, `profile` (the profile's own JSON value).
json::Value inference_target_value(const std::optional<json::Value>& capabilities, const Offer& model, const Offer& engine,
                                   json::Value profile);

}  // namespace tavrin
