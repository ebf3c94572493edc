#include "ai-core/engine/engine_body.hpp"

#include "ai-core/engine/engine_arguments.hpp"

namespace tavrin {

namespace {


using json::member_or_null;

json::Object thinking_switch(json::Value enabled) {
  json::Object kwargs;
  kwargs["enable_thinking"] = std::move(enabled);
  return kwargs;
}

const json::Value* tested_text_profile(const json::Value& document, const json::Value& effort) {
  const auto* profiles = member_or_null(document, "profiles").if_array();
  if (!profiles) return nullptr;
  for (const auto& profile : *profiles) {
    const auto& domain = member_or_null(profile, "domain");
    if (domain.is_string() && domain.get_string() == "images") continue;
    if (member_or_null(member_or_null(profile, "settings"), "reasoning_effort") == effort) return &profile;
  }
  return nullptr;
}

}  // namespace

json::Value build_engine_request_body(const json::Value& request) {
  json::Value body = request;
  auto* object = body.if_object();
  if (!object) return body;
  object->erase("context_window");
  object->erase("_tavrin_responses");
  if (const auto found = object->find("max_completion_tokens"); found != object->end()) {
    json::Value limit = found->value();
    object->erase(found);
    (*object)["max_tokens"] = std::move(limit);
  }
  if (const auto* effort = object->if_contains("reasoning_effort")) {
    const bool none = effort->is_string() && effort->get_string() == "none";
    (*object)["chat_template_kwargs"] = thinking_switch(!none);
  }
  return body;
}

json::Value build_engine_body_with_profile(const InferenceTarget& target, const json::Value& request) {
  json::Value body = build_engine_request_body(request);
  auto* object = body.if_object();
  if (!object) return body;
  if (!object->contains("max_tokens")) (*object)["max_tokens"] = default_output_tokens;
  const auto* request_object = request.if_object();
  const auto* effort = request_object ? request_object->if_contains("reasoning_effort") : nullptr;
  if (!target.qualification || !effort) return body;
  const json::Value* profile = tested_text_profile(*target.qualification, *effort);
  if (!profile) return body;
  object->erase("chat_template_kwargs");
  if (const auto* settings = member_or_null(*profile, "settings").if_object()) {
    for (const auto& setting : *settings) {
      const std::string_view name = setting.key();
      if (name == "chat_template_kwargs.enable_thinking")
        (*object)["chat_template_kwargs"] = thinking_switch(setting.value());
      else if (name == "reasoning_budget_tokens" || name == "reasoning_effort")
        (*object)[name] = setting.value();
    }
  }
  return body;
}

}  // namespace tavrin
