/*
 * Keeps chats, their messages and their attachment references in the store's SQLite database, and
 * hands them back as records or JSON. A turn starts in append_turn, which stores the question and
 * an empty answer; update_assistant_message then fills that answer, and its status decides when
 * the chat takes another turn. Work on the database runs under a StoreLock, which a function lets
 * go before it calls another one that takes its own. The rowid of a message is its ordinal: it
 * orders a chat, bounds the pages and ties attachments to their messages. Failures come back as
 * error values, database errors passed on as they are.
 */
#include "ai-chat/store/chats.hpp"

#include <algorithm>
#include <limits>

#include "ai-core/json/record.hpp"
#include "ai-core/unicode.hpp"

namespace tavrin::chat {

namespace {

// Counted in code points, not bytes, and including the closing ellipsis of a cut title.
constexpr std::size_t automatic_title_characters = 60;
constexpr std::size_t max_title_characters = 100;

// The column order is the contract with read_summary, which reads by position. The constant ''
// stands in the draft's place, so a listing never loads drafts; get_chat_draft fills that field
// afterwards. The EXISTS column is true while an answer of the chat is still in one of the three
// unfinished states, the same ones append_turn tests.
constexpr std::string_view list_query =
    "SELECT c.id,c.title,c.model,c.connection_id,e.url,c.pinned,c.updated_at,'',EXISTS(SELECT 1 FROM messages m "
    "WHERE m.chat_id=c.id AND m.status IN ('counting','waiting','responding')) FROM chats c JOIN connections e ON "
    "e.id=c.connection_id ORDER BY c.pinned DESC,c.updated_at DESC";

ChatResult<ChatSummary> read_summary(Statement& row) {
  ChatSummary summary{row.text(0),          row.text(1), row.text(2),    row.text(3), row.text(4),
                      row.boolean(5),       row.unsigned_integer(6), row.text(7), row.boolean(8)};
  // The column readers return plain values, so the row's status is asked once after all of them
  // and before the summary is handed out.
  if (auto readable = row.row_status(); !readable) return std::unexpected(readable.error());
  return summary;
}

// One row expected; its first column as a flag.
ChatResult<bool> query_flag(Statement statement) {
  auto row = statement.step();
  if (!row) return std::unexpected(row.error());
  // A SELECT EXISTS yields one row whatever it finds, so no row at all is taken for a database
  // failure and not for false.
  if (!*row) return chat_failure("LOCAL_DATABASE_UNAVAILABLE");
  const bool flag = statement.boolean(0);
  if (auto readable = statement.row_status(); !readable) return std::unexpected(readable.error());
  return flag;
}

// Collects the ids before clone_chat inserts anything, so the copy does not write to the messages
// table while still reading from it. The rowid order matters: the copies get their rowids in the
// order of insertion, which keeps the conversation in sequence.
ChatResult<std::vector<std::string>> message_ids_of(StoreLock& lock, std::string_view chat_id) {
  Statement statement = lock.prepare("SELECT id FROM messages WHERE chat_id=? ORDER BY rowid");
  statement.bind(chat_id);
  std::vector<std::string> ids;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return ids;
    ids.push_back(statement.text(0));
    if (auto readable = statement.row_status(); !readable) return std::unexpected(readable.error());
  }
}

// The bytes must be valid UTF-8 before they are trimmed and counted. The limits of 1 and 100 apply
// to the code points left after trimming: "  Plan  " becomes "Plan" with 4, while a title of
// blanks alone has 0 and is refused.
ChatResult<std::string> validated_title(std::string_view value) {
  if (!json::is_valid_utf8(value)) return chat_failure("INVALID_CHAT_TITLE");
  const std::string_view title = trim_unicode_whitespace(value);
  const std::size_t characters = code_point_count(title);
  if (characters < 1 || characters > max_title_characters) return chat_failure("INVALID_CHAT_TITLE");
  return std::string(title);
}

// Runs an UPDATE whose first parameter is the new value and whose second is the chat id; the SQL
// passed in must keep that order.
ChatResult<void> run_edit(HistoryStore& store, std::string_view sql, const auto& value, std::string_view chat_id) {
  StoreLock lock = store.lock();
  if (auto ran = lock.prepare(sql).bind(value, chat_id).run(); !ran) return ran;
  // SQLite counts a matched row even when the new value equals the old one, so 0 means that the
  // chat does not exist, not that nothing changed. The lock is still held here, since another
  // statement on the connection would replace the count.
  if (lock.changes() != 1) return chat_failure("CHAT_NOT_FOUND");
  return {};
}

// The message of the current row of a query whose columns are
// id,chat_id,role,text,model,status,error,input_tokens,created_at,rowid.
ChatResult<ChatMessage> read_message_row(Statement& row) {
  // Both message queries list their columns in this order, so a column added to one must be added
  // to the other and read here. Error and input tokens may be NULL and stay optional; the rowid
  // becomes the ordinal.
  ChatMessage message;
  message.id = row.text(0);
  message.chat_id = row.text(1);
  message.role = row.text(2);
  message.text = row.text(3);
  message.model = row.text(4);
  message.status = row.text(5);
  message.error = row.optional_text(6);
  message.input_tokens = row.optional_unsigned(7);
  message.created_at = row.unsigned_integer(8);
  message.ordinal = row.unsigned_integer(9);
  if (auto readable = row.row_status(); !readable) return std::unexpected(readable.error());
  return message;
}

// One page, newest first, as the rows come.
ChatResult<std::vector<ChatMessage>> read_page_rows(HistoryStore& store, std::string_view chat_id,
                                                    std::uint64_t bound) {
  // The bound is exclusive: passing the ordinal of the oldest message already loaded continues
  // with the one before it. The LIMIT of 100 has to stay equal to page_messages, which PageCounter
  // uses to cut the same pages.
  StoreLock lock = store.lock();
  Statement statement = lock.prepare(
      "SELECT id,chat_id,role,text,model,status,error,input_tokens,created_at,rowid FROM messages WHERE chat_id=? AND "
      "rowid<? ORDER BY rowid DESC LIMIT 100");
  statement.bind(chat_id, bound);
  std::vector<ChatMessage> page;
  std::size_t total = 0;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // The size is looked at before the text is read out, so an oversized message is refused
    // without being copied into a record.
    const std::size_t text_bytes = statement.text_bytes(3);
    if (text_bytes > max_answer_bytes) return chat_failure("MESSAGE_TOO_LARGE");
    // The message that would overflow the page is left for the next one. With texts of 5,000,000
    // and 4,000,000 bytes the sum of 9,000,000 passes 8,388,608, so the page ends after the first.
    // The test for an empty page guarantees at least one message, without which a walk back could
    // not advance.
    if (total + text_bytes > max_page_bytes && !page.empty()) break;
    total += text_bytes;
    auto message = read_message_row(statement);
    if (!message) return std::unexpected(message.error());
    page.push_back(std::move(*message));
  }
  return page;
}

