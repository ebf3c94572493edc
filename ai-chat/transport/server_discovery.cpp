/*
 * Asks a server what it offers and answers questions about the result. discover_server() reads the
 * capabilities, then the inference entries if the capabilities name them, then the model list, and
 * merges the three into one document. require_submittable_model() picks a model's entry from that
 * document, and check_image_input() and asks_no_reasoning() examine such an entry. Their lookups
 * go through json_member(), so a missing or mistyped member reads as null instead of failing.
 */
#include "ai-chat/transport/server_discovery.hpp"

namespace tavrin::chat {

const json::Value& json_member(const json::Value& value, std::string_view name) {
  // One shared null serves every miss, so the returned reference is valid either way. On a hit it
  // points into `value`, which must outlive it.
  static const json::Value null_value;
  if (!value.is_object()) return null_value;
  const json::Value* found = value.as_object().if_contains(name);
  return found ? *found : null_value;
}

namespace {

bool is_text(const json::Value& value, std::string_view text) { return value.is_string() && value.as_string() == text; }

// An image profile that counts exactly: with the effort "none" when the requests carry it, else
// with no reasoning settings at all and tested with them left out.
bool counts_images_exactly(const json::Value& profile, bool no_reasoning) {
  if (!is_text(json_member(profile, "domain"), "images")) return false;
  if (!is_text(json_member(json_member(profile, "capabilities"), "tokens.count_exact"), "supported")) return false;
  const json::Value& settings = json_member(profile, "settings");
  if (no_reasoning) return is_text(json_member(settings, "reasoning_effort"), "none");
  // The settings must be present and empty: a profile that lacks them reads as null here and does
  // not count.
  return settings.is_object() && settings.as_object().empty() && is_text(json_member(profile, "omission"), "tested");
}

}  // namespace

bool asks_no_reasoning(const json::Value& model_entry) {
  const json::Value& efforts = json_member(json_member(model_entry, "reasoning"), "efforts");
  if (!efforts.is_array()) return false;
  for (const auto& effort : efforts.as_array())
    if (is_text(effort, "none")) return true;
  return false;
}

ChatResult<void> check_image_input(const json::Value& model_entry) {
  const json::Value& attachments = json_member(model_entry, "attachments");
  if (!is_text(json_member(attachments, "images"), "supported")) return chat_failure("MODEL_IMAGE_UNAVAILABLE");
  const json::Value& qualified_only = json_member(attachments, "requires_image_count_qualification");
  // Only an explicit true asks for a qualified profile; a missing or non-boolean member lets
  // images through.
  if (!qualified_only.is_bool() || !qualified_only.as_bool()) return {};
  const json::Value& profiles = json_member(json_member(model_entry, "qualification"), "profiles");
  const bool no_reasoning = asks_no_reasoning(model_entry);
  // One matching profile is enough.
  if (profiles.is_array())
    for (const auto& profile : profiles.as_array())
      if (counts_images_exactly(profile, no_reasoning)) return {};
  return chat_failure("IMAGE_COUNT_UNQUALIFIED");
}

boost::asio::awaitable<ChatResult<json::Value>> discover_server(const ServerClient& client, CancelToken* cancel) {
  json::Value capabilities;
  {
    auto fetching = execute_capped_request(client, "GET", "/api/v1/capabilities", std::nullopt, false, cancel);
    auto fetched = co_await std::move(fetching);
    if (fetched) {
      capabilities = std::move(*fetched);
    } else if (fetched.error().status != 404) {
      co_return std::unexpected(fetched.error());
    }
  }
  json::Value inference_models;
  const json::Value& path = json_member(json_member(capabilities, "inference_models"), "path");
  // Only this exact path is accepted, and the request below uses the literal, so the server cannot
  // send the client to another path.
  if (path.is_string() && path.as_string() == "/api/v1/inference/models") {
    auto fetching = execute_capped_request(client, "GET", "/api/v1/inference/models", std::nullopt, false, cancel);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(fetched.error());
    inference_models = std::move(*fetched);
  }
  auto listing = execute_capped_request(client, "GET", "/v1/models", std::nullopt, false, cancel);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(listed.error());
  const json::Value& data = json_member(*listed, "data");
  if (!data.is_array()) co_return chat_failure("SERVER_INCOMPATIBLE");
  const json::Value& known = json_member(inference_models, "data");
  json::Array models;
  // The /v1/models list decides which models appear and in what order. If it holds a and b while
  // the inference entries hold b and c, the result is a with the fallback entry and b with its
  // own; c is left out.
  for (const auto& element : data.as_array()) {
    const json::Value& id = json_member(element, "id");
    if (!id.is_string()) co_return chat_failure("SERVER_INCOMPATIBLE");
    const json::Value* entry = nullptr;
    if (known.is_array()) {
      for (const auto& candidate : known.as_array()) {
        const json::Value& candidate_id = json_member(candidate, "id");
        // The first entry with the same id wins.
        if (candidate.is_object() && candidate_id.is_string() && candidate_id.as_string() == id.as_string()) {
          entry = &candidate;
          break;
        }
      }
    }
    if (entry) {
      models.push_back(*entry);
    } else {
      json::Object fallback;
      fallback["id"] = id;
      // Lets a model without an inference entry pass require_submittable_model(), while its empty
      // attachments make check_image_input() answer MODEL_IMAGE_UNAVAILABLE.
      fallback["can_submit"] = true;
      fallback["capabilities"] = json::Object();
      fallback["attachments"] = json::Object();
      models.push_back(std::move(fallback));
    }
  }
  // Checked on the merged list: 10,000 models pass, 10,001 do not.
  if (models.size() > max_discovered_models) co_return chat_failure("DISCOVERY_TOO_LARGE");
  json::Object document;
  document["capabilities"] = std::move(capabilities);
  document["models"] = std::move(models);
  document["connected"] = true;
  document["connection_id"] = client.connection.id;
  co_return json::Value(std::move(document));
}

ChatResult<json::Value> require_submittable_model(const json::Value& discovery, std::string_view model_id) {
  const json::Value& models = json_member(discovery, "models");
  if (models.is_array()) {
    for (const auto& entry : models.as_array()) {
      const json::Value& id = json_member(entry, "id");
      if (!entry.is_object() || !id.is_string() || id.as_string() != model_id) continue;
      const json::Value& can_submit = json_member(entry, "can_submit");
      // Only an explicit false blocks the model; a missing can_submit lets it pass.
      if (can_submit.is_bool() && !can_submit.as_bool()) return chat_failure("MODEL_NOT_READY");
      // The entry is copied, so it may outlive `discovery`.
      return entry;
    }
  }
  return chat_failure("MODEL_NOT_AVAILABLE");
}

}  // namespace tavrin::chat
