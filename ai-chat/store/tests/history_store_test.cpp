/*
 * Checks how the history store opens, refuses, repairs and checkpoints its data directory, and the
 * form of local ids. Most cases plant a state on disk in a temporary folder, open the store
 * through open_failure and compare the error code, often with a look at the files afterwards. Peek
 * reads or alters the database through a connection of its own, so results do not rest on the
 * store's own reading. Faults that need other rights or a full disk run under another user or in a
 * child process, and report back as text that is empty on success.
 */
#include "ai-chat/store/history_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "ai-chat/store/tests/store_fixture.hpp"
#include "test-support/unprivileged.hpp"

namespace fs = std::filesystem;

namespace tavrin::chat {
namespace {

using platform::testing::mode_of;
using platform::testing::TempFolder;
using testing::error_of;
using testing::first_connection;
using testing::read_file;
using testing::StoreTest;
using testing::write_plain;

// A second, independent connection to a database file, for looking.
class Peek {
 public:
  // Read-only by default, so looking cannot alter the file. A caller that plants a database passes
  // flags for writing and creating.
  explicit Peek(const fs::path& file, int flags = SQLITE_OPEN_READONLY) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db_, flags, nullptr), SQLITE_OK);
  }
  // Closing a null handle does nothing, so this also holds when the open failed without giving
  // one.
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
        // SQLite returns a null pointer for an SQL NULL, which must not be appended as a string.
        // The word stands in its place, as in the expected schema, where automatic indexes have no
        // SQL of their own.
        row += text == nullptr ? "NULL" : reinterpret_cast<const char*>(text);
      }
      out.push_back(row);
    }
    sqlite3_finalize(statement);
    return out;
  }
  // Takes several statements in one string, separated by semicolons.
  void exec(const char* sql) { EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

 private:
  sqlite3* db_ = nullptr;
};

std::string open_failure(const fs::path& data) {
  // An opened store is destroyed on return and gives up its lock, so a call that yields "opened"
  // does not stand in the way of the next.
  auto opened = open_history_store(data);
  return opened ? std::string("opened") : opened.error().code;
}

TEST(HistoryStoreOpen, FirstOpenLaysOutTheDataDirectory) {
  TempFolder folder;
  // None of these folders exists yet; opening has to create the parents as well.
  const fs::path data = folder / "a" / "b" / "data";
  auto store = open_history_store(data);
  ASSERT_TRUE(store.has_value()) << store.error().code;
  // The store reports the resolved path, so the expectation is resolved too, in case the temporary
  // folder is reached through a link.
  EXPECT_EQ((*store)->data_directory(), fs::canonical(data));
  EXPECT_TRUE(fs::is_regular_file(data / "instance.lock"));
  EXPECT_TRUE(fs::is_regular_file(data / "history.sqlite3"));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "attachments"), 0700u);

  // Looks while the store is still open, which a second reader may do.
  Peek peek(data / "history.sqlite3");
  EXPECT_EQ(peek.rows("PRAGMA user_version"), std::vector<std::string>{"1"});
  EXPECT_EQ(peek.rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // SQLite keeps the text of each CREATE statement as it was written, so even a change of spacing
  // fails here. Rows come in the order of creation, each table followed by the automatic index of
  // its primary key. Any change to the layout has to be made in this list as well, and a change to
  // stored databases also concerns the user_version checked above.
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
    // Version 2 is one above what the store writes. The table holds an unfinished answer, which
    // the repair on opening would rewrite, so unchanged bytes also show that the version is judged
    // before any repair.
    Peek writer(data / "history.sqlite3", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    writer.exec("CREATE TABLE messages(id TEXT,status TEXT);INSERT INTO messages VALUES('m','responding');"
                "PRAGMA user_version=2;");
  }
  const std::string before = read_file(data / "history.sqlite3");
  EXPECT_EQ(open_failure(data), "HISTORY_VERSION_TOO_NEW");
  EXPECT_EQ(read_file(data / "history.sqlite3"), before);
  // No WAL file may appear either: the refusal comes before the database is written to in that
  // mode.
  EXPECT_FALSE(fs::exists(data / "history.sqlite3-wal"));
  // A refused open keeps no lock: the same answer again, not CHAT_ALREADY_RUNNING.
  EXPECT_EQ(open_failure(data), "HISTORY_VERSION_TOO_NEW");
}

