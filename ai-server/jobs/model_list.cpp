/*
 * Builds the OpenAI-style list of installed models and serves it as JSON.
 */
#include "ai-server/jobs/model_list.hpp"

#include <mutex>

#include "ai-core/engine/image_inputs.hpp"

namespace tavrin::server {

json::Value openai_model_list(const AppState& state) {
  json::Array data;
  {
    std::lock_guard lock(state.shared->mutex);
    // Collected under the lock, so the list shows one state of the installed models; writing it
    // out as JSON waits until the lock is released.
    for (json::Value& entry : model_list_entries(state.shared->value.installed)) data.emplace_back(std::move(entry));
  }
  json::Object list;
  list["object"] = "list";
  list["data"] = std::move(data);
  return list;
}

boost::asio::awaitable<HttpResponse> list_openai_models(RouteInput input) {
  co_return json_response(200, json::write_compact(openai_model_list(input.state)));
}

}  // namespace tavrin::server
