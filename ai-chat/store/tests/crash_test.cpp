// A child process writes turns, streamed updates and attachments until it is
// killed at a random moment; every reopen must find a sound database, the
// cut turns repaired, the finished rows as they were and every copy intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <map>
#include <random>
#include <thread>

#include "ai-chat/store/attachment_files.hpp"
#include "ai-chat/store/tests/store_fixture.hpp"
#include "ai-core/tokens.hpp"

namespace fs = std::filesystem;

namespace tavrin::chat {
namespace {

using platform::testing::TempFolder;
using platform::testing::write_plain;
using testing::first_connection;

// The whole answer a message id gets; the child stores growing prefixes of it.
std::string expected_answer(const std::string& id) {
  // Four times 64 hexadecimal digits, 256 characters. The text follows from the id alone, so the
  // parent can work out what the killed child was writing without hearing from it.
  const std::string piece = sha256_hex(id);
  return piece + piece + piece + piece;
}

// Runs until killed; any failure ends it with a status of its own.
int write_forever(const fs::path& data, const fs::path& sources) {
  auto opened = open_history_store(data);
  if (!opened) return 10;
  HistoryStore& store = **opened;
  // Runs again in each round on the same data, so saving a connection that is already stored has
  // to succeed. The chat below is new each time.
  if (!save_connection_record(store, Preferences{}, first_connection)) return 11;
  auto chat = create_chat(store, first_connection.id, "model-a");
  if (!chat) return 12;
  for (unsigned turn = 0;; ++turn) {
    const fs::path source = sources / ("s" + std::to_string(turn % 4) + ".txt");
    auto attached = add_attachment_file(store, chat->id, source, "text", "text/plain", 1 << 20);
    if (!attached) return 13;
    // On turns 0, 3, 6 and so on, a second attachment is added and removed again, so a kill can
    // also land in the middle of a removal.
    if (turn % 3 == 0) {
      auto spare = add_attachment_file(store, chat->id, source, "text", "text/plain", 1 << 20);
      if (!spare || !remove_pending_attachment(store, chat->id, spare->id)) return 14;
    }
    auto answer = append_turn(store, chat->id, "turn " + std::to_string(turn), "model-a");
    if (!answer) return 15;
    const std::string full = expected_answer(answer->id);
    answer->status = "waiting";
    answer->input_tokens = turn + 1;
    if (!update_assistant_message(store, *answer)) return 16;
    // Each length is below 256, so a row still marked as responding never holds the whole answer.
    for (const std::size_t length : {16u, 64u, 128u, 200u}) {
      answer->status = "responding";
      answer->text = full.substr(0, length);
      if (!update_assistant_message(store, *answer)) return 17;
    }
    answer->status = "completed";
    answer->text = full;
    if (!update_assistant_message(store, *answer)) return 18;
  }
}

// Returns the first column of each row, with "NULL" as text for a null. A sound database answers
// the integrity check with the single row "ok" and the foreign key check with no rows.
std::vector<std::string> pragma_rows(HistoryStore& store, const char* sql) {
  StoreLock lock = store.lock();
  Statement statement = lock.prepare(sql);
  std::vector<std::string> rows;
  while (statement.step().value_or(false)) rows.push_back(statement.optional_text(0).value_or("NULL"));
  return rows;
}

TEST(HistoryStoreCrash, EveryCutLeavesASoundStore) {
  TempFolder folder;
  const fs::path data = folder / "data";
  fs::create_directories(folder / "src");
  for (int i = 0; i < 4; ++i) write_plain(folder / "src" / ("s" + std::to_string(i) + ".txt"), std::string(1000 + i, 'a' + i));

  const unsigned seed = std::random_device{}();
  // The seed differs between runs and is printed with any failure, so the delays can be drawn
  // again. The moment of the kill still depends on scheduling.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // The shortest delays may end the child before its store is fully laid out; opening the folder
  // has to work then too.
  std::uniform_int_distribution<int> delay_ms(5, 250);

  std::map<std::string, ChatMessage> finished;  // every finished message seen so far
  std::size_t interrupted = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t child = platform::testing::start_child([&] { return write_forever(data, folder / "src"); });
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ::kill(child, SIGKILL);
    // Death by a signal is reported as 128 plus its number, 137 here. A status from 10 to 18 would
    // mean that a step of the writer failed before the kill.
    ASSERT_EQ(platform::testing::wait_child(child), 128 + SIGKILL) << "the writer stopped by itself";

    // Opening performs the repair, so the checks below see its result. The store closes at the end
    // of the round, which frees the folder for the next child.
    auto opened = open_history_store(data);
    ASSERT_TRUE(opened.has_value()) << opened.error().code;
    HistoryStore& store = **opened;
    EXPECT_EQ(pragma_rows(store, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_TRUE(pragma_rows(store, "PRAGMA foreign_key_check").empty());

    auto chats = list_chats(store);
    ASSERT_TRUE(chats.has_value());
    std::set<std::string> seen;
    for (const ChatSummary& chat : *chats) {
      EXPECT_FALSE(chat.busy);
      auto messages = load_conversation(store, chat.id);
      ASSERT_TRUE(messages.has_value()) << messages.error().code;
      for (const ChatMessage& message : *messages) {
        seen.insert(message.id);
        if (message.status == "interrupted") {
          ++interrupted;
          EXPECT_EQ(message.error, "APP_CLOSED");
          // The kept text must be a prefix of the full answer; an empty one qualifies, for a turn
          // cut before its first update.
          EXPECT_TRUE(expected_answer(message.id).starts_with(message.text));
        } else {
          ASSERT_EQ(message.status, "completed") << message.id;
          EXPECT_EQ(message.error, std::nullopt);
          if (message.role == "assistant") {
            EXPECT_EQ(message.text, expected_answer(message.id));
          }
          // A message already seen finished in an earlier round must be unchanged in each field
          // compared, however many kills came after it. User messages are completed from the start
          // and take part in this.
          if (auto before = finished.find(message.id); before != finished.end()) {
            EXPECT_EQ(message, before->second);
          }
          finished.insert_or_assign(message.id, message);
        }
        for (const AttachmentInfo& attachment : message.attachments) {
          EXPECT_TRUE(read_attachment_data(store, attachment)) << attachment.id;
        }
      }
      auto pending = list_attachments(store, chat.id, std::nullopt);
      ASSERT_TRUE(pending.has_value());
      for (const AttachmentInfo& attachment : *pending) EXPECT_TRUE(read_attachment_data(store, attachment));
    }
    // Nothing here deletes a chat, so a finished message that is no longer found was lost.
    for (const auto& [id, message] : finished) EXPECT_TRUE(seen.contains(id)) << "lost " << id;

    StoreLock lock = store.lock();
    for (const auto& entry : fs::directory_iterator(store.attachments_folder())) {
      // The reads above prove that listed attachments have their files; this proves the other
      // direction, that each file has a row under its name. EXISTS gives a row either way, so the
      // answer lies in its value, not in the step.
      Statement row = lock.prepare("SELECT EXISTS(SELECT 1 FROM attachments WHERE id=?)");
      const std::string name = entry.path().filename();
      ASSERT_TRUE(row.bind(name).step().value_or(false));
      EXPECT_TRUE(row.boolean(0)) << "stray " << name;
    }
  }
  RecordProperty("interrupted_answers", static_cast<int>(interrupted));
  RecordProperty("finished_messages", static_cast<int>(finished.size()));
}

}  // namespace
}  // namespace tavrin::chat
