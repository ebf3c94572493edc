#include "ai-core/jobs/job_records.hpp"

namespace tavrin {

json::Value request_metadata_value(const RequestMetadata& metadata) { return json::to_value(metadata); }

json::Value provenance_value(const Provenance& provenance) { return json::to_value(provenance); }

json::Value job_status_value(JobStatus status) { return json::to_value(status); }

json::Value job_metadata_value(const Metadata& metadata) { return json::to_value(metadata); }

void write_job_metadata(const Metadata& metadata, std::string& out) {
  json::append_compact(out, json::to_value(metadata));
}

std::expected<std::vector<Metadata>, json::DecodeFault> parse_job_list(std::string_view bytes) {
  return json::read_json<std::vector<Metadata>>(bytes);
}

std::string jobs_file_text(const std::vector<Metadata>& jobs) { return json::to_pretty(jobs); }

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
