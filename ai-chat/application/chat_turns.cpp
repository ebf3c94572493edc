/*
 * Runs one chat turn as a detached coroutine that carries its TurnContext from start to end.
 * run_chat_turn builds the request body, has the server count its tokens, then asks for the
 * answer, streamed or whole, and checks it. Progress goes into turn.message, which is saved to the
 * store and then emitted as an event. finish_chat_turn must follow whatever the outcome: it writes
 * the final state, removes the chat's entry from backend.turns and emits the terminal event.
 */
#include "ai-chat/application/chat_turns.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>

#include "ai-chat/store/chats.hpp"
#include "ai-chat/transport/http_exchange.hpp"
#include "ai-chat/transport/responses_request.hpp"
#include "ai-chat/transport/responses_stream.hpp"
#include "ai-chat/transport/server_discovery.hpp"
#include "ai-core/json/record.hpp"

namespace tavrin::chat {

namespace {

using Clock = std::chrono::steady_clock;

// Sends the whole message as it stands, not the change. The "terminal" key is left out of progress
// events, so its presence marks the last one.
void emit(TurnContext& turn, bool terminal) {
  json::Object event;
  event["type"] = "message";
  event["message"] = json::to_value(turn.message);
  if (terminal) event["terminal"] = true;
  if (turn.backend->events) turn.backend->events(json::Value(std::move(event)));
}

// A refused stream's error body, read whole without watching the cancellation.
boost::asio::awaitable<ChatError> refused_stream_error(HttpExchange& exchange, unsigned status) {
  std::string body;
  for (;;) {
    auto waiting = exchange.next(nullptr);
    ExchangeEvent event = co_await std::move(waiting);
    if (event.kind == ExchangeEvent::Kind::failed) co_return map_http_error(event.failure);
    if (event.kind == ExchangeEvent::Kind::end) break;
    if (event.kind != ExchangeEvent::Kind::piece) continue;
    if (body.size() + event.bytes.size() > max_error_body_bytes) co_return new_chat_error("SERVER_RESPONSE_TOO_LARGE");
    body += event.bytes;
  }
  auto value = read_reply_value(status, body);
  // A body that reads without error still belongs to a refused request, so it gets the general
  // code with the HTTP status.
  co_return value ? ChatError{"SERVER_REQUEST_FAILED", static_cast<std::uint16_t>(status)} : value.error();
}

boost::asio::awaitable<ChatResult<json::Value>> streamed_exchange(TurnContext& turn, const json::Object& body) {
  Backend& backend = *turn.backend;
  const auto interval = backend.options.limits.save_interval;
  // Set one second back so that the first delta is saved at once when the interval is a second or
  // less.
  auto last_save = Clock::now() - std::chrono::seconds(1);
  PreparedRequest prepared = server_request(*turn.client, "POST", "/v1/responses", false, now_unix_seconds());
  prepared.request.body = json::write_compact(json::Value(body));
  prepared.request.headers.emplace_back("Content-Type", "application/json");
  auto exchange = HttpExchange::start(prepared.http, std::move(prepared.request));
  ResponsesStreamReader reader;
  bool head_seen = false;
  for (;;) {
    auto waiting = exchange->next(turn.cancel.get());
    ExchangeEvent event = co_await std::move(waiting);
    switch (event.kind) {
      case ExchangeEvent::Kind::cancelled: co_return chat_failure("REQUEST_CANCELLED");
      case ExchangeEvent::Kind::failed: co_return std::unexpected(map_http_error(event.failure));
      case ExchangeEvent::Kind::head:
        if (event.status < 200 || event.status > 299) {
          auto reading = refused_stream_error(*exchange, event.status);
          ChatError refused = co_await std::move(reading);
          co_return std::unexpected(std::move(refused));
        }
        head_seen = true;
        break;
      case ExchangeEvent::Kind::piece: {
        if (!head_seen) break;
        auto deltas = reader.feed(event.bytes);
        if (!deltas) co_return std::unexpected(deltas.error());
        for (const auto& delta : *deltas) {
          turn.message.text += delta;
          turn.message.status = "responding";
          // Deltas inside the interval just add to the text. With 100 ms between saves, one
          // arriving 50 ms after a save waits, and one at 120 ms is saved together with it. What
          // follows the last save is left to finish_chat_turn.
          if (Clock::now() - last_save >= interval) {
            if (auto saved = update_assistant_message(*backend.store, turn.message); !saved)
              co_return std::unexpected(saved.error());
            emit(turn, false);
            last_save = Clock::now();
          }
        }
        break;
      }
      case ExchangeEvent::Kind::end: co_return reader.finish();
    }
  }
}

}  // namespace

// Takes the context by reference, so the caller must keep it alive until the coroutine ends.
// Returns on the first failure and leaves the failed status to finish_chat_turn.
boost::asio::awaitable<ChatResult<void>> run_chat_turn(TurnContext& turn) {
  Backend& backend = *turn.backend;
  const json::Value& capabilities = json_member(turn.discovery, "capabilities");
  auto input = build_responses_body(*backend.store, turn.message.chat_id, turn.message.id, capabilities,
                                    turn.model_entry);
  if (!input) co_return std::unexpected(input.error());
  json::Object body = responses_body_head(turn.message.model, std::move(*input), turn.model_entry);
  if (json::write_compact(json::Value(body)).size() > max_first_body_bytes)
    co_return chat_failure("CONVERSATION_TOO_LARGE");
  // The count and the answer are the turn's two jobs in the server's queue, each named as this program's.
  body["client_metadata"] = conversation_metadata(turn.client->connection.has_key);

  auto counting = execute_capped_request(*turn.client, "POST", "/v1/responses/input_tokens", json::Value(body), false,
                                         turn.cancel.get());
  auto counted = co_await std::move(counting);
  if (!counted) co_return std::unexpected(counted.error());
  auto tokens = read_input_tokens(*counted);
  if (!tokens) co_return std::unexpected(tokens.error());
  turn.message.input_tokens = *tokens;
  turn.message.status = "waiting";
  if (auto saved = update_assistant_message(*backend.store, turn.message); !saved)
    co_return std::unexpected(saved.error());
  emit(turn, false);

  const json::Value& streaming = json_member(json_member(capabilities, "responses"), "streaming");
  // A missing or different capability selects the request that brings the whole answer in one
  // reply.
  const bool stream = streaming.is_string() && streaming.as_string() == "incremental_output_events";
  // Added after the count, so the counting request does not carry these three.
  body["store"] = false;
  body["max_output_tokens"] = turn.output_budget;
  body["stream"] = stream;

  json::Value final_response;
  if (stream) {
    auto streaming = streamed_exchange(turn, body);
    auto streamed = co_await std::move(streaming);
    if (!streamed) co_return std::unexpected(streamed.error());
    final_response = std::move(*streamed);
  } else {
    auto answering =
        execute_capped_request(*turn.client, "POST", "/v1/responses", json::Value(body), false, turn.cancel.get());
    auto answered = co_await std::move(answering);
    if (!answered) co_return std::unexpected(answered.error());
    final_response = std::move(*answered);
  }
  auto text = parse_response_output(final_response);
  if (!text) co_return std::unexpected(text.error());
  // The deltas must add up to the final text: "Hel" and "lo" agree with "Hello" but not with
  // "Help". A stream without deltas is judged by its final text alone.
  if (stream && !turn.message.text.empty() && turn.message.text != *text)
    co_return chat_failure("INVALID_RESPONSE_STREAM");
  if (text->size() > max_answer_bytes) co_return chat_failure("RESPONSE_TOO_LARGE");
  turn.message.text = std::move(*text);
  const json::Value& status = json_member(final_response, "status");
  if (status.is_string() && status.as_string() == "completed") {
    turn.message.status = "completed";
    turn.message.error.reset();
  } else if (status.is_string() && status.as_string() == "incomplete") {
    // Still a successful outcome: the text is kept and the message's error tells why it stops
    // short.
    turn.message.status = "incomplete";
    turn.message.error = "OUTPUT_BUDGET_REACHED";
  } else {
    co_return chat_failure("GENERATION_FAILED");
  }
  co_return ChatResult<void>{};
}

void finish_chat_turn(TurnContext& turn, const ChatResult<void>& outcome) {
  Backend& backend = *turn.backend;
  if (!outcome) {
    // Cancellation decides the status even when another error ended the turn; the code still names
    // that error.
    turn.message.status = turn.cancel->cancelled() ? "interrupted" : "failed";
    turn.message.error = outcome.error().code;
  }
  if (auto saved = update_assistant_message(*backend.store, turn.message); !saved) {
    // This overrides even a completed answer, since the store does not hold it.
    backend.history_write_failed = true;
    turn.message.status = "failed";
    turn.message.error = saved.error().code;
  }
  {
    // Erased before the terminal event, so a receiver that sends again at once does not meet the
    // finished turn's entry.
    std::lock_guard lock(backend.turns_mutex);
    backend.turns.erase(turn.message.chat_id);
  }
  emit(turn, true);
}

namespace {

// The context is taken by value and lives in this coroutine's frame, which keeps the references
// given to both calls valid.
boost::asio::awaitable<void> turn_task(TurnContext turn) {
  auto running = run_chat_turn(turn);
  ChatResult<void> outcome = co_await std::move(running);
  finish_chat_turn(turn, outcome);
}

}  // namespace

void spawn_chat_turn(TurnContext turn) {
  // Copied out first: argument order is unspecified, so reading turn.backend beside
  // std::move(turn) in one call could find it already moved from.
  auto executor = turn.backend->executor;
  boost::asio::co_spawn(executor, turn_task(std::move(turn)), boost::asio::detached);
}

}  // namespace tavrin::chat
