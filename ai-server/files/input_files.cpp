/*
 * Decides whether a caller may own stored files, and turns one content part into a text part for
 * the engine. A part that carries its own bytes is wrapped at once and needs no key. A part that
 * names a stored file passes the owner check first and is then read under that owner; both paths
 * end in the same wrapping call and the same budget.
 */
#include "ai-server/files/input_files.hpp"

#include <algorithm>
#include <variant>

#include "ai-server/files/file_store.hpp"

namespace tavrin::server {

namespace {

ApiError client_key_required() { return {"FILE_CLIENT_KEY_REQUIRED", 401}; }

bool holds_file_scope(const std::vector<std::string>& scopes) {
  return std::any_of(scopes.begin(), scopes.end(), [](const std::string& s) { return s == "admin" || s == "inference"; });
}

}  // namespace

Result<std::string> file_owner(const AppState& state, const Auth& auth) {
  if (!auth.authenticated || auth.subject.size() < 4 || !auth.subject.starts_with("key:"))
    return std::unexpected(client_key_required());
  // These scopes came with the request; the snapshot below is checked as well, so a key revoked or
  // narrowed since then is refused.
  if (!auth.admin && !holds_file_scope(auth.scopes)) return std::unexpected(client_key_required());
  // The published record is the one the shared-data lock guards.
  const auto security = state.security_snapshot();
  const auto key = security->clients.find(auth.subject.substr(4));
  if (key == security->clients.end() || key->second.id != auth.subject.substr(4) || key->second.revoked ||
      !holds_file_scope(key->second.scopes))
    return std::unexpected(client_key_required());
  return auth.subject;
}

Result<json::Object> resolve_input_file(InputFileBudget& budget, const AppState& state, const Auth& auth,
                                        const json::Value& part) {
  auto read = read_input_file_part(budget, part);
  if (!read) return std::unexpected(read.error());
  if (auto* carried = std::get_if<InlineInputFile>(&*read)) return wrap_input_file(budget, carried->filename, carried->bytes);
  const json::Value* id = std::get<StoredInputFile>(*read).file_id;
  // The owner comes before the id's type, so a caller without a usable key gets 401 even for a
  // malformed id.
  auto owner = file_owner(state, auth);
  if (!owner) return std::unexpected(owner.error());
  if (!id->is_string()) return std::unexpected(api_error_bad_request("INVALID_FILE_ID"));
  auto stored = read_stored_file(*state.files, *owner, std::string_view(id->as_string()), state.clock());
  if (!stored) return std::unexpected(stored.error());
  return wrap_input_file(budget, stored->filename, stored->bytes);
}

}  // namespace tavrin::server
