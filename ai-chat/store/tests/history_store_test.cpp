#include "ai-chat/store/history_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <thread>

#include "ai-chat/store/tests/store_fixture.hpp"

namespace fs = std::filesystem;

namespace tavrin::chat {
namespace {

using platform::testing::mode_of;
using platform::testing::TempFolder;
using testing::first_connection;
using testing::read_file;
using testing::StoreTest;
using testing::write_plain;

// A second, independent connection to a database file, for looking.
class Peek {
 public:
  explicit Peek(const fs::path& file, int flags = SQLITE_OPEN_READONLY) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db_, flags, nullptr), SQLITE_OK);
  }
  ~Peek() { sqlite3_close_v2(db_); }
  sqlite3* db() { return db_; }

  // Every row of the query, columns joined by '|'.
  std::vector<std::string> rows(const char* sql) {
    std::vector<std::string> out;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        if (i > 0) row += '|';
        const auto* text = sqlite3_column_text(statement, i);
        row += text == nullptr ? "NULL" : reinterpret_cast<const char*>(text);
      }
      out.push_back(row);
    }
    sqlite3_finalize(statement);
    return out;
  }
  void exec(const char* sql) { EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

 private:
  sqlite3* db_ = nullptr;
};

std::string open_failure(const fs::path& data) {
  auto opened = open_history_store(data);
  return opened ? std::string("opened") : opened.error().code;
}

TEST(HistoryStoreOpen, FirstOpenLaysOutTheDataDirectory) {
  TempFolder folder;
  const fs::path data = folder / "a" / "b" / "data";
  auto store = open_history_store(data);
  ASSERT_TRUE(store.has_value()) << store.error().code;
  EXPECT_EQ((*store)->data_directory(), fs::canonical(data));
  EXPECT_TRUE(fs::is_regular_file(data / "instance.lock"));
  EXPECT_TRUE(fs::is_regular_file(data / "history.sqlite3"));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "attachments"), 0700u);

  Peek peek(data / "history.sqlite3");
  EXPECT_EQ(peek.rows("PRAGMA user_version"), std::vector<std::string>{"1"});
  EXPECT_EQ(peek.rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  const std::vector<std::string> schema = {
      "table|meta|meta|CREATE TABLE meta(key TEXT PRIMARY KEY,value TEXT NOT NULL)",
      "index|sqlite_autoindex_meta_1|meta|NULL",
      "table|connections|connections|CREATE TABLE connections(id TEXT PRIMARY KEY,url TEXT NOT NULL,has_key INTEGER "
      "NOT NULL,remembered INTEGER NOT NULL)",
      "index|sqlite_autoindex_connections_1|connections|NULL",
      "table|chats|chats|CREATE TABLE chats(id TEXT PRIMARY KEY,title TEXT NOT NULL,manual_title INTEGER NOT NULL "
      "DEFAULT 0,model TEXT NOT NULL,connection_id TEXT NOT NULL REFERENCES connections(id),pinned INTEGER NOT NULL "
      "DEFAULT 0,updated_at INTEGER NOT NULL,draft TEXT NOT NULL DEFAULT '')",
      "index|sqlite_autoindex_chats_1|chats|NULL",
      "table|messages|messages|CREATE TABLE messages(id TEXT PRIMARY KEY,chat_id TEXT NOT NULL REFERENCES chats(id) "
      "ON DELETE CASCADE,role TEXT NOT NULL,text TEXT NOT NULL,model TEXT NOT NULL,status TEXT NOT NULL,error "
      "TEXT,input_tokens INTEGER,created_at INTEGER NOT NULL)",
      "index|sqlite_autoindex_messages_1|messages|NULL",
      "index|messages_chat|messages|CREATE INDEX messages_chat ON messages(chat_id,created_at)",
      "table|attachments|attachments|CREATE TABLE attachments(id TEXT PRIMARY KEY,name TEXT NOT NULL,bytes INTEGER "
      "NOT NULL,mime TEXT NOT NULL,kind TEXT NOT NULL,sha256 TEXT NOT NULL)",
      "index|sqlite_autoindex_attachments_1|attachments|NULL",
      "table|attachment_refs|attachment_refs|CREATE TABLE attachment_refs(chat_id TEXT NOT NULL REFERENCES chats(id) "
      "ON DELETE CASCADE,file_id TEXT NOT NULL REFERENCES attachments(id),message_id TEXT REFERENCES messages(id) ON "
      "DELETE CASCADE,PRIMARY KEY(chat_id,file_id))",
      "index|sqlite_autoindex_attachment_refs_1|attachment_refs|NULL",
  };
  EXPECT_EQ(peek.rows("SELECT type,name,tbl_name,sql FROM sqlite_master ORDER BY rowid"), schema);
  EXPECT_TRUE(fs::is_empty(data / "attachments"));
}

