/*
 * Takes JSON requests from the page and answers each with a JSON value or a coded failure.
 * chat_command waits at the start gate, turns requests away while the program closes, then picks a
 * handler by the op field; ops that need the shell or the closing state are served here, and names
 * it does not know go on to run_application_op. The gate is taken with hold_commands and given
 * back by read_start_key, so requests wait until the remembered key has been read. The closing
 * flags link close_app to chat_command, and front_end_ready links the snapshot op to
 * on_close_requested.
 */
#include "ai-chat/main/command_bridge.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai-chat/application/application_ops.hpp"
#include "ai-chat/application/attachments.hpp"
#include "ai-chat/store/attachment_files.hpp"
#include "ai-chat/store/chats.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/web_address.hpp"

namespace tavrin::chat {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

using Reply = ChatResult<json::Value>;
using Picked = std::optional<std::vector<fs::path>>;

// The result refers into the request or to a shared empty object, so the request must outlive it.
// A request that is no object reads as one without fields.
const json::Object& object_of(const json::Value& request) {
  static const json::Object empty;
  return request.is_object() ? request.as_object() : empty;
}

// A missing field and one of another type fail alike; an empty string passes.
ChatResult<std::string> required_op_field(const json::Object& request, std::string_view name) {
  const json::Value* value = request.if_contains(name);
  if (!value || !value->is_string()) return chat_failure("INVALID_ACTION");
  return std::string(value->as_string());
}

// The dialog's answer delivered back on the coroutine's executor.
template <class Token>
auto async_pick_files(ShellPort& shell, FileDialogRequest request, Token&& token) {
  return asio::async_initiate<Token, void(Picked)>(
      [&shell](auto handler, FileDialogRequest dialog) {
        // The handler can only be moved, so it is shared to let the callback that holds it be
        // copied. It may be called once, as its first call uses it up.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        shell.pick_files(std::move(dialog), [shared](Picked picked) {
          auto executor = asio::get_associated_executor(*shared);
          // Posting keeps the coroutine from resuming inside the shell's callback, on whatever
          // thread that runs.
          asio::post(executor, [shared, picked = std::move(picked)]() mutable { (*shared)(std::move(picked)); });
        });
      },
      token, std::move(request));
}

Reply pending_attachments(Backend& backend, std::string_view chat_id) {
  auto listed = list_attachments(*backend.store, chat_id, std::nullopt);
  if (!listed) return std::unexpected(listed.error());
  return json::to_value(*listed);
}

Reply attachment_preview(Backend& backend, const json::Object& request) {
  auto chat_id = required_op_field(request, "chat_id");
  if (!chat_id) return std::unexpected(chat_id.error());
  std::optional<std::string> message_id;
  if (const json::Value* value = request.if_contains("message_id"); value && value->is_string()) {
    message_id = std::string(value->as_string());
  }
  // The file is looked for only in this list, so an id from outside the given chat and message
  // ends as ATTACHMENT_NOT_FOUND. Without a message id the list is the one pending_attachments
  // returns.
  auto listed = list_attachments(*backend.store, *chat_id,
                                 message_id ? std::optional<std::string_view>(*message_id) : std::nullopt);
  if (!listed) return std::unexpected(listed.error());
  const json::Value* file_id = request.if_contains("file_id");
  const AttachmentInfo* found = nullptr;
  if (file_id && file_id->is_string()) {
    for (const auto& attachment : *listed) {
      if (attachment.id == file_id->as_string()) {
        found = &attachment;
        break;
      }
    }
  }
  if (!found) return chat_failure("ATTACHMENT_NOT_FOUND");
  if (found->kind != "image") return chat_failure("UNSUPPORTED_FILE_TYPE");
  auto data = read_attachment_data(*backend.store, *found);
  if (!data) return std::unexpected(data.error());
  json::Object reply;
  // The whole image travels inside the reply, and base64 makes it a third larger: 3 MB of data
  // become 4 MB of text.
  reply["url"] = "data:" + found->mime + ";base64," + base64_encode(*data);
  reply["name"] = found->name;
  return json::Value(std::move(reply));
}