// The pages a walk back through the chat would read, cut the same way: 100
// messages, or fewer where the next text would take a page past its bytes.
class PageCounter {
 public:
  // False when the conversation passes its limit at the end of a page.
  bool take(std::size_t text_bytes) {
    // The open page is closed before a text that would overflow it, and that text then starts the
    // next page. A page that reaches 100 messages is closed at once in the last line. The total is
    // compared only at these closings, so the bytes of an open page do not count against the limit
    // yet.
    if (messages_ > 0 && page_bytes_ + text_bytes > max_page_bytes && !close_page()) return false;
    ++messages_;
    page_bytes_ += text_bytes;
    return messages_ < page_messages || close_page();
  }
  bool close_page() {
    // Closing with nothing open succeeds and adds nothing. That is the case at the end of a chat
    // of exactly 100 short messages, where take has already closed the page.
    if (messages_ == 0) return true;
    total_ += page_bytes_;
    messages_ = 0;
    page_bytes_ = 0;
    return total_ <= max_conversation_bytes;
  }

 private:
  // Messages and bytes of the open page; both return to zero when it closes, while total_ keeps
  // the bytes of the closed pages.
  std::size_t messages_ = 0;
  std::size_t page_bytes_ = 0;
  std::size_t total_ = 0;
};

}  // namespace

