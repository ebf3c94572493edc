#include "ai-server/engine/engine_stream_reader.hpp"

#include "ai-core/engine/engine_stream.hpp"
#include "ai-core/saturating.hpp"
#include "ai-server/engine/engine_services.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t published_footprint_limit = 8'388'608;


}  // namespace

asio::awaitable<Result<json::Value>> read_engine_stream(EngineReply& reply, std::string_view id,
                                                        const json::Value& request, const AppState& state) {
  const EngineServices& services = *state.engine_services;
  const json::Object* object = request.if_object();
  std::unique_ptr<ResponsesStream> responses;
  if (object && object->contains("_tavrin_responses")) {
    if (!services.new_stream_state) co_return std::unexpected(ApiError{"ENGINE_UNAVAILABLE", 503});
    responses = services.new_stream_state(id);
  }
  json::Array chunks;
  ChoiceRoles roles;
  EngineStreamDecoder decoder;
  std::uint64_t published = 0;

  while (!decoder.done() && !decoder.failure()) {
    auto piece = co_await reply.next_body_piece();
    if (!piece || !*piece) break;
    auto parsed = decoder.feed(**piece);
    if (!parsed) co_return std::unexpected(parsed.error());
    for (json::Value& chunk : *parsed) {
      std::vector<json::Value> events;
      if (responses) {
        auto made = responses->parse_chunk(chunk);
        if (!made) co_return std::unexpected(made.error());
        events = std::move(*made);
      } else {
        roles.name_first(chunk);
        events.push_back(chunk);
        chunks.push_back(std::move(chunk));
      }
      for (const json::Value& event : events) published = saturating_add(published, json_value_footprint(event));
      if (published > published_footprint_limit) co_return std::unexpected(ApiError{"RESULT_TOO_LARGE", 503});
      if (services.publish_job_events && !events.empty()) {
        std::lock_guard lock(state.shared->mutex);
        services.publish_job_events(state.shared->value, id, events);
      }
    }
  }
  // A read that failed, a body that ended early, or a failure after the last
  // chunks handed back.
  if (auto finished = decoder.finish(); !finished) co_return std::unexpected(finished.error());
  if (responses) co_return responses->finish();
  json::Object completion;
  completion["chunks"] = std::move(chunks);
  co_return json::Value(std::move(completion));
}

}  // namespace tavrin::server