// The extensions a category may pick: the fixed image set, or what the
// server's discovery lists for a text category.
ChatResult<std::vector<std::string>> allowed_extensions(Backend& backend, std::string_view category) {
  if (category == "image") return std::vector<std::string>{"png", "jpg", "jpeg"};
  const json::Value discovery = backend.discovery_copy();
  const json::Value* formats = nullptr;
  if (const auto* top = discovery.if_object()) {
    const json::Value* node = top->if_contains("capabilities");
    for (std::string_view name : {"attachments", "text", "formats"}) {
      // Walks capabilities, attachments, text, formats one step at a time. Once a step is missing
      // or is no object, node stays null through the remaining names and the check below refuses
      // the category.
      node = node && node->is_object() ? node->as_object().if_contains(name) : nullptr;
    }
    formats = node;
  }
  if (!formats || !formats->is_array()) return chat_failure("UNSUPPORTED_FILE_TYPE");
  for (const auto& entry : formats->as_array()) {
    const auto* format = entry.if_object();
    if (!format) continue;
    const json::Value* name = format->if_contains("category");
    if (!name || !name->is_string() || name->as_string() != category) continue;
    const json::Value* extensions = format->if_contains("extensions");
    if (!extensions || !extensions->is_array()) return chat_failure("UNSUPPORTED_FILE_TYPE");
    std::vector<std::string> allowed;
    for (const auto& extension : extensions->as_array()) {
      if (extension.is_string()) allowed.emplace_back(extension.as_string());
    }
    // The first entry of the category decides. Its list may come out empty, which is not a failure
    // here, while an entry without an extensions array is.
    return allowed;
  }
  return chat_failure("UNSUPPORTED_FILE_TYPE");
}

// The request is held by reference and must live until this coroutine ends; chat_command keeps it
// in its own frame while it awaits the result.
asio::awaitable<Reply> pick_files(ManagedState& state, const json::Object& request) {
  Backend& backend = *state.backend;
  auto chat_id = required_op_field(request, "chat_id");
  if (!chat_id) co_return std::unexpected(chat_id.error());
  // Checked along with the category before the dialog opens, so the user is not asked to pick
  // files for a request that would be refused.
  if (auto owner = connection_for_chat(backend, *chat_id); !owner) co_return std::unexpected(owner.error());
  auto category = required_op_field(request, "category");
  if (!category) co_return std::unexpected(category.error());
  auto extensions = allowed_extensions(backend, *category);
  if (!extensions) co_return std::unexpected(extensions.error());
  // The filter is named by the category's label; the window's title says what the dialog is for,
  // as the page words it in its language, else by that label.
  auto text_of = [&](std::string_view name) -> std::optional<std::string> {
    const json::Value* value = request.if_contains(name);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
  };
  const auto label = text_of("label");
  // With only the label "Text", both title and filter read "Text"; with neither field they read
  // "AI Chat" and "Files".
  FileDialogRequest dialog{text_of("title").value_or(label.value_or("AI Chat")), label.value_or("Files"),
                           std::move(*extensions)};
  auto picking = async_pick_files(*state.shell, std::move(dialog), asio::use_awaitable);
  Picked picked = co_await std::move(picking);
  // A dialog that ends without a choice is no failure: the reply is the chat's pending attachments
  // as they stand.
  if (!picked) co_return pending_attachments(backend, *chat_id);
  co_return attach_files(backend, *chat_id, *picked);
}

Reply import_files(ManagedState& state, const json::Object& request) {
  const json::Value* paths = request.if_contains("paths");
  if (!paths || !paths->is_array()) return chat_failure("INVALID_DATA");
  std::vector<fs::path> files;
  // The whole list is read before anything is attached, so one entry that is not a string refuses
  // the request with no file taken.
  for (const auto& path : paths->as_array()) {
    if (!path.is_string()) return chat_failure("INVALID_DATA");
    files.emplace_back(std::string(path.as_string()));
  }
  auto chat_id = required_op_field(request, "chat_id");
  if (!chat_id) return std::unexpected(chat_id.error());
  return attach_files(*state.backend, *chat_id, files);
}

Reply open_link(ManagedState& state, const json::Object& request) {
  auto url = checked_link(request.if_contains("url"));
  if (!url) return std::unexpected(url.error());
  // The shell gets the address as written out again from its parsed parts, not the text the page
  // sent.
  if (!state.shell->open_link(*url)) return chat_failure("LINK_UNAVAILABLE");
  return json::Value(nullptr);
}

Reply refuse_update(ManagedState& state) {
  if (!state.coordination) return json::Value(nullptr);
  if (!refuse_update_request(*state.coordination)) return chat_failure("UPDATE_COORDINATION_FAILED");
  return json::Value(nullptr);
}

// Tells only how things stood while the lock was held; close_app therefore asks again after each
// pause.
bool work_registered(Backend& backend) {
  std::lock_guard lock(backend.turns_mutex);
  return !backend.turns.empty();
}