// The words of the text joined by one space, at most 60 characters; a text that goes on past them
// ends its title with an ellipsis, which the 60 count, so that a cut title reads as one.
std::string automatic_title(std::string_view user_text) {
  // Invalid bytes are replaced first, so that the loop can walk whole code points and the title is
  // valid UTF-8 whatever the user sent.
  const std::string text = utf8_lossy(user_text);
  std::string title;
  std::vector<std::size_t> ends;  // the title's length after each of its characters
  bool pending_space = false;
  bool more = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = next_code_point(text, pos);
    if (!c) break;  // lossy text is well formed
    if (is_unicode_whitespace(*c)) {
      // Whitespace is only remembered here and written when another character follows. Leading
      // blanks vanish, runs shrink to one space and trailing blanks never reach the title: "  a \n
      // b " gives "a b".
      pending_space = !title.empty();
      continue;
    }
    // A waiting space takes up a character too. At 59 characters with a space waiting, the next
    // character would be the 61st, so the text counts as too long; without the space it would be
    // the 60th and still fit.
    if (ends.size() + (pending_space ? 1 : 0) >= automatic_title_characters) {
      more = true;
      break;
    }
    if (pending_space) {
      title.push_back(' ');
      ends.push_back(title.size());
      pending_space = false;
    }
    title.append(text, start, pos - start);
    ends.push_back(title.size());
  }
  if (!more) return title;
  // Keeps 59 characters so that the ellipsis is the 60th. The loop stops with at least 59 entries
  // in ends, so this only shortens the list, and its last entry is a byte offset at the end of a
  // character, which keeps a multibyte one from being split.
  ends.resize(automatic_title_characters - 1);
  title.resize(ends.back());
  // The 59th character can be the space between two words; without this the ellipsis would stand
  // apart from the last word.
  if (title.ends_with(' ')) title.pop_back();
  return title + "\u2026";
}

// The chat starts with an empty title and manual_title at its default of 0, the state in which
// append_turn gives it an automatic title. The connection must exist already, as the foreign key
// refuses an unknown id. The inner block releases the lock before get_chat_draft takes it.
ChatResult<ChatSummary> create_chat(HistoryStore& store, std::string_view connection_id, std::string_view model) {
  const std::string id = new_local_id();
  {
    StoreLock lock = store.lock();
    const std::int64_t now = now_unix_millis();
    auto inserted = lock.prepare("INSERT INTO chats(id,title,model,connection_id,updated_at) VALUES(?,'',?,?,?)")
                        .bind(id, model, connection_id, now)
                        .run();
    if (!inserted) return std::unexpected(inserted.error());
  }
  return get_chat_draft(store, id);
}

ChatResult<std::vector<ChatSummary>> list_chats(HistoryStore& store) {
  StoreLock lock = store.lock();
  Statement statement = lock.prepare(list_query);
  std::vector<ChatSummary> chats;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return chats;
    auto summary = read_summary(statement);
    if (!summary) return std::unexpected(summary.error());
    chats.push_back(std::move(*summary));
  }
}

// Finds the chat in the full listing, so its summary matches what list_chats shows, then reads the
// draft in a second query. The lock is released between the two; a row that is gone by then is
// reported as a database failure, not as CHAT_NOT_FOUND.
ChatResult<ChatSummary> get_chat_draft(HistoryStore& store, std::string_view chat_id) {
  auto chats = list_chats(store);
  if (!chats) return std::unexpected(chats.error());
  const auto found = std::ranges::find(*chats, chat_id, &ChatSummary::id);
  if (found == chats->end()) return chat_failure("CHAT_NOT_FOUND");
  ChatSummary summary = std::move(*found);
  StoreLock lock = store.lock();
  Statement statement = lock.prepare("SELECT draft FROM chats WHERE id=?");
  auto row = statement.bind(chat_id).step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return chat_failure("LOCAL_DATABASE_UNAVAILABLE");
  summary.draft = statement.text(0);
  if (auto readable = statement.row_status(); !readable) return std::unexpected(readable.error());
  return summary;
}

// Maps an action to one UPDATE. None of them touches updated_at, so an edit does not move a chat
// within its group in the list. For "pin" the value "true" pins and every other value unpins.
ChatResult<void> edit_chat(HistoryStore& store, std::string_view chat_id, std::string_view action,
                           std::string_view value) {
  if (action == "pin") return run_edit(store, "UPDATE chats SET pinned=? WHERE id=?", value == "true", chat_id);
  if (action == "model") return run_edit(store, "UPDATE chats SET model=? WHERE id=?", value, chat_id);
  if (action == "draft") {
    // The draft has the same byte limit as a sent message, so a draft that was stored is not too
    // long for append_turn.
    if (value.size() > max_user_text_bytes) return chat_failure("MESSAGE_TOO_LARGE");
    return run_edit(store, "UPDATE chats SET draft=? WHERE id=?", value, chat_id);
  }
  if (action == "rename") {
    auto title = validated_title(value);
    if (!title) return std::unexpected(title.error());
    // Setting manual_title keeps append_turn from replacing the name with an automatic one.
    return run_edit(store, "UPDATE chats SET title=?,manual_title=1 WHERE id=?", *title, chat_id);
  }
  return chat_failure("INVALID_ACTION");
}