TEST(HistoryStoreOpen, SecondOpenWhileTheFirstHoldsTheStore) {
  TempFolder folder;
  auto first = open_history_store(folder / "data");
  ASSERT_TRUE(first.has_value());
  // The lock also holds against a second open within the same process, not just against another
  // one, which the child tries next.
  EXPECT_EQ(open_failure(folder / "data"), "CHAT_ALREADY_RUNNING");
  const int child = platform::testing::run_in_child([&] { return open_failure(folder / "data") == "CHAT_ALREADY_RUNNING" ? 0 : 1; });
  EXPECT_EQ(child, 0);
  // Destroying the store releases the lock, and the folder can be opened again at once.
  first->reset();
  EXPECT_EQ(open_failure(folder / "data"), "opened");
}

TEST(HistoryStoreOpen, LinkedPathsAreUnsafe) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& base, const fs::path& data)> plant;
  };
  // Each case puts a symbolic link at a different place the store would use. The link to a
  // database points at a sound one made by the store itself, so the refusal can just be due to the
  // link.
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
    // Opening a database for creation through a dangling link could make the file at its far end.
    // In the other cases this path is never planted, and the check holds trivially.
    EXPECT_FALSE(fs::exists(folder / "nowhere.sqlite3")) << c.what;
  }
}

TEST(HistoryStoreOpen, CleanUpRemovesOnlyStrayFilesNamedByAnId) {
  TempFolder folder;
  const fs::path data = folder / "data";
  // The returned store is a temporary and closes at the end of the statement, leaving the
  // attachments folder in place for the files planted below.
  ASSERT_TRUE(open_history_store(data).has_value());
  const fs::path attachments = data / "attachments";
  // No row in the database refers to this id, which together with its valid form makes the file a
  // stray one.
  const std::string stray = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string folder_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const std::string link_id = "c9bf9e57-1685-4c89-bafb-ff5af830be8a";
  write_plain(attachments / stray, "left by a cut add");
  fs::create_directory(attachments / folder_id);
  // The target must survive with its content: a clean-up that followed the link would harm a file
  // outside the attachments folder.
  write_plain(folder / "target", "not ours");
  fs::create_symlink(folder / "target", attachments / link_id);
  write_plain(attachments / "x.tmp", "a sync tool's file");
  // The same digits as the stray file in upper case. The name is not a valid local id, so it has
  // to stay.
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

// Runs `check` in a child process with a mount namespace of its own, so that what it mounts
// goes with it; "" when the check holds, else what failed.
std::string with_own_mounts(const std::function<std::string()>& check) {
  // The child's result crosses this pipe as text, because what it records in its own memory is
  // lost to the parent.
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  const pid_t child = ::fork();
  // The child leaves by _exit, which skips the exit handlers and the rest of the test run it
  // inherited from the parent.
  if (child == 0) {
    ::close(report[0]);
    std::string failure;
    // A new namespace alone is not enough: where the root mount is shared, mounts made in the
    // child would still spread to the parent. Marking the whole tree private stops that. Both
    // calls need privileges, and a refusal is reported as a failure.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      failure = std::string("no mount namespace: ") + std::strerror(errno);
    else
      failure = check();
    (void)!::write(report[1], failure.data(), failure.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string failure;
  char buffer[512];
  // Reading ends when the last write end is closed, which is why the parent closes its own copy
  // first. Reading comes before waiting, so a long message cannot fill the pipe and leave the
  // child stuck.
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) failure.append(buffer, static_cast<size_t>(n));
  ::close(report[0]);
  // The child exits with 0 even when the check fails; any other status means it ended before it
  // could report properly.
  return platform::testing::wait_child(child) == 0 ? failure : "the check ended abnormally: " + failure;
}

// A store with one chat that has a finished turn, closed again.
void lay_out_store(const fs::path& data) {
  auto store = open_history_store(data);
  ASSERT_TRUE(store.has_value()) << store.error().code;
  ASSERT_TRUE(save_connection_record(**store, Preferences{}, first_connection));
  auto chat = create_chat(**store, first_connection.id, "model-a");
  ASSERT_TRUE(chat.has_value());
  // The answer stays at "counting", so the next open finds a row to repair and has to read and
  // write the messages table.
  ASSERT_TRUE(append_turn(**store, chat->id, "a question", "model-a").has_value());
}

// A folder or a missing file is given by name, so one comparison of strings serves for a database
// file and for a folder in its place.
std::string content_or_kind(const fs::path& file) {
  return fs::is_regular_file(file) ? read_file(file) : fs::is_directory(file) ? "folder" : "missing";
}

// A database that cannot be read is named for what it is, the file stays as it was, and
// the refusal keeps no lock.
TEST(HistoryStoreFaults, ADamagedOrUnopenableDatabaseIsNamedAndLeftAsItWas) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& data)> plant;
    const char* code;
  };
  // The first file lacks the SQLite header altogether. The second keeps a valid header and schema,
  // and the damage is met when the messages are read. The third is no file at all and has a code
  // for an open that failed, not for corruption.
  const std::vector<Case> cases = {
      {"text in place of a database",
       [](const fs::path& data) {
         fs::create_directories(data);
         write_plain(data / "history.sqlite3", std::string(8192, 'x'));
       },
       "LOCAL_DATABASE_CORRUPT"},
      {"a damaged messages table",
       [](const fs::path& data) {
         lay_out_store(data);
         int root_page = 0;
         {
           // The braces close this connection before the file is overwritten below.
           Peek peek(data / "history.sqlite3");
           root_page = std::stoi(peek.rows("SELECT rootpage FROM sqlite_master WHERE name='messages'").at(0));
         }
         const int fd = ::open((data / "history.sqlite3").c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         const std::string garbage(4096, '\xff');
         // SQLite numbers its pages from 1, so page n starts at (n - 1) times the page size: with
         // pages of 4096 bytes, root page 5 would begin at byte 16384. One whole page is replaced.
         ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), static_cast<off_t>(root_page - 1) * 4096), 4096);
         ::close(fd);
       },
       "LOCAL_DATABASE_CORRUPT"},
      {"a folder in place of the database",
       [](const fs::path& data) {
         fs::create_directories(data / "history.sqlite3");
       },
       "LOCAL_DATABASE_CANNOT_OPEN"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const fs::path data = folder / "data";
    c.plant(data);
    const std::string before = content_or_kind(data / "history.sqlite3");
    EXPECT_EQ(open_failure(data), c.code) << c.what;
    EXPECT_EQ(open_failure(data), c.code) << c.what << ", opened again";
    EXPECT_EQ(content_or_kind(data / "history.sqlite3"), before) << c.what;
  }
}

