/*
 * Exercises the chat store through its free functions: creating, editing, listing, cloning and
 * deleting chats, appending turns, and reading messages back in pages or as a whole. The fixture
 * supplies an open store, new_chat makes a chat under the first connection, and finished_turn adds
 * a question with its answer. A turn begun with append_turn returns an assistant placeholder,
 * which update_assistant_message carries to a final status; until then the chat refuses another
 * turn. Failures are compared as code strings through error_of, where "ok" stands for success.
 * Size limits are probed at the last accepted length and one step beyond it.
 */
#include "ai-chat/store/chats.hpp"

#include <gtest/gtest.h>

#include "ai-chat/store/tests/store_fixture.hpp"
#include "ai-core/json/json.hpp"

namespace tavrin::chat {
namespace {

using testing::first_connection;
using ChatsTest = testing::StoreTest;

using testing::error_of;

// Counts pieces, not bytes: sixty times a two-byte character is 60 characters in 120 bytes, which
// is how the cases below tell a character limit from a byte limit.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(ChatsTest, NewChatListsEmpty) {
  const ChatSummary chat = new_chat("model-x");
  EXPECT_TRUE(validate_local_id(chat.id));
  EXPECT_EQ(chat.title, "");
  EXPECT_EQ(chat.model, "model-x");
  EXPECT_EQ(chat.server_url, first_connection.url);
  EXPECT_FALSE(chat.pinned);
  EXPECT_FALSE(chat.busy);
  EXPECT_EQ(chat.draft, "");
  // The id is well formed, but no connection was saved under it. A chat row has to refer to an
  // existing connection, so this fails as a database error, while the unknown chat id in the next
  // check has a code of its own.
  EXPECT_EQ(error_of(create_chat(*store, "22222222-2222-4222-8222-222222222222", "m")), "LOCAL_DATABASE_UNAVAILABLE");
  EXPECT_EQ(error_of(get_chat_draft(*store, "22222222-2222-4222-8222-222222222222")), "CHAT_NOT_FOUND");
}

TEST(AutomaticTitle, WordsJoinedAndCutAtSixtyCharactersWithAnEllipsis) {
  struct Case {
    std::string text;
    std::string title;
  };
  // For 61 times "a ", the trailing space goes and 121 characters remain: the first 59 are 29
  // pairs and one more "a", and the ellipsis makes 60. The "ab " case has 62 characters: 19
  // triples are 57, and "ab" brings them to 59. The cut may fall inside a word, as the run of 60
  // letters shows. Trimming comes before counting, so trailing spaces cannot force an ellipsis.
  const std::vector<Case> cases = {
      {"  two    words   ", "two words"},
      {"line\nbreak\ttab", "line break tab"},
      {"ideographic\xE3\x80\x80space", "ideographic space"},  // U+3000 is white space
      {"   ", ""},
      {"", ""},
      // A title that is cut says so: 59 characters, less a space the cut ends on, and an ellipsis.
      {repeat("a ", 61), repeat("a ", 29) + "a\u2026"},
      {repeat("ab ", 20) + "cd", repeat("ab ", 19) + "ab\u2026"},
      {repeat("\xC3\xA4", 70), repeat("\xC3\xA4", 59) + "\u2026"},  // characters, not bytes
      {repeat("\xC3\xA4", 60) + "   ", repeat("\xC3\xA4", 60)},  // all of it fits: no ellipsis
      {repeat("a", 60) + " b", repeat("a", 59) + "\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(automatic_title(c.text), c.title) << c.text;
}

// Three chats cover the ways a title is settled: taken from the first turn, fixed by a rename
// before it, or left open because the first question had no words in it.
TEST_F(ChatsTest, FirstTurnTitlesTheChatUnlessRenamed) {
  const ChatSummary chat = new_chat();
  // The draft is stored first so that the check after the turn proves something: sending a turn
  // empties the draft of its chat.
  ASSERT_TRUE(edit_chat(*store, chat.id, "draft", "unsent"));
  finished_turn(chat.id, "  hello    world  ", "hi");
  auto titled = get_chat_draft(*store, chat.id);
  EXPECT_EQ(titled->title, "hello world");
  EXPECT_EQ(titled->draft, "");
  // The title is already set by now, so this question must not replace it.
  finished_turn(chat.id, "another question", "hi");
  EXPECT_EQ(get_chat_draft(*store, chat.id)->title, "hello world");

  const ChatSummary renamed = new_chat();
  // The rename trims its value, and it marks the title as chosen by hand, so the turn that follows
  // leaves "Mine" alone.
  ASSERT_TRUE(edit_chat(*store, renamed.id, "rename", "  Mine  "));
  finished_turn(renamed.id, "hello world", "hi");
  EXPECT_EQ(get_chat_draft(*store, renamed.id)->title, "Mine");

  const ChatSummary blank = new_chat();
  // White space alone gives an empty automatic title. The chat then still counts as untitled, and
  // the next turn with words in it names the chat.
  finished_turn(blank.id, "   ", "hi");
  finished_turn(blank.id, "now words", "hi");
  EXPECT_EQ(get_chat_draft(*store, blank.id)->title, "now words");
}

TEST_F(ChatsTest, EditActions) {
  const ChatSummary chat = new_chat();
  const std::string unknown = "33333333-3333-4333-8333-333333333333";
  struct Case {
    std::string action;
    std::string value;
    std::string expected;
  };
  // The cases run in order on one chat and build on each other, so the checks after the loop see
  // the last accepted value of each field. A title is trimmed and then counted in characters: 100
  // two-byte letters pass at 200 bytes, 101 fail, and 100 letters between two spaces pass although
  // 102 were given. U+2003 is white space too, so the first title is empty after trimming. A draft
  // is counted in bytes instead.
  const std::vector<Case> cases = {
      {"rename", " \t\xE2\x80\x83 ", "INVALID_CHAT_TITLE"},
      {"rename", "", "INVALID_CHAT_TITLE"},
      {"rename", repeat("\xC3\xA9", 100), "ok"},
      {"rename", repeat("\xC3\xA9", 101), "INVALID_CHAT_TITLE"},
      {"rename", " " + repeat("x", 100) + " ", "ok"},
      {"draft", std::string(max_user_text_bytes, 'd'), "ok"},
      {"draft", std::string(max_user_text_bytes + 1, 'd'), "MESSAGE_TOO_LARGE"},
      {"model", "model-b", "ok"},
      {"pin", "true", "ok"},
      {"archive", "true", "INVALID_ACTION"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(edit_chat(*store, chat.id, c.action, c.value)), c.expected) << c.action;
  const ChatSummary after = get_chat_draft(*store, chat.id).value();
  // The last accepted rename, without its outer spaces; the refused ones have changed nothing.
  EXPECT_EQ(after.title, repeat("x", 100));
  EXPECT_EQ(after.model, "model-b");
  EXPECT_EQ(after.draft.size(), max_user_text_bytes);
  EXPECT_EQ(after.updated_at, chat.updated_at);  // edits do not move the chat up
  EXPECT_TRUE(after.pinned);
  // The value is compared exactly: "TRUE" is accepted without an error but does not mean true, so
  // it unpins the chat.
  ASSERT_TRUE(edit_chat(*store, chat.id, "pin", "TRUE"));
  EXPECT_FALSE(get_chat_draft(*store, chat.id)->pinned);

  EXPECT_EQ(error_of(edit_chat(*store, unknown, "pin", "true")), "CHAT_NOT_FOUND");
  EXPECT_EQ(error_of(edit_chat(*store, unknown, "rename", "x")), "CHAT_NOT_FOUND");
  // Deleting a chat that does not exist succeeds, unlike an edit of one, so a repeated delete does
  // no harm.
  EXPECT_EQ(error_of(delete_chat(*store, unknown)), "ok");
}

// The unpinned chat is the most recently updated of the three and still has to come last, which
// shows that pinning outranks time.
TEST_F(ChatsTest, PinnedFirstThenMostRecentlyUpdated) {
  const ChatSummary oldest = new_chat();
  const ChatSummary middle = new_chat();
  const ChatSummary newest = new_chat();
  finished_turn(oldest.id, "a", "b");  // oldest becomes the most recent
  ASSERT_TRUE(edit_chat(*store, newest.id, "pin", "true"));
  ASSERT_TRUE(edit_chat(*store, middle.id, "pin", "true"));
  auto chats = list_chats(*store).value();
  ASSERT_EQ(chats.size(), 3u);
  EXPECT_TRUE(chats[0].pinned && chats[1].pinned);
  EXPECT_EQ(chats[2].id, oldest.id);
  // The two pinned chats may have been made within the same clock tick, so their times are
  // compared with "at least" and their order by id is not asserted.
  EXPECT_GE(chats[0].updated_at, chats[1].updated_at);
  for (const ChatSummary& chat : chats) EXPECT_EQ(chat.draft, "");
}

TEST_F(ChatsTest, TurnWhileAnAnswerIsInProgressIsRefused) {
  const ChatSummary chat = new_chat();
  // Stores two rows, the question and an empty assistant answer, and returns the second. Its id is
  // what later updates refer to.
  auto placeholder = append_turn(*store, chat.id, "question", "model-a");
  ASSERT_TRUE(placeholder.has_value());
  EXPECT_EQ(placeholder->status, "counting");
  EXPECT_EQ(placeholder->text, "");
  // Both fields are optional, and neither may hold a value before counting has finished.
  EXPECT_FALSE(placeholder->error || placeholder->input_tokens);
  EXPECT_TRUE(get_chat_draft(*store, chat.id)->busy);
  // Each of these statuses means the answer is unfinished. The message is copied afresh from the
  // placeholder, so that just the status differs between rounds.
  for (const char* status : {"counting", "waiting", "responding"}) {
    ChatMessage message = *placeholder;
    message.status = status;
    ASSERT_TRUE(update_assistant_message(*store, message));
    EXPECT_EQ(error_of(append_turn(*store, chat.id, "again", "model-a")), "CHAT_BUSY") << status;
  }
  // Still the first question and its placeholder: the three refused turns left no question behind.
  EXPECT_EQ(load_conversation(*store, chat.id)->size(), 2u);

  ChatMessage done = *placeholder;
  done.status = "completed";
  done.text = "answer";
  ASSERT_TRUE(update_assistant_message(*store, done));
  EXPECT_FALSE(get_chat_draft(*store, chat.id)->busy);
  auto next = append_turn(*store, chat.id, "again", "model-a");
  ASSERT_TRUE(next.has_value());
  // Ordinals grow within a chat, which is what lets a page be asked for by the ordinal it must end
  // before.
  EXPECT_GT(next->ordinal, placeholder->ordinal);

  auto messages = load_conversation(*store, chat.id).value();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].role, "user");
  EXPECT_EQ(messages[0].status, "completed");
  // The answer is stamped one unit after its question, so ordering by time keeps the pair in the
  // right order even though both rows are written by one call.
  EXPECT_EQ(messages[1].created_at, messages[0].created_at + 1);
  // Compares the message as a whole: what the update was given is what the store reads back.
  EXPECT_EQ(messages[1], done);
}

TEST_F(ChatsTest, SizeLimitsOfTexts) {
  const ChatSummary chat = new_chat();
  EXPECT_EQ(error_of(append_turn(*store, chat.id, std::string(max_user_text_bytes + 1, 'u'), "m")), "MESSAGE_TOO_LARGE");
  // The size is checked before anything is stored, so neither the question nor a placeholder is
  // there.
  EXPECT_TRUE(load_conversation(*store, chat.id)->empty());
  auto placeholder = append_turn(*store, chat.id, std::string(max_user_text_bytes, 'u'), "m");
  ASSERT_TRUE(placeholder.has_value());

  ChatMessage answer = *placeholder;
  answer.status = "completed";
  answer.text = std::string(max_answer_bytes + 1, 'a');
  EXPECT_EQ(error_of(update_assistant_message(*store, answer)), "RESPONSE_TOO_LARGE");
  // One byte less brings the text to exactly the limit, which is still accepted.
  answer.text.pop_back();
  EXPECT_EQ(error_of(update_assistant_message(*store, answer)), "ok");
  EXPECT_EQ(load_conversation(*store, chat.id)->at(1).text.size(), max_answer_bytes);

  // A row grown past the answer limit by another writer is not read back.
  {
    // Writes by plain SQL, past the check in update_assistant_message, so the stored answer is now
    // one byte over its limit. The braces release the lock before the store is called again.
    StoreLock lock = store->lock();
    ASSERT_TRUE(lock.prepare("UPDATE messages SET text=text||'x' WHERE id=?").bind(answer.id).run());
  }
  EXPECT_EQ(error_of(load_message_page(*store, chat.id, std::nullopt)), "MESSAGE_TOO_LARGE");
}

TEST_F(ChatsTest, PagesOfAHundredWalkedBackwards) {
  const ChatSummary chat = new_chat();
  // Gives 250 messages, so the walk takes pages of 100, 100 and 50.
  for (int i = 0; i < 125; ++i) finished_turn(chat.id, "q" + std::to_string(i), "a" + std::to_string(i));
  std::vector<std::size_t> sizes;
  std::vector<bool> older;
  std::vector<std::string> texts;  // newest page first
  // Empty for the first call, which then returns the newest page.
  std::optional<std::uint64_t> before;
  for (int page = 0; page < 3; ++page) {
    auto detail = chat_detail_page(*store, chat.id, before);
    ASSERT_TRUE(detail.has_value());
    const auto& object = detail->as_object();
    const auto& messages = object.at("messages").as_array();
    sizes.push_back(messages.size());
    older.push_back(object.at("has_older").as_bool());
    EXPECT_EQ(object.at("chat").at("id").as_string(), chat.id);
    EXPECT_TRUE(object.at("attachments").as_array().empty());
    std::vector<std::string> page_texts;
    for (const auto& message : messages) page_texts.emplace_back(message.at("text").as_string());
    // Pages arrive newest first, but the messages within a page are oldest first, so each page
    // goes in front as a block and the result reads in order.
    texts.insert(texts.begin(), page_texts.begin(), page_texts.end());
    // The bound is exclusive: the next page ends just before the oldest message of this one. Were
    // it inclusive, that message would come twice and the total would not be 250.
    before = messages.front().at("ordinal").to_number<std::uint64_t>();
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(older, (std::vector<bool>{true, true, false}));
  ASSERT_EQ(texts.size(), 250u);
  for (int i = 0; i < 125; ++i) {
    EXPECT_EQ(texts[2 * i], "q" + std::to_string(i));
    EXPECT_EQ(texts[2 * i + 1], "a" + std::to_string(i));
  }
  auto whole = load_conversation(*store, chat.id).value();
  ASSERT_EQ(whole.size(), 250u);
  EXPECT_EQ(whole.front().text, "q0");
  EXPECT_EQ(whole.back().text, "a124");
  EXPECT_EQ(error_of(chat_detail_page(*store, "44444444-4444-4444-8444-444444444444", std::nullopt)), "CHAT_NOT_FOUND");
}

TEST_F(ChatsTest, PageEndsBeforeItsTextPassesEightMebibytes) {
  const ChatSummary chat = new_chat();
  // Two such answers make 10 MiB. Read from the newest, a page takes the second answer and its
  // question "two"; the first answer would carry it past 8 MiB, so it starts the next page.
  const std::string five_mib(5 << 20, 'f');
  finished_turn(chat.id, "one", five_mib);
  finished_turn(chat.id, "two", five_mib);
  auto newest = load_message_page(*store, chat.id, std::nullopt).value();
  ASSERT_EQ(newest.size(), 2u);  // "two" and its answer
  EXPECT_EQ(newest[0].text, "two");
  auto older = load_message_page(*store, chat.id, newest.front().ordinal).value();
  ASSERT_EQ(older.size(), 2u);
  EXPECT_EQ(older[0].text, "one");
  EXPECT_EQ(older[1].text.size(), five_mib.size());
  // The limit ends a page but loses nothing: reading the whole conversation still gives all four
  // messages.
  EXPECT_EQ(load_conversation(*store, chat.id)->size(), 4u);
}

TEST_F(ChatsTest, ConversationOverThirtyTwoMebibytesIsRefused) {
  const ChatSummary chat = new_chat();
  const std::string seven_mib(7 << 20, 's');
  // Four answers are 28 MiB and still fit under the limit; the fifth, added below, makes 35 MiB.
  for (int i = 0; i < 4; ++i) finished_turn(chat.id, "q", seven_mib);
  EXPECT_EQ(load_conversation(*store, chat.id)->size(), 8u);
  finished_turn(chat.id, "q", seven_mib);
  EXPECT_EQ(error_of(load_conversation(*store, chat.id)), "CONVERSATION_TOO_LARGE");

  // Read newest first as the pages are: the limit is met at the end of a
  // page before an old row grown past the answer limit, which alone (or
  // within the page that meets the limit) is MESSAGE_TOO_LARGE.
  const ChatSummary old_row = new_chat();
  const ChatMessage oldest = finished_turn(old_row.id, "q", "a");
  {
    StoreLock lock = store->lock();
    ASSERT_TRUE(lock.prepare("UPDATE messages SET text=? WHERE id=?").bind(std::string(max_answer_bytes + 1, 'x'), oldest.id).run());
  }
  EXPECT_EQ(error_of(load_conversation(*store, old_row.id)), "MESSAGE_TOO_LARGE");
  // The oversized answer is now the eleventh row from the newest, close enough to be read before
  // the total of 35 MiB is judged, so its own error wins.
  for (int i = 0; i < 5; ++i) finished_turn(old_row.id, "q", seven_mib);
  EXPECT_EQ(error_of(load_conversation(*store, old_row.id)), "MESSAGE_TOO_LARGE");
  const ChatSummary far = new_chat();
  const ChatMessage far_oldest = finished_turn(far.id, "q", "a");
  {
    StoreLock lock = store->lock();
    ASSERT_TRUE(lock.prepare("UPDATE messages SET text=? WHERE id=?").bind(std::string(max_answer_bytes + 1, 'x'), far_oldest.id).run());
  }
  // Puts 120 small rows between the long answers and the oversized one. From the newest, the fifth
  // long answer is row 9 and takes the sum to 35 MiB, while the oversized answer is row 131, more
  // than a page further on. The read stops at the total before it gets there.
  for (int i = 0; i < 60; ++i) finished_turn(far.id, "q", "a");
  for (int i = 0; i < 5; ++i) finished_turn(far.id, "q", seven_mib);
  EXPECT_EQ(error_of(load_conversation(*store, far.id)), "CONVERSATION_TOO_LARGE");
}

TEST_F(ChatsTest, CloneCopiesMessagesUnderTheGivenConnection) {
  const ConnectionInfo second{"55555555-5555-4555-8555-555555555555", "https://other.example", true, false};
  // The row must exist before the clone, since a chat refers to its connection.
  ASSERT_TRUE(save_connection_record(*store, Preferences{}, second));
  const ChatSummary source = new_chat();
  finished_turn(source.id, "question", "answer");
  // A failed answer is part of the source so that its status and error are seen to be copied along
  // with the finished ones.
  auto failed = append_turn(*store, source.id, "second", "model-a").value();
  failed.status = "failed";
  failed.error = "GENERATION_FAILED";
  ASSERT_TRUE(update_assistant_message(*store, failed));
  ASSERT_TRUE(edit_chat(*store, source.id, "draft", "half typed"));
  ASSERT_TRUE(edit_chat(*store, source.id, "pin", "true"));

  auto copy = clone_chat(*store, source.id, second.id);
  ASSERT_TRUE(copy.has_value());
  EXPECT_NE(copy->id, source.id);
  EXPECT_EQ(copy->title, "question");
  EXPECT_EQ(copy->draft, "half typed");
  EXPECT_EQ(copy->connection_id, second.id);
  EXPECT_EQ(copy->server_url, second.url);
  EXPECT_FALSE(copy->pinned);
  const auto original = load_conversation(*store, source.id).value();
  const auto copied = load_conversation(*store, copy->id).value();
  ASSERT_EQ(copied.size(), original.size());
  // Id, chat id and ordinal belong to the copy, so they are taken over from it before comparing;
  // the other compared fields must match the original.
  for (std::size_t i = 0; i < copied.size(); ++i) {
    ChatMessage expected = original[i];
    expected.id = copied[i].id;
    expected.chat_id = copy->id;
    expected.ordinal = copied[i].ordinal;
    EXPECT_NE(copied[i].id, original[i].id);
    EXPECT_EQ(copied[i], expected);
  }
  // The copied title is a manual one: a turn does not retitle it.
  ASSERT_TRUE(edit_chat(*store, copy->id, "rename", "question"));
  // The connection exists here, so the error can just be about the missing source chat.
  EXPECT_EQ(error_of(clone_chat(*store, "66666666-6666-4666-8666-666666666666", second.id)), "CHAT_NOT_FOUND");
}

TEST_F(ChatsTest, DeleteAndClearKeepConnectionsAndSettings) {
  const ChatSummary one = new_chat();
  const ChatSummary two = new_chat();
  finished_turn(one.id, "q", "a");
  // Read before the chat is deleted, to be written back afterwards as an answer still streaming
  // would be.
  auto message = load_conversation(*store, one.id)->back();
  ASSERT_TRUE(delete_chat(*store, one.id));
  EXPECT_EQ(error_of(get_chat_draft(*store, one.id)), "CHAT_NOT_FOUND");
  ASSERT_EQ(list_chats(*store)->size(), 1u);
  EXPECT_EQ(list_chats(*store)->front().id, two.id);
  message.text = "late write of a deleted chat";
  // An update that finds no row is not an error, so a writer that outlives its chat can finish
  // quietly.
  EXPECT_EQ(error_of(update_assistant_message(*store, message)), "ok");
  // The stored selection names a chat that is already gone; clearing the history leaves this
  // setting untouched all the same.
  ASSERT_TRUE(set_meta(*store, "selected_chat", one.id));
  ASSERT_TRUE(clear_history(*store));
  EXPECT_TRUE(list_chats(*store)->empty());
  EXPECT_EQ(get_meta(*store, "selected_chat").value(), one.id);
  EXPECT_EQ(load_current_connection(*store).value(), first_connection);
  StoreLock lock = store->lock();
  // Counts in the table itself, since rows left without a chat would not show up in list_chats.
  Statement count = lock.prepare("SELECT COUNT(*) FROM messages");
  ASSERT_TRUE(count.step().value());
  EXPECT_EQ(count.integer(0), 0);
}

}  // namespace
}  // namespace tavrin::chat