// The foreign keys take the chat's messages and attachment references with it, but not the
// attachments, which another chat may share. Those are collected afterwards, once the lock is
// free. If that cleanup fails, the error is returned although the chat is already gone. An unknown
// id is no error.
ChatResult<void> delete_chat(HistoryStore& store, std::string_view chat_id) {
  {
    StoreLock lock = store.lock();
    if (auto deleted = lock.prepare("DELETE FROM chats WHERE id=?").bind(chat_id).run(); !deleted) return deleted;
  }
  return remove_unreferenced_attachments(store);
}

// Emptying chats cascades to messages and references as in delete_chat; the connections stay.
ChatResult<void> clear_history(HistoryStore& store) {
  {
    StoreLock lock = store.lock();
    if (auto deleted = lock.execute("DELETE FROM chats"); !deleted) return deleted;
  }
  return remove_unreferenced_attachments(store);
}

// Copies title, draft, model, messages and attachment references into a new chat on the given
// connection. Attachment files are not duplicated: both chats refer to the same file_id, and the
// file stays until its last reference goes.
ChatResult<ChatSummary> clone_chat(HistoryStore& store, std::string_view source_chat_id,
                                   std::string_view connection_id) {
  auto source = get_chat_draft(store, source_chat_id);
  if (!source) return std::unexpected(source.error());
  const std::string id = new_local_id();
  {
    StoreLock lock = store.lock();
    auto copied = in_transaction(lock, [&]() -> ChatResult<void> {
      const std::int64_t now = now_unix_millis();
      auto inserted = lock.prepare("INSERT INTO chats(id,title,model,connection_id,updated_at) VALUES(?,'',?,?,?)")
                          .bind(id, source->model, connection_id, now)
                          .run();
      if (!inserted) return inserted;
      // manual_title is set even when the copied title is empty, so a later turn leaves the
      // clone's title as it was in the source.
      auto titled = lock.prepare("UPDATE chats SET title=?,manual_title=1,draft=? WHERE id=?")
                        .bind(source->title, source->draft, id)
                        .run();
      if (!titled) return titled;
      auto message_ids = message_ids_of(lock, source_chat_id);
      if (!message_ids) return std::unexpected(message_ids.error());
      for (const std::string& source_message : *message_ids) {
        const std::string message_id = new_local_id();
        // There is no column list, so the SELECT must follow the table's column order exactly. The
        // message goes in before its references, because their message_id must point to an
        // existing row.
        auto message = lock.prepare(
                               "INSERT INTO messages SELECT ?,?,role,text,model,status,error,input_tokens,created_at "
                               "FROM messages WHERE id=?")
                           .bind(message_id, id, source_message)
                           .run();
        if (!message) return message;
        auto refs = lock.prepare("INSERT INTO attachment_refs SELECT ?,file_id,? FROM attachment_refs WHERE message_id=?")
                        .bind(id, message_id, source_message)
                        .run();
        if (!refs) return refs;
      }
      // References without a message are the attachments still pending in the source; they stay
      // pending in the clone.
      return lock
          .prepare(
              "INSERT INTO attachment_refs SELECT ?,file_id,NULL FROM attachment_refs WHERE chat_id=? AND message_id "
              "IS NULL")
          .bind(id, source_chat_id)
          .run();
    });
    if (!copied) return std::unexpected(copied.error());
  }
  return get_chat_draft(store, id);
}