// Root writes anywhere: the program runs as a user here, and the folders are that user's.
TEST(HistoryStoreFaults, WhatItMayNotWriteIsReadOnlyNotARunningInstance) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& data)> plant;
  };
  // In a new folder the lock file cannot be created, in a used one it exists but the folder takes
  // no new files, and in the last case just the database itself is closed to writing. Each has to
  // end in the same code.
  const std::vector<Case> cases = {
      {"a new data folder without write access",
       [](const fs::path& data) {
         // Read and search rights remain, so the folder can be entered and listed; creating a file
         // in it is what fails.
         fs::create_directories(data);
         fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
       }},
      {"a used data folder without write access",
       [](const fs::path& data) {
         lay_out_store(data);
         fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
       }},
      {"a database file without write access",
       [](const fs::path& data) {
         lay_out_store(data);
         fs::permissions(data / "history.sqlite3", fs::perms::owner_read);
       }},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const fs::path data = folder / "data";
    c.plant(data);
    // The result is empty for the expected code and the actual code otherwise, so a failure names
    // what was reported instead.
    const std::string failure = test_support::as_unprivileged_user({folder.path()}, [&] {
      const std::string code = open_failure(data);
      return code == "LOCAL_STORAGE_READ_ONLY" ? std::string() : code;
    });
    EXPECT_EQ(failure, "") << c.what;
  }
}

