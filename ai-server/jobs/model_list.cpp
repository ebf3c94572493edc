#include "ai-server/jobs/model_list.hpp"

#include <mutex>

namespace tavrin::server {

json::Value openai_model_list(const AppState& state) {
  json::Array data;
  {
    std::lock_guard lock(state.shared->mutex);
    for (const Offer& component : state.shared->value.installed) {
      if (component.kind != "model") continue;
      json::Object entry;
      entry["id"] = component.id;
      entry["object"] = "model";
      entry["created"] = 0;
      entry["owned_by"] = "local";
      data.emplace_back(std::move(entry));
    }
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