// Checks, inserts and updates run in one transaction under one lock, so two calls cannot both find
// the chat idle. Ids, time and title are worked out before the lock is taken, which keeps the time
// it is held short.
ChatResult<ChatMessage> append_turn(HistoryStore& store, std::string_view chat_id, std::string_view user_text,
                                    std::string_view model) {
  if (user_text.size() > max_user_text_bytes) return chat_failure("MESSAGE_TOO_LARGE");
  const std::string user_id = new_local_id();
  const std::string answer_id = new_local_id();
  const std::int64_t now = now_unix_millis();
  const std::string title = automatic_title(user_text);
  StoreLock lock = store.lock();
  auto ordinal = in_transaction(lock, [&]() -> ChatResult<std::int64_t> {
    auto busy = query_flag(std::move(lock.prepare("SELECT EXISTS(SELECT 1 FROM messages WHERE chat_id=? AND status IN "
                                                  "('counting','waiting','responding'))")
                                         .bind(chat_id)));
    if (!busy) return std::unexpected(busy.error());
    if (*busy) return chat_failure("CHAT_BUSY");
    auto user = lock.prepare(
                        "INSERT INTO messages(id,chat_id,role,text,model,status,created_at) "
                        "VALUES(?,?,'user',?,?,'completed',?)")
                    .bind(user_id, chat_id, user_text, model, now)
                    .run();
    if (!user) return std::unexpected(user.error());
    // Binds every pending attachment of the chat to the new message. It must follow the insert
    // above, since the foreign key needs the message row.
    auto refs = lock.prepare("UPDATE attachment_refs SET message_id=? WHERE chat_id=? AND message_id IS NULL")
                    .bind(user_id, chat_id)
                    .run();
    if (!refs) return std::unexpected(refs.error());
    auto answer = lock.prepare(
                          "INSERT INTO messages(id,chat_id,role,text,model,status,created_at) "
                          "VALUES(?,?,'assistant','',?,'counting',?)")
                      .bind(answer_id, chat_id, model, now + 1)
                      .run();
    if (!answer) return std::unexpected(answer.error());
    // Must be read before another insert on this connection, which would replace it.
    const std::int64_t answer_ordinal = lock.last_insert_rowid();
    // The automatic title is used only while the title is empty and was not set by hand, in effect
    // on the first turn. The draft is cleared in the same step that stores its text as a message.
    auto chat = lock.prepare(
                        "UPDATE chats SET draft='',updated_at=?,title=CASE WHEN title='' AND manual_title=0 THEN ? "
                        "ELSE title END WHERE id=?")
                    .bind(now, title, chat_id)
                    .run();
    if (!chat) return std::unexpected(chat.error());
    return answer_ordinal;
  });
  if (!ordinal) return std::unexpected(ordinal.error());
  ChatMessage placeholder;
  placeholder.id = answer_id;
  placeholder.ordinal = static_cast<std::uint64_t>(*ordinal);
  placeholder.chat_id = std::string(chat_id);
  placeholder.role = "assistant";
  placeholder.model = std::string(model);
  placeholder.status = "counting";
  placeholder.created_at = static_cast<std::uint64_t>(now + 1);
  return placeholder;
}

// Finds the row by message id alone and leaves model, role and time untouched. The status matters
// beyond display: append_turn answers CHAT_BUSY until it has left the three unfinished states. An
// id that matches no row is not reported.
ChatResult<void> update_assistant_message(HistoryStore& store, const ChatMessage& message) {
  if (message.text.size() > max_answer_bytes) return chat_failure("RESPONSE_TOO_LARGE");
  StoreLock lock = store.lock();
  return lock.prepare("UPDATE messages SET text=?,status=?,error=?,input_tokens=? WHERE id=?")
      .bind(message.text, message.status, message.error, message.input_tokens, message.id)
      .run();
}

