/*
 * Runs a model test and keeps its cancel token in the backend's probes map while it runs.
 * run_server_probe checks the arguments, registers the token under the request id, waits for the
 * result and removes the entry; stop_server_probe, called by a separate request, finds the token
 * by that id. Both reach the map under probes_mutex, which is not held during the wait.
 */
#include "ai-chat/management/server_probe.hpp"

#include "ai-chat/management/management_arguments.hpp"
#include "ai-chat/transport/probe_request.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/unicode.hpp"

namespace tavrin::chat {

namespace {

// The tests and the insertion share one lock, so two requests cannot both take the fourth place. A
// repeated id is refused, as each id must lead to one token.
ChatResult<void> register_probe(Backend& backend, const std::string& request_id, CancelHandle token) {
  std::lock_guard lock(backend.probes_mutex);
  if (backend.closing) return chat_failure("APP_CLOSING");
  if (backend.probes.size() >= max_running_probes || backend.probes.contains(request_id))
    return chat_failure("ACTIVE_CHAT_LIMIT");
  backend.probes.emplace(request_id, std::move(token));
  return {};
}

void unregister_probe(Backend& backend, const std::string& request_id) {
  std::lock_guard lock(backend.probes_mutex);
  backend.probes.erase(request_id);
}

}  // namespace

boost::asio::awaitable<ChatResult<json::Value>> run_server_probe(BackendHandle backend, ServerClientHandle client,
                                                                 const json::Value& args) {
  auto model = require_component_id(args, "model");
  if (!model) co_return std::unexpected(model.error());
  auto text = require_string_arg(args, "text");
  if (!text) co_return std::unexpected(text.error());
  auto request_id = require_string_arg(args, "request_id");
  if (!request_id) co_return std::unexpected(request_id.error());
  // Text of nothing but whitespace is refused; the trimmed form serves only this test, and the
  // text is sent as given.
  if (!is_uuid_text(*request_id) || text->size() > max_probe_text_bytes || trim_unicode_whitespace(*text).empty())
    co_return chat_failure("INVALID_TEST_REQUEST");
  // Registered before the request starts, so that an early stop finds it. This handle also keeps
  // the token alive while the request uses the bare pointer.
  auto token = std::make_shared<CancelToken>();
  if (auto registered = register_probe(*backend, *request_id, token); !registered)
    co_return std::unexpected(registered.error());
  auto probing = run_probe_request(*client, std::move(*model), std::move(*text), token.get());
  auto result = co_await std::move(probing);
  // Frees the place after a success and an error result alike.
  unregister_probe(*backend, *request_id);
  co_return result;
}

ChatResult<json::Value> stop_server_probe(Backend& backend, const json::Value& args) {
  auto request_id = require_string_arg(args, "request_id");
  if (!request_id) return std::unexpected(request_id.error());
  std::lock_guard lock(backend.probes_mutex);
  // An id that is unknown or has already finished is no error, since a stop can arrive just after
  // the probe ends.
  if (auto found = backend.probes.find(*request_id); found != backend.probes.end()) found->second->cancel();
  return json::Value(nullptr);
}

}  // namespace tavrin::chat
