#include "ai-core/engine/engine_arguments.hpp"

#include <algorithm>
#include <limits>

namespace tavrin {

Result<std::uint32_t> fit_context_window(std::uint64_t required, std::uint32_t maximum) {
  if (required > maximum) return fail(400, "CONTEXT_EXCEEDED");
  const std::uint64_t size = required <= 512 ? 512 : (required + 511) / 512 * 512;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(size, maximum));
}

namespace {

std::optional<std::uint64_t> checked_sum(std::uint64_t prompt, std::uint64_t output) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  if (prompt > most - context_margin || output > most - context_margin - prompt) return std::nullopt;
  return prompt + output + context_margin;
}

}  // namespace

Result<std::uint64_t> output_room(std::uint64_t prompt, std::optional<std::uint64_t> named, std::uint64_t context) {
  if (named) {
    const auto required = checked_sum(prompt, *named);
    if (!required || *required > context) return fail(400, "CONTEXT_EXCEEDED");
    return *named;
  }
  if (prompt >= context) return fail(400, "CONTEXT_EXCEEDED");
  return std::min(default_output_tokens, context - prompt);
}

Result<std::uint64_t> tokens_to_fit(std::uint64_t prompt, std::optional<std::uint64_t> named, std::uint32_t maximum) {
  const auto required = checked_sum(prompt, named.value_or(default_output_tokens));
  if (!required) return fail(400, "CONTEXT_EXCEEDED");
  if (named || prompt >= maximum) return *required;
  return std::min<std::uint64_t>(*required, maximum);
}

InferenceTarget target_for_context(const InferenceTarget& target, const json::Value& engine_status,
                                   std::string_view running_identity_key, std::uint32_t requested) {
  std::uint32_t running = 0;
  if (const auto* status = engine_status.if_object())
    if (const auto* context = status->if_contains("context")) {
      if (context->is_uint64()) running = static_cast<std::uint32_t>(context->get_uint64());
      else if (context->is_int64() && context->get_int64() >= 0) running = static_cast<std::uint32_t>(context->get_int64());
    }
  InferenceTarget copy = target;
  copy.profile.context = running;
  const auto key = engine_identity_key(copy);
  if (running < requested || !key || *key != running_identity_key) copy.profile.context = requested;
  return copy;
}

std::uint64_t count_image_parts(std::uint64_t count, const json::Value& message) {
  const auto* object = message.if_object();
  if (!object) return count;
  const auto* content = object->if_contains("content");
  if (!content || !content->is_array()) return count;
  for (const auto& part : content->get_array()) {
    const auto* part_object = part.if_object();
    if (!part_object) continue;
    const auto* type = part_object->if_contains("type");
    if (type && type->is_string() && type->get_string() == "image_url") ++count;
  }
  return count;
}

std::uint32_t engine_threads(const Profile& profile, std::uint32_t usable_cpus) {
  if (profile.threads != 0) return profile.threads;
  return std::max<std::uint32_t>(usable_cpus, 1);
}

std::vector<std::string> engine_command_arguments(const EngineCommandInput& input) {
  const Profile& profile = input.profile;
  std::vector<std::string> arguments;
  arguments.reserve(29);
  auto add = [&](std::string_view option, std::string value) {
    arguments.emplace_back(option);
    arguments.push_back(std::move(value));
  };
  add("--model", input.weights);
  add("--alias", input.alias);
  add("--host", "127.0.0.1");
  add("--port", std::to_string(input.port));
  add("--api-key-file", input.api_key_file);
  add("--parallel", "1");
  add("--ctx-size", std::to_string(profile.context));
  add("--n-gpu-layers", input.gpu_layers);
  add("--batch-size", std::to_string(profile.batch));
  arguments.emplace_back("--jinja");
  arguments.emplace_back("--no-webui");
  arguments.emplace_back("--no-context-shift");
  add("--log-colors", "off");
  add("--log-verbosity", "4");
  arguments.emplace_back("--metrics");
  arguments.emplace_back("--slots");
  add("--threads", std::to_string(engine_threads(profile, input.usable_cpus)));
  if (profile.device) {
    add("--device", *profile.device);
    if (*profile.device != "none") add("--split-mode", "none");
  }
  if (input.projector) {
    add("--mmproj", *input.projector);
    if (input.gpu_layers == "0") arguments.emplace_back("--no-mmproj-offload");
  }
  if (input.chat_template) add("--chat-template-file", *input.chat_template);
  return arguments;
}

}  // namespace tavrin