ChatResult<std::vector<ChatMessage>> load_message_page(HistoryStore& store, std::string_view chat_id,
                                                       std::optional<std::uint64_t> before) {
  // Without a bound the largest signed 64-bit value is used, as rowids are of that type.
  const std::uint64_t bound = before.value_or(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  auto page = read_page_rows(store, chat_id, bound);
  if (!page) return page;
  // The query runs newest first so that LIMIT keeps the latest messages; callers get them oldest
  // first.
  std::ranges::reverse(*page);
  for (ChatMessage& message : *page) {
    auto attachments = list_attachments(store, chat_id, message.id);
    if (!attachments) return std::unexpected(attachments.error());
    message.attachments = std::move(*attachments);
  }
  return page;
}

ChatResult<json::Value> chat_detail_page(HistoryStore& store, std::string_view chat_id,
                                         std::optional<std::uint64_t> before) {
  auto page = load_message_page(store, chat_id, before);
  if (!page) return std::unexpected(page.error());
  // For an empty page the bound is 0, and since the rowids SQLite assigns start at 1, has_older
  // comes out false. Otherwise it is asked of the database, because a page can end early on its
  // byte limit, so fewer than 100 messages do not prove that none are left.
  const std::uint64_t oldest = page->empty() ? 0 : page->front().ordinal;
  ChatResult<bool> has_older = [&] {
    StoreLock lock = store.lock();
    return query_flag(
        std::move(lock.prepare("SELECT EXISTS(SELECT 1 FROM messages WHERE chat_id=? AND rowid<?)").bind(chat_id, oldest)));
  }();
  if (!has_older) return std::unexpected(has_older.error());
  // An unknown chat gets this far with an empty page and is refused here with CHAT_NOT_FOUND.
  auto summary = get_chat_draft(store, chat_id);
  if (!summary) return std::unexpected(summary.error());
  auto pending = list_attachments(store, chat_id, std::nullopt);
  if (!pending) return std::unexpected(pending.error());
  json::Object detail;
  detail.emplace("chat", json::to_value(*summary));
  detail.emplace("messages", json::to_value(*page));
  detail.emplace("has_older", *has_older);
  detail.emplace("attachments", json::to_value(*pending));
  return json::Value(std::move(detail));
}

ChatResult<std::vector<ChatMessage>> load_conversation(HistoryStore& store, std::string_view chat_id) {
  // One query for the rows, newest first as the page walk reads them and
  // with its limits checked where its pages would end, and one for the
  // attachments bound to them: a page walk would search the chat's rows
  // again for every page and the references once per message.
  StoreLock lock = store.lock();
  Statement rows = lock.prepare(
      "SELECT id,chat_id,role,text,model,status,error,input_tokens,created_at,rowid FROM messages WHERE chat_id=? "
      "ORDER BY rowid DESC");
  rows.bind(chat_id);
  std::vector<ChatMessage> conversation;
  PageCounter pages;
  for (;;) {
    auto row = rows.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const std::size_t text_bytes = rows.text_bytes(3);
    if (text_bytes > max_answer_bytes) return chat_failure("MESSAGE_TOO_LARGE");
    if (!pages.take(text_bytes)) return chat_failure("CONVERSATION_TOO_LARGE");
    auto message = read_message_row(rows);
    if (!message) return std::unexpected(message.error());
    conversation.push_back(std::move(*message));
  }
  // Counts the last, partly filled page, which take has not added to the total yet.
  if (!pages.close_page()) return chat_failure("CONVERSATION_TOO_LARGE");
  // Leaves the ordinals ascending, which the binary search for an attachment's owner below depends
  // on.
  std::ranges::reverse(conversation);

  // The join on messages drops pending attachments, whose message_id is NULL. The order by the
  // reference's rowid keeps each message's attachments as they were added.
  Statement bound = lock.prepare(
      "SELECT m.rowid,a.id,a.name,a.bytes,a.mime,a.kind FROM attachment_refs r JOIN attachments a ON a.id=r.file_id "
      "JOIN messages m ON m.id=r.message_id WHERE r.chat_id=? ORDER BY r.rowid");
  bound.bind(chat_id);
  for (;;) {
    auto row = bound.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const std::uint64_t ordinal = bound.unsigned_integer(0);
    AttachmentInfo info{bound.text(1), bound.text(2), bound.unsigned_integer(3), bound.text(4), bound.text(5)};
    if (auto readable = bound.row_status(); !readable) return std::unexpected(readable.error());
    // lower_bound gives the first message whose ordinal is not smaller, so equality has to be
    // checked. With ordinals 3, 4 and 9, a reference to 4 finds the second message, while a 5
    // would land on 9 and be passed over.
    const auto owner = std::ranges::lower_bound(conversation, ordinal, {}, &ChatMessage::ordinal);
    if (owner != conversation.end() && owner->ordinal == ordinal) owner->attachments.push_back(std::move(info));
  }
  return conversation;
}

ChatResult<std::vector<AttachmentInfo>> list_attachments(HistoryStore& store, std::string_view chat_id,
                                                         std::optional<std::string_view> message_id) {
  StoreLock lock = store.lock();
  // IS instead of = makes one query serve both cases: an absent message id is bound as NULL, and
  // NULL IS NULL is true where NULL = NULL matches nothing.
  Statement statement = lock.prepare(
      "SELECT a.id,a.name,a.bytes,a.mime,a.kind FROM attachments a JOIN attachment_refs r ON r.file_id=a.id WHERE "
      "r.chat_id=? AND r.message_id IS ? ORDER BY r.rowid");
  statement.bind(chat_id, message_id);
  std::vector<AttachmentInfo> attachments;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return attachments;
    AttachmentInfo info{statement.text(0), statement.text(1), statement.unsigned_integer(2), statement.text(3),
                        statement.text(4)};
    if (auto readable = statement.row_status(); !readable) return std::unexpected(readable.error());
    attachments.push_back(std::move(info));
  }
}

}  // namespace tavrin::chat
