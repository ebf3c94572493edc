/*
 * Assembles one fixed JSON object out of constants and answers the capabilities route with its
 * compact text. build_document fills the nested objects first and moves each one into the
 * document; the finished value and its serialised form each live in a function-local static. The
 * first use therefore pays for building and writing, and later calls reuse the result without a
 * lock or any look at the request.
 */
#include "ai-server/admin/capabilities_document.hpp"

#include <initializer_list>
#include <string_view>

#include "ai-core/files/input_file_policy.hpp"
#include "ai-core/front_door/body_decoding.hpp"

namespace tavrin::server {

namespace {

// The limits the document states; the inference API and the capability
// refresh apply the ones they own.
constexpr std::uint64_t reasoning_state_ttl_seconds = 1800;
// 8 MiB: 8 * 1024 * 1024 = 8,388,608.
constexpr std::uint64_t retained_event_bytes = 8'388'608;
// 15 minutes: 15 * 60 = 900.
constexpr std::uint64_t capability_refresh_seconds = 900;

// The array keeps the order of the words as listed, so reordering a list below changes the
// published text.
json::Array texts(std::initializer_list<std::string_view> words) {
  json::Array out;
  for (auto word : words) out.emplace_back(word);
  return out;
}

// emplace leaves an existing member alone, so a second line with the same name would be ignored
// without an error; change the first one instead.
json::Value build_document() {
  json::Object limits;
  limits.emplace("batch_events", 16);
  limits.emplace("native_frame_bytes", 1'048'576);
  limits.emplace("retained_event_bytes", retained_event_bytes);
  limits.emplace("transports_per_job", 8);
  limits.emplace("transports_total", 128);

  json::Object responses;
  responses.emplace("path", "/v1/responses");
  responses.emplace("store", false);
  responses.emplace("store_false_required", true);
  responses.emplace("previous_response_id", false);
  responses.emplace("reasoning_context", "current_turn");
  responses.emplace("reasoning_state_ttl_seconds", reasoning_state_ttl_seconds);
  responses.emplace("reasoning_state_survives_restart", false);
  responses.emplace("reasoning_state_requires_client_key", true);
  responses.emplace("streaming", "incremental_output_events");
  responses.emplace("streaming_reasoning", "opaque_final_tool_state_only");
  // limits is moved from here on: a further streaming limit has to be added above this line. The
  // same holds for the other nested objects and the lines that move them.
  responses.emplace("streaming_limits", std::move(limits));
  responses.emplace("jobs_api_selector", "responses");

  json::Object models;
  models.emplace("path", "/api/v1/inference/models");
  models.emplace("fingerprint_header", "X-Tavrin-Model-Fingerprint");

  json::Object knowledge;
  knowledge.emplace("schema_major", 1);
  knowledge.emplace("refresh_seconds", capability_refresh_seconds);
  knowledge.emplace("offline_freshness", "unknown");
  knowledge.emplace("per_model_path", "/api/v1/inference/models");
  knowledge.emplace("qualifications_are_conditional", true);

  json::Object document;
  document.emplace("api_version", "1");
  document.emplace("openai_subset", texts({"models", "chat.completions", "responses", "responses.input_tokens",
                                           "files.create", "files.retrieve", "files.delete"}));
  document.emplace("features",
                   texts({"jobs", "sse", "text", "vision", "tools", "json_schema", "exact_token_count",
                          "gpu_calibration", "diagnostic_logs", "backend_availability", "installation_capacity",
                          "request_metadata", "idle_unload_disabled", "responses_stateless", "input_file"}));
  document.emplace("attachments", input_file_policy());
  document.emplace("responses", std::move(responses));
  document.emplace("locales",
                   texts({"cs", "da", "de", "en", "es", "fr", "hr", "it", "lt", "nl", "pl", "pt", "ro", "sv"}));
  document.emplace("per_model_capabilities", true);
  // Taken from the constant that also bounds the refresh route's body in the catalog API, so the
  // stated number follows a change of it.
  document.emplace("max_body_bytes", body_limit_bytes);
  document.emplace("inference_models", std::move(models));
  document.emplace("capability_knowledge", std::move(knowledge));
  return document;
}

}  // namespace

// The language runs the static's initialisation once even when threads arrive together, and the
// returned reference stays valid until the program exits.
const json::Value& server_capabilities_document() {
  static const json::Value document = build_document();
  return document;
}

boost::asio::awaitable<HttpResponse> get_capabilities(RouteInput) {
  // Built from constants only: written once.
  static const std::string body = json::write_compact(server_capabilities_document());
  co_return json_response(200, body);
}

}  // namespace tavrin::server
