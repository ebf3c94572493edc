#include "ai-core/jobs/job_records.hpp"

namespace tavrin {

json::Value request_metadata_value(const RequestMetadata& metadata) { return json::to_value(metadata); }

json::Value provenance_value(const Provenance& provenance) { return json::to_value(provenance); }

json::Value job_status_value(JobStatus status) { return json::to_value(status); }

json::Value job_metadata_value(const Metadata& metadata) { return json::to_value(metadata); }

void write_job_metadata(const Metadata& metadata, std::string& out) {
  json::append_compact(out, json::to_value(metadata));
}

std::expected<std::vector<KeptJobRecord>, json::DecodeFault> parse_job_list(std::string_view bytes) {
  return json::read_json<std::vector<KeptJobRecord>>(bytes);
}

bool emit_jobs_file(std::size_t count, const JobsFileRecord& record, const std::function<bool(std::string_view)>& emit) {
  if (count == 0) return emit(std::string_view("[]"));
  if (!emit(std::string_view("[\n"))) return false;
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text.assign(i == 0 ? "  " : ",\n  ");
    json::append_pretty(text, json::to_value(record(i)), 1);
    if (!emit(std::string_view(text))) return false;
  }
  return emit(std::string_view("\n]"));
}

std::string jobs_file_text(const std::vector<KeptJobRecord>& jobs) {
  std::string out;
  emit_jobs_file(jobs.size(), [&jobs](std::size_t i) -> const KeptJobRecord& { return jobs[i]; },
                 [&](std::string_view piece) {
                   out += piece;
                   return true;
                 });
  return out;
}

bool jobs_file_holds(const std::vector<KeptJobRecord>& jobs, std::string_view bytes) {
  std::size_t at = 0;
  const bool same = emit_jobs_file(jobs.size(), [&jobs](std::size_t i) -> const KeptJobRecord& { return jobs[i]; },
                                   [&](std::string_view piece) {
                                     if (bytes.substr(at, piece.size()) != piece) return false;
                                     at += piece.size();
                                     return true;
                                   });
  return same && at == bytes.size();
}

json::Value inference_target_value(const std::optional<json::Value>& capabilities, const Offer& model,
                                   const Offer& engine, json::Value profile) {
  json::Object object;
  object.reserve(4);
  if (capabilities) object.emplace("qualification", *capabilities);
  object.emplace("model", offer_to_json_value(model));
  object.emplace("engine", offer_to_json_value(engine));
  object.emplace("profile", std::move(profile));
  return json::Value(std::move(object));
}

}  // namespace tavrin
