/*
 * Starts installations and calibrations on a server, keeps a journal entry for each, and later
 * tracks, cancels, forgets or resumes them by reference. install_component and calibrate_model
 * check their arguments and build a TrackedStart; start_tracked_operation saves the entry, sends
 * the request and saves the outcome. run_journal_action finds an entry by its reference and hands
 * it on according to the action. Both paths hold operations_lock from the load to the last save,
 * so two of these calls cannot overwrite each other's journal changes. The backend's map of
 * clients has its own mutex, and a client is forgotten only after its entry's removal is saved.
 */
#include "ai-chat/management/tracked_operations.hpp"

#include <algorithm>

#include "ai-chat/management/management_arguments.hpp"
#include "ai-chat/transport/server_discovery.hpp"
#include "ai-core/tokens.hpp"

namespace tavrin::chat {

namespace {

// The longest texts a start or a track may later store in an entry: a
// hyphenated UUID in braces or as an URN, and an error code.
constexpr std::size_t max_operation_id_chars = 45;
constexpr std::size_t max_error_chars = 128;

bool is_closed(const Operation& operation) { return !operation_status_is_open(operation.status); }

json::Value body_member(const json::Object& object, std::string_view name) {
  const json::Value* value = object.if_contains(name);
  return value ? *value : json::Value(nullptr);
}

// Only these few members of the body reach the journal; an installation's plan_token stays out of
// it. A member the body lacks is stored as null, so an installation without an engine gives
// {"engine": null}.
json::Value parameters_of(const TrackedStart& start) {
  if (start.kind != "calibration") return json::Object{{"engine", body_member(start.body, "engine")}};
  const json::Value profile = body_member(start.body, "profile");
  const auto profile_member = [&](std::string_view name) {
    return profile.is_object() ? body_member(profile.as_object(), name) : json::Value(nullptr);
  };
  return json::Object{{"backend", body_member(start.body, "backend")},
                      {"engine", profile_member("engine")},
                      {"context", profile_member("context")},
                      {"revision", profile_member("revision")}};
}

// True when the journal stays within the stored limit even once the new
// entry (its last element) has taken its longest server id and error.
bool fits_when_complete(OperationJournal journal) {
  Operation& added = journal.back();
  // The URN form is the longest id: 9 characters of "urn:uuid:" and 36 of hyphenated UUID make 45.
  // The journal came in by value, so these fillers never reach the caller's entries.
  added.operation_id = std::string(max_operation_id_chars, '0');
  added.error = std::string(max_error_chars, 'E');
  return write_operation_journal(journal).size() <= max_journal_bytes;
}

// Drops the oldest closed entries until one more fits; their references.
std::vector<std::string> make_room(OperationJournal& journal) {
  std::vector<std::string> dropped;
  while (journal.size() >= max_journal_entries) {
    // New entries are appended, so the first closed one is the oldest. Open entries are never
    // dropped: when none is closed the loop stops and the journal keeps its size.
    const auto oldest = std::ranges::find_if(journal, is_closed);
    if (oldest == journal.end()) break;
    // Copied before the erase, which destroys the entry that oldest points to.
    dropped.push_back(oldest->reference);
    journal.erase(oldest);
  }
  return dropped;
}

void register_client(Backend& backend, const std::string& reference, ServerClientHandle client) {
  std::lock_guard lock(backend.operation_clients_mutex);
  // Replaces a client already stored under the reference, as happens when resume_entry brings a
  // new one.
  backend.operation_clients.insert_or_assign(reference, std::move(client));
}

void forget_client(Backend& backend, const std::string& reference) {
  std::lock_guard lock(backend.operation_clients_mutex);
  backend.operation_clients.erase(reference);
}

// The entry comes in as admission_unknown and leaves as rejected, tracking or still
// admission_unknown. A 4xx reply such as 409 counts as a definite refusal. A 503, or a failure
// without a status, may have come after the server acted, so the status stays and only the error
// code is added.
void record_admission(Operation& entry, const ChatResult<json::Value>& reply) {
  if (!reply) {
    const auto status = reply.error().status;
    if (status && *status >= 400 && *status <= 499) entry.status = "rejected";
    entry.error = reply.error().code;
    return;
  }
  const json::Value& id = json_member(*reply, "id");
  // A successful reply without a UUID as its id leaves the entry admission_unknown, since there is
  // nothing to follow the operation by.
  if (id.is_string() && is_uuid_text(id.as_string())) {
    entry.operation_id = std::string(id.as_string());
    entry.status = "tracking";
  } else {
    entry.error = "INVALID_SERVER_RESPONSE";
  }
}

// Narrows the server's text to four words; a missing status, one that is not a string, or another
// word such as "paused" becomes "unknown".
std::string server_status_of(const json::Value& operation) {
  const json::Value& status = json_member(operation, "status");
  if (status.is_string()) {
    const std::string_view text = status.as_string();
    if (text == "running" || text == "completed" || text == "failed" || text == "cancelled") return std::string(text);
  }
  return "unknown";
}

// The result points into list, which must outlive it. Null means there is no data array or no item
// with this id.
const json::Value* find_server_operation(const json::Value& list, std::string_view id) {
  const json::Value& data = json_member(list, "data");
  if (!data.is_array()) return nullptr;
  for (const auto& item : data.as_array())
    if (item.is_object() && json_member(item, "id") == json::Value(id)) return &item;
  return nullptr;
}

// entry is an element of journal, and both belong to the caller, whose frame must keep them in
// place across the await. entry.operation_id must hold a value; run_journal_action checks that
// before calling.
boost::asio::awaitable<ChatResult<json::Value>> track_entry(Backend& backend, OperationJournal& journal,
                                                            Operation& entry, const ServerClient& client, bool admin) {
  auto listing = execute_capped_request(client, "GET", "/api/v1/operations", std::nullopt, admin);
  auto list = co_await std::move(listing);
  if (!list) co_return std::unexpected(list.error());
  const json::Value* operation = find_server_operation(*list, *entry.operation_id);
  // An operation missing from the server's list leaves the journal as it was, with the entry's
  // last saved status.
  if (!operation) co_return chat_failure("UNKNOWN_OPERATION");
  entry.status = server_status_of(*operation);
  json::Object reply{{"record", operation_to_json_value(entry)}, {"operation", *operation}};
  // reply already carries the new status, but the caller gets it only if the save succeeds.
  if (auto saved = save_operation_journal(*backend.store, journal); !saved) co_return std::unexpected(saved.error());
  co_return json::Value(std::move(reply));
}

ChatResult<json::Value> forget_entry(Backend& backend, OperationJournal& journal, OperationJournal::iterator entry) {
  // An entry of uncertain admission may be forgotten although it is unsettled: that lifts the
  // block which start_tracked_operation puts on the same origin, kind and target. Any other entry
  // must be closed first.
  if (entry->status != "admission_unknown" && !is_closed(*entry)) return chat_failure("OPERATION_STILL_ACTIVE");
  // Copied because the erase invalidates the iterator and forget_client needs the reference
  // afterwards.
  const std::string reference = entry->reference;
  journal.erase(entry);
  if (auto saved = save_operation_journal(*backend.store, journal); !saved) return std::unexpected(saved.error());
  forget_client(backend, reference);
  return json::Value(nullptr);
}

ChatResult<json::Value> resume_entry(Backend& backend, OperationJournal& journal, Operation& entry,
                                     const json::Object& request) {
  auto client = connection_for_management(backend, request);
  if (!client) return std::unexpected(client.error());
  // The operation lives on the server it was started on, so a connection to another URL is
  // refused. A different connection with the same URL is accepted, and its id replaces the stored
  // one.
  if ((*client)->connection.url != entry.origin) return chat_failure("OPERATION_CONNECTION_REQUIRED");
  entry.connection_id = (*client)->connection.id;
  register_client(backend, entry.reference, *client);
  if (auto saved = save_operation_journal(*backend.store, journal); !saved) return std::unexpected(saved.error());
  return operation_to_json_value(entry);
}

}  // namespace

boost::asio::awaitable<ChatResult<json::Value>> start_tracked_operation(BackendHandle backend,
                                                                        ServerClientHandle client,
                                                                        TrackedStart start) {
  auto locking = backend->operations_lock->lock();
  // The guard lives until the coroutine ends, also while the server's reply is awaited. A second
  // start or journal action therefore waits its turn, and the journal loaded below stays current.
  auto guard = co_await std::move(locking);
  auto journal = load_operation_journal(*backend->store);
  if (!journal) co_return std::unexpected(journal.error());
  const auto open = std::ranges::count_if(*journal, [](const Operation& o) { return !is_closed(o); });
  // With 15 open entries one more may start; with 16 none may.
  if (static_cast<std::size_t>(open) >= max_open_operations) co_return chat_failure("OPERATION_LIMIT");
  const std::string& origin = client->connection.url;
  // While an earlier start of the same kind and target on this server is unsettled, a new one
  // could run the work twice. Another target is not held up.
  for (const auto& entry : *journal)
    if (entry.origin == origin && entry.kind == start.kind && entry.target == start.target &&
        entry.status == "admission_unknown")
      co_return chat_failure("OPERATION_ADMISSION_UNKNOWN");
  // Changes only the loaded copy; the dropped entries keep their clients until the save below has
  // succeeded.
  const std::vector<std::string> dropped = make_room(*journal);

  Operation entry;
  entry.reference = new_uuid_v4();
  entry.connection_id = client->connection.id;
  entry.origin = origin;
  entry.kind = start.kind;
  entry.target = start.target;
  entry.status = "admission_unknown";
  // A clock set before 1970 gives a negative number. Cast to unsigned, -1 would become 2^64-1, so
  // it is raised to 0 first.
  entry.created_at = static_cast<std::uint64_t>(std::max<std::int64_t>(now_unix_millis(), 0));
  entry.parameters = parameters_of(start);
  journal->push_back(entry);
  // Checked before anything is saved or sent, so that room for the server's id or error is there
  // before the operation exists. A refusal throws away the loaded copy, and the entries dropped
  // from it remain in the store.
  if (!fits_when_complete(*journal)) co_return chat_failure("OPERATION_LIMIT");
  // If this save fails, nothing has been sent. Once it succeeds, a crash during the request leaves
  // an admission_unknown entry behind, which stops a blind repeat.
  if (auto saved = save_operation_journal(*backend->store, *journal); !saved) co_return std::unexpected(saved.error());
  // Only once the dropped entries are gone from the store.
  for (const auto& reference : dropped) forget_client(*backend, reference);
  register_client(*backend, entry.reference, client);

  // Moves the body out of start, so parameters_of had to read it earlier.
  auto sending = execute_capped_request(*client, "POST", start.path, json::Value(std::move(start.body)), start.admin);
  auto reply = co_await std::move(sending);
  // The new entry is still the last one, as nothing has changed the journal since push_back. The
  // local entry is only a copy, and changes to it would not be saved.
  Operation& stored = journal->back();
  record_admission(stored, reply);
  json::Value answer = operation_to_json_value(stored);
  if (auto saved = save_operation_journal(*backend->store, *journal); !saved) co_return std::unexpected(saved.error());
  co_return answer;
}

boost::asio::awaitable<ChatResult<json::Value>> install_component(BackendHandle backend, ServerClientHandle client,
                                                                  const json::Value& args, bool admin) {
  auto offer = require_component_id(args, "offer");
  if (!offer) co_return std::unexpected(offer.error());
  auto plan_token = require_string_arg(args, "plan_token");
  if (!plan_token) co_return std::unexpected(plan_token.error());
  // The limit counts bytes: 8192 pass and 8193 do not. The check comes before the start, so a
  // refused token leaves no journal entry.
  if (plan_token->empty() || plan_token->size() > max_plan_token_bytes)
    co_return chat_failure("INVALID_INSTALLATION_PLAN");
  auto engine = optional_component_id(args, "engine");
  if (!engine) co_return std::unexpected(engine.error());
  TrackedStart start{"install", *offer, "/api/v1/installations", {}, admin};
  start.body["offer"] = *offer;
  start.body["plan_token"] = *plan_token;
  // engine is a result holding an optional: the first star gives the optional, the second its
  // text. Without one, the member is left out of the body.
  if (*engine) start.body["engine"] = **engine;
  auto starting = start_tracked_operation(std::move(backend), std::move(client), std::move(start));
  auto started = co_await std::move(starting);
  co_return started;
}

boost::asio::awaitable<ChatResult<json::Value>> calibrate_model(BackendHandle backend, ServerClientHandle client,
                                                                const json::Value& args, bool admin) {
  auto model = require_component_id(args, "model");
  if (!model) co_return std::unexpected(model.error());
  auto backend_name = require_string_arg(args, "backend");
  if (!backend_name) co_return std::unexpected(backend_name.error());
  if (*backend_name != "cuda" && *backend_name != "vulkan") co_return chat_failure("INVALID_CALIBRATION");
  auto profile = require_profile_arg(args, "INVALID_CALIBRATION");
  if (!profile) co_return std::unexpected(profile.error());
  // These are copied into the journal entry: bounded here so that no start
  // can make the journal too large to load.
  const json::Value& engine = json_member(*profile, "engine");
  if (!engine.is_string() || !is_component_id(engine.as_string()) ||
      !is_non_negative_integer(json_member(*profile, "context")) ||
      !is_non_negative_integer(json_member(*profile, "revision")))
    co_return chat_failure("INVALID_CALIBRATION");
  TrackedStart start{"calibration", *model, "/api/v1/models/" + *model + "/calibration", {}, admin};
  start.body["backend"] = *backend_name;
  // engine above refers into the profile, so it must not be used after this move.
  start.body["profile"] = std::move(*profile);
  auto starting = start_tracked_operation(std::move(backend), std::move(client), std::move(start));
  auto started = co_await std::move(starting);
  co_return started;
}

ChatResult<json::Value> journal_entries(Backend& backend) {
  // Reads what was last saved, so a start still waiting for its server shows as admission_unknown.
  auto journal = load_operation_journal(*backend.store);
  if (!journal) return std::unexpected(journal.error());
  json::Array entries;
  for (const auto& entry : *journal) entries.push_back(operation_to_json_value(entry));
  return json::Value(std::move(entries));
}

boost::asio::awaitable<ChatResult<json::Value>> run_journal_action(BackendHandle backend, std::string action,
                                                                   const json::Object& request) {
  auto reference = require_string_arg(json::Value(request), "reference");
  if (!reference) co_return std::unexpected(reference.error());
  auto locking = backend->operations_lock->lock();
  auto guard = co_await std::move(locking);
  auto journal = load_operation_journal(*backend->store);
  if (!journal) co_return std::unexpected(journal.error());
  const auto entry = std::ranges::find(*journal, *reference, &Operation::reference);
  if (entry == journal->end()) co_return chat_failure("UNKNOWN_OPERATION_REFERENCE");
  // Resuming and forgetting come before the checks of the server's id, so an entry that never got
  // one can still be resumed or forgotten.
  if (action == "resume_operation") co_return resume_entry(*backend, *journal, *entry, request);
  if (action == "forget_operation") co_return forget_entry(*backend, *journal, entry);

  auto client = connection_for_operation(*backend, *entry);
  if (!client) co_return std::unexpected(client.error());
  const bool admin = use_admin_of(request);
  if (!entry->operation_id) co_return chat_failure("OPERATION_ADMISSION_UNKNOWN");
  // The id was read from the store and is about to go into a request path, so its form is checked
  // again after loading.
  if (!is_uuid_text(*entry->operation_id)) co_return chat_failure("INVALID_OPERATION_JOURNAL");
  if (action == "cancel_operation") {
    // The request reads its path when it runs: the text must outlive this statement.
    const std::string path = "/api/v1/operations/" + *entry->operation_id;
    // Cancelling does not touch the journal; the entry's status changes when it is next tracked.
    auto cancelling = execute_capped_request(**client, "DELETE", path, json::Value(json::Object()), admin);
    auto cancelled = co_await std::move(cancelling);
    co_return cancelled;
  }
  // Any action name not handled above ends up here and is treated as tracking.
  auto tracking = track_entry(*backend, *journal, *entry, **client, admin);
  auto tracked = co_await std::move(tracking);
  co_return tracked;
}

}  // namespace tavrin::chat
