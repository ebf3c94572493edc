/*
 * Condenses a model's capability document into a small descriptor and checks a request's reasoning
 * effort against it. The check reads the efforts through the descriptor, so what is reported and
 * what is accepted come from the same place.
 */
#include "ai-core/inference/reasoning.hpp"

#include <string>

namespace tavrin {

namespace {

using json::member_or_null;

// Gives null unless the evidence is an object with a string digest, so a bare "sha256:" prefix is
// never returned.
json::Value evidence_text(const json::Object& knowledge) {
  const auto evidence = knowledge.find("evidence");
  if (evidence == knowledge.end() || !evidence->value().is_object()) return nullptr;
  const auto digest = evidence->value().get_object().find("sha256");
  if (digest == evidence->value().get_object().end() || !digest->value().is_string()) return nullptr;
  return json::Value("sha256:" + std::string(digest->value().get_string()));
}

}  // namespace

json::Value reasoning_descriptor(const std::optional<json::Value>& knowledge) {
  json::Object descriptor;
  if (!knowledge) {
    descriptor["state"] = "unknown";
    descriptor["efforts"] = json::Array();
    descriptor["continuity"] = false;
    descriptor["evidence"] = nullptr;
    return descriptor;
  }
  if (!knowledge->is_object()) {
    for (const char* key : {"state", "efforts", "continuity", "evidence", "reason"}) descriptor[key] = nullptr;
    return descriptor;
  }
  const json::Object& object = knowledge->get_object();
  descriptor["state"] = member_or_null(object, "state");
  descriptor["efforts"] = member_or_null(object, "efforts");
  descriptor["continuity"] = member_or_null(object, "continuity");
  descriptor["evidence"] = evidence_text(object);
  descriptor["reason"] = member_or_null(object, "reason");
  return descriptor;
}

Result<void> check_reasoning_effort(const std::optional<json::Value>& knowledge, const json::Value& request) {
  const json::Value* effort = request.is_object() ? request.get_object().if_contains("reasoning_effort") : nullptr;
  // A request that names no effort passes whatever is known about the model.
  if (!effort) return {};
  const json::Value descriptor = reasoning_descriptor(knowledge);
  // reasoning_descriptor sets this member on each of its paths, so at() finds it.
  const json::Value& efforts = descriptor.get_object().at("efforts");
  // Without a document the list is empty, and with a malformed one it is null; either way nothing
  // matches and a named effort is refused.
  if (efforts.is_array())
    for (const json::Value& supported : efforts.get_array())
      if (supported == *effort) return {};
  return std::unexpected(api_error_bad_request("UNSUPPORTED_REASONING_EFFORT"));
}

}  // namespace tavrin
