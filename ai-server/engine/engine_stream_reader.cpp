#include "ai-server/engine/engine_stream_reader.hpp"

#include "ai-core/engine/engine_stream.hpp"
#include "ai-core/saturating.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/engine/engine_services.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

ApiError too_large() { return {"RESULT_TOO_LARGE", 503}; }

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
  ToolCallIds call_ids(&new_tool_call_id);
  EngineStreamDecoder decoder;
  // The answer's text and tool calls bound the stream, as they bound the same
  // answer unstreamed; what its chunks and events hold in memory is bounded
  // by the budget that results are kept within.
  std::uint64_t answer = 0;
  std::uint64_t held = 0;
  const std::uint64_t held_limit = state.settings_snapshot()->max_memory_bytes;

  while (!decoder.done() && !decoder.failure()) {
    auto piece = co_await reply.next_body_piece();
    if (!piece || !*piece) break;
    auto parsed = decoder.feed(**piece);
    if (!parsed) co_return std::unexpected(parsed.error());
    for (json::Value& chunk : *parsed) {
      answer = saturating_add(answer, chunk_answer_bytes(chunk));
      if (answer > streamed_answer_limit) co_return std::unexpected(too_large());
      call_ids.name_calls(chunk);
      std::vector<json::Value> events;
      if (responses) {
        auto made = responses->parse_chunk(chunk);
        if (!made) co_return std::unexpected(made.error());
        events = std::move(*made);
      } else {
        roles.name_first(chunk);
        events.push_back(chunk);
        held = saturating_add(held, json_value_footprint(chunk));  // the kept copy
        chunks.push_back(std::move(chunk));
      }
      for (const json::Value& event : events) held = saturating_add(held, json_value_footprint(event));
      if (held > held_limit) co_return std::unexpected(too_large());
      if (services.publish_job_events && !events.empty()) {
        std::lock_guard lock(state.shared->mutex);
        services.publish_job_events(state.shared->value, id, events);
        state.job_news->tell(id);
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
