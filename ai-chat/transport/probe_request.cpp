/*
 * Puts one question to one model in three steps: discover the server and check the model, count
 * the input tokens, then ask for the answer. The two posts share one body, which gains its
 * answer-only members after the count. Any failing step ends the probe with its own error, so
 * nothing is generated unless the count succeeded.
 */
#include "ai-chat/transport/probe_request.hpp"

#include "ai-chat/transport/responses_request.hpp"
#include "ai-chat/transport/responses_stream.hpp"
#include "ai-chat/transport/server_discovery.hpp"

namespace tavrin::chat {

boost::asio::awaitable<ChatResult<json::Value>> run_probe_request(const ServerClient& client, std::string model,
                                                                  std::string text, CancelToken* cancel) {
  auto discovering = discover_server(client, cancel);
  auto discovery = co_await std::move(discovering);
  if (!discovery) co_return std::unexpected(discovery.error());
  auto entry = require_submittable_model(*discovery, model);
  if (!entry) co_return std::unexpected(entry.error());

  json::Object body = responses_body_head(model, json::Value(text), *entry);
  // An empty object is left out entirely, so with a client key the body has no `client_metadata`.
  if (json::Object metadata = probe_metadata(client.connection.has_key); !metadata.empty())
    body["client_metadata"] = std::move(metadata);
  auto counting =
      execute_capped_request(client, "POST", "/v1/responses/input_tokens", json::Value(body), false, cancel);
  auto counted = co_await std::move(counting);
  if (!counted) co_return std::unexpected(counted.error());
  auto tokens = read_input_tokens(*counted);
  if (!tokens) co_return std::unexpected(tokens.error());

  // Added only now, so the count request carried just the members that describe the input.
  body["max_output_tokens"] = probe_output_tokens;
  body["store"] = false;
  body["stream"] = false;
  auto answering = execute_capped_request(client, "POST", "/v1/responses", json::Value(body), false, cancel);
  auto answered = co_await std::move(answering);
  if (!answered) co_return std::unexpected(answered.error());
  const json::Value& status = json_member(*answered, "status");
  // "incomplete" also passes, since a cap of 64 output tokens can cut a sound answer short.
  if (!status.is_string() || (status.as_string() != "completed" && status.as_string() != "incomplete"))
    co_return chat_failure("GENERATION_FAILED");
  auto answer = parse_response_output(*answered);
  if (!answer) co_return std::unexpected(answer.error());

  json::Object reply;
  reply["text"] = std::move(*answer);
  reply["status"] = status;
  reply["input_tokens"] = *tokens;
  reply["model"] = model;
  co_return json::Value(std::move(reply));
}

}  // namespace tavrin::chat