TEST(HistoryStoreOpen, NewerSchemaIsRefusedAndLeftByteForByte) {
  TempFolder folder;
  const fs::path data = folder / "data";
  fs::create_directories(data);
  {
    Peek writer(data / "history.sqlite3", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    writer.exec("CREATE TABLE messages(id TEXT,status TEXT);INSERT INTO messages VALUES('m','responding');"
                "PRAGMA user_version=2;");
  }
  const std::string before = read_file(data / "history.sqlite3");
  EXPECT_EQ(open_failure(data), "HISTORY_VERSION_TOO_NEW");
  EXPECT_EQ(read_file(data / "history.sqlite3"), before);
  EXPECT_FALSE(fs::exists(data / "history.sqlite3-wal"));
  // A refused open keeps no lock: the same answer again, not CHAT_ALREADY_RUNNING.
  EXPECT_EQ(open_failure(data), "HISTORY_VERSION_TOO_NEW");
}

TEST(HistoryStoreOpen, SecondOpenWhileTheFirstHoldsTheStore) {
  TempFolder folder;
  auto first = open_history_store(folder / "data");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(open_failure(folder / "data"), "CHAT_ALREADY_RUNNING");
  const int child = platform::testing::run_in_child([&] { return open_failure(folder / "data") == "CHAT_ALREADY_RUNNING" ? 0 : 1; });
  EXPECT_EQ(child, 0);
  first->reset();
  EXPECT_EQ(open_failure(folder / "data"), "opened");
}

TEST(HistoryStoreOpen, LinkedPathsAreUnsafe) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& base, const fs::path& data)> plant;
  };
  const std::vector<Case> cases = {
      {"data directory",
       [](const fs::path& base, const fs::path& data) {
         fs::create_directories(base / "real");
         fs::create_directory_symlink(base / "real", data);
       }},
      {"attachments folder",
       [](const fs::path& base, const fs::path& data) {
         fs::create_directories(data);
         fs::create_directories(base / "elsewhere");
         fs::create_directory_symlink(base / "elsewhere", data / "attachments");
       }},
      {"database file",
       [](const fs::path& base, const fs::path& data) {
         fs::create_directories(data);
         ASSERT_TRUE(open_history_store(base / "other").has_value());
         fs::create_symlink(base / "other" / "history.sqlite3", data / "history.sqlite3");
       }},
      {"dangling database link",
       [](const fs::path& base, const fs::path& data) {
         fs::create_directories(data);
         fs::create_symlink(base / "nowhere.sqlite3", data / "history.sqlite3");
       }},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const fs::path data = folder / "data";
    c.plant(folder.path(), data);
    EXPECT_EQ(open_failure(data), "UNSAFE_STORAGE_PATH") << c.what;
    EXPECT_FALSE(fs::exists(folder / "nowhere.sqlite3")) << c.what;
  }
}