// Needed on each path where close_app gives up: with the flag left up, chat_command would answer
// everything with APP_CLOSING, the next close_app included.
void clear_closing(ManagedState& state) {
  state.backend->closing.store(false);
  state.closing.store(false);
}

}  // namespace

ChatResult<std::string> checked_link(const json::Value* url) {
  if (!url || !url->is_string()) return chat_failure("INVALID_LINK");
  auto parsed = parse_web_address(std::string_view(url->as_string()));
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty() ||
      !parsed->username.empty() || !parsed->password.empty()) {
    return chat_failure("INVALID_LINK");
  }
  return serialize_web_address(*parsed);
}

// Until a snapshot has been asked for, no page is known to be there to answer the event, so true
// is returned at once. Afterwards the page is told and the result is false.
bool on_close_requested(ManagedState& state) {
  if (!state.front_end_ready.load()) return true;
  state.shell->emit("chat:close-requested", json::Object());
  return false;
}

asio::awaitable<Reply> close_app(ManagedState& state) {
  Backend& backend = *state.backend;
  // Raised before the turns are cancelled, so that chat_command lets no new op start work while
  // the loop below waits for the old to end.
  state.closing.store(true);
  backend.closing.store(true);
  cancel_all_turns(backend);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Waits at most rounds times pause: with 3 rounds of 100 ms, about 300 ms. Work that ends during
  // the last pause still counts, because the check after the loop looks once more.
  for (int round = 0; round < state.close_limits.rounds; ++round) {
    if (!work_registered(backend) && no_probes_running(backend)) break;
    pause.expires_after(state.close_limits.pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (work_registered(backend) || !no_probes_running(backend)) {
    clear_closing(state);
    co_return chat_failure("APP_CLOSE_TIMEOUT");
  }
  // Reported once: the user has been told, and the next close may end the program.
  if (backend.history_write_failed.exchange(false)) {
    clear_closing(state);
    co_return chat_failure("HISTORY_WRITE_FAILED");
  }
  // A checkpoint that cannot finish (a full disk, another process on the database) keeps
  // nothing open: what is committed is safe in the log, and the next open takes it in.
  (void)checkpoint_history(*backend.store);
  // Lowered before the exit, so a close request that comes from here on gets true from
  // on_close_requested instead of another question to the page.
  state.front_end_ready.store(false);
  state.shell->exit_app();
  co_return json::Value(nullptr);
}

// Call this while the gate is free: value() throws when try_lock got nothing.
platform::AsyncMutex::Guard hold_commands(ManagedState& state) { return state.start_gate->try_lock().value(); }

// Owns the guard for as long as the key is being read; the release lets the waiting commands
// through.
asio::awaitable<void> read_start_key(ManagedState& state, platform::AsyncMutex::Guard held) {
  auto reading = read_remembered_key(*state.backend);
  co_await std::move(reading);
  held.release();
}

asio::awaitable<Reply> chat_command(ManagedState& state, json::Value request) {
  {
    // The guard lives only to the end of this block, so commands pass the gate one by one but then
    // run side by side. Held longer, an open file dialog would block close_app.
    auto waiting = state.start_gate->lock();
    auto passed = co_await std::move(waiting);
  }
  // Tested after the gate, so a command that waited there sees the flag as it is now. A second
  // close_app during a running one is refused here too.
  if (state.closing.load()) co_return chat_failure("APP_CLOSING");
  const json::Object& fields = object_of(request);
  const json::Value* op_value = fields.if_contains("op");
  const std::string op = op_value && op_value->is_string() ? std::string(op_value->as_string()) : std::string();
  if (op == "preview") co_return attachment_preview(*state.backend, fields);
  if (op == "snapshot") {
    state.front_end_ready.store(true);
    co_return snapshot_state(*state.backend);
  }
  if (op == "close_app") {
    auto closing = close_app(state);
    co_return co_await std::move(closing);
  }
  if (op == "open_link") co_return open_link(state, fields);
  if (op == "pick_files") {
    auto picking = pick_files(state, fields);
    co_return co_await std::move(picking);
  }
  if (op == "import_files") co_return import_files(state, fields);
  if (op == "refuse_update") co_return refuse_update(state);
  if (op == "update_requested") co_return json::Value(probe_update_requested(state.coordination.get()));
  // The move empties the request that fields and op_value point into, so neither may be used after
  // this line.
  auto running = run_application_op(state.backend, std::move(request));
  co_return co_await std::move(running);
}

}  // namespace tavrin::chat