// A small file system of its own, filled up once the store is open.
TEST(HistoryStoreFaults, AFullDiskIsNamedAsSuch) {
  // Mounting and a namespace of one's own both need root, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "a small file system of the test's own needs root";
  TempFolder folder;
  const fs::path small = folder / "small";
  // The mount point has to exist before the child mounts over it.
  fs::create_directories(small);
  // The check reports by returning text and uses no test assertions, since a failure recorded in
  // the child would not reach the parent.
  const std::string failure = with_own_mounts([&]() -> std::string {
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
      return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    // The store is opened and given a chat while there is still room; the disk fills up
    // afterwards.
    auto store = open_history_store(small / "data");
    if (!store) return "open: " + store.error().code;
    if (!save_connection_record(**store, Preferences{}, first_connection)) return "no connection row";
    auto chat = create_chat(**store, first_connection.id, "model-a");
    if (!chat) return "create: " + chat.error().code;
    {
      // Writes blocks of 64 KiB and flushes each, so that the error shows at once and ends the
      // loop. A file system of 1 MiB takes fewer than 16 of them beside the database.
      std::ofstream filler(small / "filler", std::ios::binary);
      const std::string block(64 * 1024, 'f');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
    }
    // As large as four filler blocks, so that storing it needs new space and cannot be met from
    // what the database files already have.
    const std::string words(256 * 1024, 'w');
    auto draft = edit_chat(**store, chat->id, "draft", words);
    if (draft) return "a draft was written to a full disk";
    if (draft.error().code != "LOCAL_DISK_FULL") return "draft: " + draft.error().code;
    // A second write after the first failure has to give the same code, which shows that the
    // failed draft left the store usable.
    auto turn = append_turn(**store, chat->id, words, "model-a");
    if (turn || turn.error().code != "LOCAL_DISK_FULL") return "turn: " + error_of(turn);
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST_F(StoreTest, ReopenKeepsDataAndRepairsUnfinishedAnswers) {
  const ChatSummary chat = new_chat();
  const ChatMessage done = finished_turn(chat.id, "first", "answer");
  // One answer is left partly streamed and another, in a second chat, still counting, so two
  // different unfinished statuses go through the repair.
  auto open_turn = append_turn(*store, chat.id, "second", "model-a");
  ASSERT_TRUE(open_turn.has_value());
  ChatMessage streaming = *open_turn;
  streaming.status = "responding";
  streaming.text = "half an ans";
  ASSERT_TRUE(update_assistant_message(*store, streaming));
  const ChatSummary other = new_chat();
  auto counting = append_turn(*store, other.id, "third", "model-a");
  ASSERT_TRUE(counting.has_value());
  // A checkpoint does not depend on the turns being finished; it succeeds with two answers open.
  ASSERT_TRUE(checkpoint_history(*store));

  reopen();
  auto messages = load_conversation(*store, chat.id);
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 4u);
  // The finished answer in the same chat must come through the repair unchanged.
  EXPECT_EQ((*messages)[1], done);
  EXPECT_EQ((*messages)[3].status, "interrupted");
  EXPECT_EQ((*messages)[3].error, "APP_CLOSED");
  // The repair sets status and error but keeps the text that had arrived.
  EXPECT_EQ((*messages)[3].text, "half an ans");
  auto other_messages = load_conversation(*store, other.id);
  ASSERT_TRUE(other_messages.has_value());
  EXPECT_EQ(other_messages->back().status, "interrupted");
  auto chats = list_chats(*store);
  ASSERT_TRUE(chats.has_value());
  ASSERT_EQ(chats->size(), 2u);
  // With the answers marked as interrupted, neither chat counts as busy, so each can take a new
  // turn.
  EXPECT_FALSE((*chats)[0].busy);
  EXPECT_FALSE((*chats)[1].busy);
  EXPECT_EQ(load_current_connection(*store).value(), first_connection);
}

TEST_F(StoreTest, CheckpointIsBusyWhileAnotherReaderHoldsAnOlderSnapshot) {
  const ChatSummary chat = new_chat();
  // Succeeds with no other reader, so the failure further down is due to the reader alone.
  EXPECT_TRUE(checkpoint_history(*store));
  Peek reader(data() / "history.sqlite3");
  // A plain BEGIN in SQLite takes no snapshot yet; the first read does, so the query that follows
  // is needed.
  reader.exec("BEGIN");
  EXPECT_FALSE(reader.rows("SELECT id FROM chats").empty());  // the snapshot is taken
  // Adds changes newer than the reader's snapshot. They cannot be moved into the database file
  // while the reader still depends on the older pages, so the checkpoint cannot complete.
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
  // The form is 8-4-4-4-12 lower-case hexadecimal digits and nothing around them. The case with
  // "469fa-165" has the right length and digits with one hyphen a place too late, so counting
  // characters would not be enough to refuse it.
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
  // Ids are random, so one might match by chance: a digit drawn freely falls within "89ab" one
  // time in four. Thirty-two rounds make that negligible.
  for (int i = 0; i < 32; ++i) {
    const std::string id = new_local_id();
    EXPECT_TRUE(validate_local_id(id)) << id;
    // Index 14 opens the third group and holds the version, 4 for random ids; index 19 opens the
    // fourth and holds the variant. New ids are held to this, though validation accepts other
    // values there.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrin::chat