TEST(HistoryStoreOpen, CleanUpRemovesOnlyStrayFilesNamedByAnId) {
  TempFolder folder;
  const fs::path data = folder / "data";
  ASSERT_TRUE(open_history_store(data).has_value());
  const fs::path attachments = data / "attachments";
  const std::string stray = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string folder_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const std::string link_id = "c9bf9e57-1685-4c89-bafb-ff5af830be8a";
  write_plain(attachments / stray, "left by a cut add");
  fs::create_directory(attachments / folder_id);
  write_plain(folder / "target", "not ours");
  fs::create_symlink(folder / "target", attachments / link_id);
  write_plain(attachments / "x.tmp", "a sync tool's file");
  write_plain(attachments / "0F8FAD5B-D9CB-469F-A165-70867728950E", "not a canonical id");

  auto store = open_history_store(data);
  ASSERT_TRUE(store.has_value()) << store.error().code;
  EXPECT_FALSE(fs::exists(attachments / stray));
  EXPECT_TRUE(fs::is_directory(attachments / folder_id));
  EXPECT_TRUE(fs::is_symlink(attachments / link_id));
  EXPECT_EQ(read_file(folder / "target"), "not ours");
  EXPECT_TRUE(fs::exists(attachments / "x.tmp"));
  EXPECT_TRUE(fs::exists(attachments / "0F8FAD5B-D9CB-469F-A165-70867728950E"));
}

TEST_F(StoreTest, ReopenKeepsDataAndRepairsUnfinishedAnswers) {
  const ChatSummary chat = new_chat();
  const ChatMessage done = finished_turn(chat.id, "first", "answer");
  auto open_turn = append_turn(*store, chat.id, "second", "model-a");
  ASSERT_TRUE(open_turn.has_value());
  ChatMessage streaming = *open_turn;
  streaming.status = "responding";
  streaming.text = "half an ans";
  ASSERT_TRUE(update_assistant_message(*store, streaming));
  const ChatSummary other = new_chat();
  auto counting = append_turn(*store, other.id, "third", "model-a");
  ASSERT_TRUE(counting.has_value());
  ASSERT_TRUE(checkpoint_history(*store));

  reopen();
  auto messages = load_conversation(*store, chat.id);
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 4u);
  EXPECT_EQ((*messages)[1], done);
  EXPECT_EQ((*messages)[3].status, "interrupted");
  EXPECT_EQ((*messages)[3].error, "APP_CLOSED");
  EXPECT_EQ((*messages)[3].text, "half an ans");
  auto other_messages = load_conversation(*store, other.id);
  ASSERT_TRUE(other_messages.has_value());
  EXPECT_EQ(other_messages->back().status, "interrupted");
  auto chats = list_chats(*store);
  ASSERT_TRUE(chats.has_value());
  ASSERT_EQ(chats->size(), 2u);
  EXPECT_FALSE((*chats)[0].busy);
  EXPECT_FALSE((*chats)[1].busy);
  EXPECT_EQ(load_current_connection(*store).value(), first_connection);
}

TEST_F(StoreTest, CheckpointIsBusyWhileAnotherReaderHoldsAnOlderSnapshot) {
  const ChatSummary chat = new_chat();
  EXPECT_TRUE(checkpoint_history(*store));
  Peek reader(data() / "history.sqlite3");
  reader.exec("BEGIN");
  EXPECT_FALSE(reader.rows("SELECT id FROM chats").empty());  // the snapshot is taken
  finished_turn(chat.id, "after the snapshot", "x");
  auto busy = checkpoint_history(*store);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().code, "HISTORY_BUSY");
  reader.exec("COMMIT");
  EXPECT_TRUE(checkpoint_history(*store));
}

TEST(LocalIds, OnlyTheLowerCaseHyphenatedForm) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0f8fad5b-d9cb-169f-0165-70867728950e", true},  // any version and variant
      {"00000000-0000-0000-0000-000000000000", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"0f8fad5bd9cb469fa16570867728950e", false},
      {" 0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e ", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5b-d9cb-469fa-165-70867728950e", false},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-7086", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_local_id(c.text).has_value(), c.valid) << c.text;
  EXPECT_EQ(validate_local_id("x").error().code, "INVALID_LOCAL_ID");
  for (int i = 0; i < 32; ++i) {
    const std::string id = new_local_id();
    EXPECT_TRUE(validate_local_id(id)) << id;
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrin::chat
