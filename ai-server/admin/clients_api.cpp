/*
 * Lists, creates and revokes client keys kept in the shared security record. The two changing
 * handlers hold the shared-data mutex from their first look at the record to their answer, and
 * hand a changed copy to save_client_keys, which writes the file, replaces the live record and
 * then cancels jobs. Neither awaits while it holds the lock. Validation of a new client needs no
 * shared state and runs before the lock is taken.
 */
#include "ai-server/admin/clients_api.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "ai-core/tokens.hpp"
#include "ai-core/unicode.hpp"
#include "ai-server/jobs/jobs.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

// Matched exactly, so "Read" is refused where "read" passes.
constexpr std::array<std::string_view, 5> scope_words{"inference", "read", "download", "configure", "admin"};

}  // namespace

// made_while_open has three states: true, false, and null for a key that carries no such mark.
json::Value client_view(const ClientKey& key) {
  json::Object view;
  view["id"] = key.id;
  view["name"] = key.name;
  json::Array scopes;
  for (const auto& scope : key.scopes) scopes.emplace_back(scope);
  view["scopes"] = std::move(scopes);
  view["created_at"] = key.created_at;
  view["revoked"] = key.revoked;
  view["preferred_model"] = json::text_or_null(key.preferred_model);
  view["made_while_open"] = key.made_while_open ? json::Value(*key.made_while_open) : json::Value(nullptr);
  return view;
}

// changed is taken by value: all edits happen on this copy, which is what lets an early return
// leave the live record alone.
Result<void> save_client_keys(const AppState& state, SharedData& data, Security changed,
                              const std::vector<std::string>& revoked) {
  // Read once, so that keys revoked together get the same time.
  const std::uint64_t now = state.clock();
  for (const std::string& id : revoked) {
    // An id that is not in the record is skipped and does not fail the save.
    if (const auto found = changed.clients.find(id); found != changed.clients.end()) revoke_client_key(found->second, now);
  }
  // The file first, then the live record.
  if (auto saved = save_state_file(state.data_dir(), "security.json", changed); !saved) return saved;
  data.security.replace(std::move(changed));
  // Runs after the save and the replacement, so no job is cancelled for a revocation that failed
  // to reach the file.
  for (const std::string& id : revoked) cancel_revoked_key_jobs(state, data, id);
  return {};
}

Result<void> check_new_client(const security::NewClient& body) {
  // Trimming serves only the blank test; the limit applies to the untrimmed name in bytes, not
  // characters. 64 two-byte letters make 128 bytes and pass, 65 make 130 and fail.
  const bool name_ok = !trim_unicode_whitespace(body.name).empty() && body.name.size() <= client_name_limit_bytes;
  // The emptiness test is needed because all_of is true for an empty list.
  const bool scopes_ok = !body.scopes.empty() && body.scopes.size() <= client_scope_limit &&
                         std::all_of(body.scopes.begin(), body.scopes.end(), [](const std::string& scope) {
                           return std::find(scope_words.begin(), scope_words.end(), scope) != scope_words.end();
                         });
  if (!name_ok || !scopes_ok) return fail(400, "INVALID_CLIENT");
  return {};
}

asio::awaitable<HttpResponse> list_clients(RouteInput input) {
  json::Array data;
  {
    std::lock_guard lock(input.state.shared->mutex);
    // The views are built under the lock and written as text after it is released.
    for (const auto& [id, key] : input.state.shared->value.security->clients) data.push_back(client_view(key));
  }
  json::Object answer;
  answer["data"] = std::move(data);
  co_return json_response(200, json::write_compact(answer));
}

asio::awaitable<HttpResponse> create_client(RouteInput input, security::NewClient body) {
  if (auto checked = check_new_client(body); !checked) co_return api_error_response(checked.error());
  const AppState& state = input.state;
  // Held to the end, the file write included, so that no other change made under this lock slips
  // in between the copy and its replacement. Keep co_await out of the rest of this function.
  std::lock_guard lock(state.shared->mutex);
  SharedData& data = state.shared->value;
  const std::string id = new_uuid_v4();
  const std::string key_text = random_token();
  Security copy = *data.security;
  ClientKey key = make_client_key(id, std::move(body.name), key_text, std::move(body.scopes), state.clock());
  // Setting a password settles it then, unless an administrator keeps it.
  key.made_while_open = !copy.password_hash.has_value();
  // Inserted into the copy, so a refusal here changes nothing in force.
  auto inserted = insert_client_key(copy, std::move(key));
  if (!inserted) co_return api_error_response(inserted.error());
  if (auto saved = save_client_keys(state, data, std::move(copy)); !saved)
    co_return api_error_response(saved.error());
  json::Object answer;
  answer["id"] = id;
  // Reached only after a successful save: a client never receives a key that was not stored.
  answer["key"] = key_text;
  co_return json_response(200, json::write_compact(answer));
}

asio::awaitable<HttpResponse> revoke_client(RouteInput input) {
  const AppState& state = input.state;
  std::lock_guard lock(state.shared->mutex);
  SharedData& data = state.shared->value;
  if (!data.security->clients.contains(input.param))
    co_return api_error_response(api_error_bad_request("UNKNOWN_CLIENT"));
  // The record is copied into the call, and the key is marked there but not erased. A repeated
  // DELETE therefore finds it again and gets the same answer.
  if (auto saved = save_client_keys(state, data, *data.security, {input.param}); !saved)
    co_return api_error_response(saved.error());
  co_return json_response(200, R"({"revoked":true})");
}

void add_client_routes(std::vector<RouteBinding>& routes) {
  routes.push_back({"GET", "/api/v1/clients", plain_handler(&list_clients)});
  routes.push_back({"POST", "/api/v1/clients", json_handler<security::NewClient>(&create_client)});
  routes.push_back({"DELETE", "/api/v1/clients/{id}", plain_handler(&revoke_client)});
}

}  // namespace tavrin::server
