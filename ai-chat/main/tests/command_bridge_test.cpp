/*
 * Drives the chat command coroutine against a real backend and checks the reply or error code each
 * request gives. The fixture opens and connects the backend, puts it into a ManagedState next to a
 * recording shell, and runs requests on the harness's io context while the test thread blocks for
 * the answer. Effects show up in three places: the shell's recorded calls, the state's flags, and
 * the backend or its files on disk. Tests that reopen the backend first drop the state's reference
 * to it, then close it.
 */
#include "ai-chat/main/command_bridge.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <boost/asio/detached.hpp>

#include <condition_variable>
#include <fstream>
#include <future>

#include "ai-chat/application/attachments.hpp"
#include "ai-chat/application/tests/backend_harness.hpp"
#include "ai-core/json/record.hpp"
#include "ai-platform/tests/platform_test_support.hpp"

namespace {

using namespace tavrin;
using chat::testing::BackendHarness;
namespace fs = std::filesystem;

// The window's side, recorded: the dialog answers what the test scripted.
class FakeShell final : public chat::ShellPort {
 public:
  // The answer comes synchronously, before this call returns, and with the mutex held. The mutex
  // is not recursive, so a done callback must not call back into a recording method of this shell
  // on the same thread.
  void pick_files(chat::FileDialogRequest request, chat::FileDialogDone done) override {
    std::lock_guard lock(mutex);
    dialogs.push_back(std::move(request));
    done(dialog_answer);
  }
  bool open_link(const std::string& url) override {
    std::lock_guard lock(mutex);
    links.push_back(url);
    return link_works;
  }
  void present_main() override {}
  void exit_app() override { exits.fetch_add(1); }
  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), payload);
  }

  std::mutex mutex;
  // An empty optional stands for a cancelled dialog; a vector holds the chosen paths.
  std::optional<std::vector<fs::path>> dialog_answer;
  bool link_works = true;
  std::vector<chat::FileDialogRequest> dialogs;
  std::vector<std::string> links;
  std::vector<std::pair<std::string, json::Value>> events;
  std::atomic<int> exits{0};
};

// A vault whose reads answer only once let go, as a keyring does that first asks for its password.
class WaitingVault final : public platform::CredentialVault {
 public:
  explicit WaitingVault(std::map<std::string, std::string> items) : items_(std::move(items)) {}
  // The read is counted and announced before it blocks, so read_started can wake while the value
  // is still withheld. Once let_go has been called the flag stays set and later reads pass
  // straight through. An id that is not in the map gives the missing fault.
  std::expected<std::string, platform::VaultFault> read(std::string_view id) override {
    std::unique_lock lock(mutex_);
    ++reads;
    changed_.notify_all();
    changed_.wait(lock, [&] { return let_go_; });
    auto found = items_.find(std::string(id));
    if (found == items_.end()) return std::unexpected(platform::VaultFault::missing);
    return found->second;
  }
  std::expected<void, platform::VaultFault> store(std::string_view, std::string_view) override { return {}; }
  std::expected<void, platform::VaultFault> remove(std::string_view) override { return {}; }
  void let_go() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    changed_.notify_all();
  }
  // Checks the count and not just the wakeup, so a read that began before this call is noticed
  // too. Gives false when the limit passes with no read.
  bool read_started(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return reads > 0; });
  }
  int reads = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool let_go_ = false;
  std::map<std::string, std::string> items_;
};

class CommandBridgeTest : public BackendHarness {
 protected:
  void SetUp() override {
    BackendHarness::SetUp();
    script_default_server();
    open_backend();
    connect();
    chat_ = new_chat();
    state_.backend = backend_;
    // A borrowed pointer: shell_ is declared before state_, so it is destroyed after it.
    state_.shell = &shell_;
    // Tight limits, so the test whose turn never ends gets its timeout quickly.
    state_.close_limits = {20, std::chrono::milliseconds(5)};
  }
  void TearDown() override {
    // The state shares ownership of the backend, so its reference goes before the harness tears
    // its own side down.
    state_.backend.reset();
    BackendHarness::TearDown();
  }
  chat::ChatResult<json::Value> command(const std::string& request) {
    auto parsed = json::parse_value(request);
    EXPECT_TRUE(parsed) << request;
    // Blocks until the coroutine finishes, so io_ must be running on another thread; calling this
    // from an io_ handler could stall the very work it waits for.
    return boost::asio::co_spawn(io_, chat::chat_command(state_, std::move(*parsed)), boost::asio::use_future).get();
  }
  // Folds success and failure into one string, so a test can compare either with a single
  // EXPECT_EQ. The reply's value is dropped; use command where it matters.
  std::string code_of(const std::string& request) {
    auto reply = command(request);
    return reply ? "ok" : reply.error().code;
  }
  fs::path file(const std::string& name, const std::string& bytes) {
    // The name is appended to the data directory's own name, so the file lands beside that
    // directory and not in it: /tmp/d and a.png give /tmp/d-a.png.
    const auto path = data_.string() + "-" + name;
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the path is handed on.
    std::ofstream(path, std::ios::binary) << bytes;
    made_.push_back(path);
    return path;
  }
  // GoogleTest does not call this by itself; a test that uses file() calls it as its last step.
  void TearDownFiles() {
    for (const auto& path : made_) fs::remove(path);
  }

  FakeShell shell_;
  chat::ManagedState state_;
  std::string chat_;
  std::vector<fs::path> made_;
};

TEST_F(CommandBridgeTest, OpsOutsideTheBridgeGoToTheDispatcherAndClosingRefusesAll) {
  // Op names are case-sensitive, and a missing op, an op that is no string and a request that is
  // no object all get the same code.
  EXPECT_EQ(code_of(R"({"op":"SNAPSHOT"})"), "INVALID_ACTION");
  EXPECT_EQ(code_of(R"({})"), "INVALID_ACTION");
  EXPECT_EQ(code_of(R"({"op":7})"), "INVALID_ACTION");
  EXPECT_EQ(code_of(R"([1])"), "INVALID_ACTION");
  EXPECT_FALSE(state_.front_end_ready.load());
  EXPECT_EQ(code_of(R"({"op":"snapshot"})"), "ok");
  EXPECT_TRUE(state_.front_end_ready.load());

  state_.closing.store(true);
  // The detail request names a chat that does not exist and still gets APP_CLOSING, so the closing
  // check comes before the lookup.
  for (auto request : {R"({"op":"snapshot"})", R"({"op":"close_app"})", R"({"op":"detail","chat_id":"x"})"}) {
    EXPECT_EQ(code_of(request), "APP_CLOSING") << request;
  }
}

TEST_F(CommandBridgeTest, OnlyPlainWebLinksReachTheHandlerInTheirNormalForm) {
  EXPECT_EQ(code_of(R"({"op":"open_link","url":"HTTPS://Example.COM:443/a/../b?q#f"})"), "ok");
  EXPECT_EQ(code_of(R"({"op":"open_link","url":"http://127.0.0.1:8080"})"), "ok");
  // In the first link the scheme and host become lower case, the default port 443 goes, /a/../b
  // shrinks to /b, and query and fragment stay. The second keeps its port, which is not the
  // default, and gains the root slash.
  EXPECT_EQ(shell_.links, (std::vector<std::string>{"https://example.com/b?q#f", "http://127.0.0.1:8080/"}));
  // Each entry is a raw JSON value with its own quotes, so 7 and null arrive as a number and a
  // null. The x delimiter is needed because alert(1)" contains the sequence that would end a plain
  // raw string.
  for (auto url : {R"x("javascript:alert(1)")x", R"x("mailto:a@example.com")x", R"x("file:///etc/passwd")x",
                   R"x("https://user@example.com/")x", R"x("https://:secret@example.com/")x", R"x("/relative")x",
                   R"x("example.com")x", "7", "null"}) {
    EXPECT_EQ(code_of(std::string(R"({"op":"open_link","url":)") + url + "}"), "INVALID_LINK") << url;
  }
  EXPECT_EQ(code_of(R"({"op":"open_link"})"), "INVALID_LINK");
  // Still the two links from above: the rejected ones never got as far as the shell.
  EXPECT_EQ(shell_.links.size(), 2u);
  shell_.link_works = false;
  EXPECT_EQ(code_of(R"({"op":"open_link","url":"https://example.com"})"), "LINK_UNAVAILABLE");
}

TEST_F(CommandBridgeTest, PreviewGivesAPendingImageAsADataAddress) {
  const std::string png("\x89PNG\r\n\x1a\nrest", 12);
  // Elements of a braced list are evaluated left to right, so made_[0] is the image and the
  // pending list is expected in the same order.
  ASSERT_TRUE(chat::attach_files(*backend_, chat_, {file("a.png", png), file("b.txt", "text")}));
  auto pending = command(R"({"op":"detail","chat_id":")" + chat_ + "\"}").value().at("attachments").as_array();
  ASSERT_EQ(pending.size(), 2u);
  const std::string image_id(pending[0].at("id").as_string());
  const std::string text_id(pending[1].at("id").as_string());

  auto preview = command(R"({"op":"preview","chat_id":")" + chat_ + R"(","message_id":null,"file_id":")" + image_id + "\"}");
  ASSERT_TRUE(preview) << preview.error().code;
  // The 12 bytes make four groups of three, hence 16 base64 characters with no padding. The name
  // is that of the file on disk, with the prefix file() gave it.
  EXPECT_EQ(json::write_compact(*preview),
            R"({"url":"data:image/png;base64,iVBORw0KGgpyZXN0","name":")" + fs::path(made_[0]).filename().string() + "\"}");

  // Here message_id is left out instead of null, and the pending file is still found: the refusal
  // is about its type, not its absence.
  EXPECT_EQ(code_of(R"({"op":"preview","chat_id":")" + chat_ + R"(","file_id":")" + text_id + "\"}"),
            "UNSUPPORTED_FILE_TYPE");
  EXPECT_EQ(code_of(R"({"op":"preview","chat_id":")" + chat_ + R"(","file_id":"nope"})"), "ATTACHMENT_NOT_FOUND");
  EXPECT_EQ(code_of(R"({"op":"preview","chat_id":")" + chat_ + R"(","file_id":7})"), "ATTACHMENT_NOT_FOUND");
  // The file id is real but belongs to another chat, so an id alone is not enough to read an
  // attachment.
  EXPECT_EQ(code_of(R"({"op":"preview","chat_id":"00000000-0000-4000-8000-000000000000","file_id":")" + image_id + "\"}"),
            "ATTACHMENT_NOT_FOUND");
  EXPECT_EQ(code_of(R"({"op":"preview","file_id":")" + image_id + "\"}"), "INVALID_ACTION");
  TearDownFiles();
}

TEST_F(CommandBridgeTest, PickFilesOffersTheCategoryExtensionsAndCancelKeepsTheList) {
  ASSERT_TRUE(chat::attach_files(*backend_, chat_, {file("kept.md", "# kept")}));
  shell_.dialog_answer = std::nullopt;
  auto cancelled = command(R"({"op":"pick_files","chat_id":")" + chat_ +
                           R"(","category":"image","label":"Image","title":"Attach files: Image"})");
  ASSERT_TRUE(cancelled) << cancelled.error().code;
  // Cancelling is no error: the reply is the chat's unchanged list, still holding the file
  // attached before.
  ASSERT_EQ(cancelled->as_array().size(), 1u);
  ASSERT_EQ(shell_.dialogs.size(), 1u);
  EXPECT_EQ(shell_.dialogs[0].title, "Attach files: Image");
  EXPECT_EQ(shell_.dialogs[0].filter_name, "Image");
  EXPECT_EQ(shell_.dialogs[0].extensions, (std::vector<std::string>{"png", "jpg", "jpeg"}));

  shell_.dialog_answer = std::vector<fs::path>{file("notes.txt", "notes")};
  auto picked = command(R"({"op":"pick_files","chat_id":")" + chat_ + R"(","category":"text","label":5})");
  ASSERT_TRUE(picked) << picked.error().code;
  // The reply lists all pending files of the chat, the kept one and the new one, not just what was
  // picked.
  EXPECT_EQ(picked->as_array().size(), 2u);
  // A label that is not a string counts as absent, so both the title and the filter name fall back
  // to defaults.
  EXPECT_EQ(shell_.dialogs[1].title, "AI Chat");
  EXPECT_EQ(shell_.dialogs[1].filter_name, "Files");
  EXPECT_EQ(shell_.dialogs[1].extensions, (std::vector<std::string>{"md", "txt"}));

  // Without a title, the label names the window.
  shell_.dialog_answer = std::nullopt;
  ASSERT_TRUE(command(R"({"op":"pick_files","chat_id":")" + chat_ + R"(","category":"text","label":"Text","title":7})"));
  EXPECT_EQ(shell_.dialogs[2].title, "Text");

  EXPECT_EQ(code_of(R"({"op":"pick_files","chat_id":")" + chat_ + R"(","category":"code"})"), "UNSUPPORTED_FILE_TYPE");
  EXPECT_EQ(code_of(R"({"op":"pick_files","chat_id":")" + chat_ + R"("})"), "INVALID_ACTION");
  // The unknown and the missing category were refused before a dialog opened, so the count stays
  // at the three earlier ones.
  EXPECT_EQ(shell_.dialogs.size(), 3u);
  TearDownFiles();
}

TEST_F(CommandBridgeTest, ImportFilesWantsAnArrayOfPaths) {
  EXPECT_EQ(code_of(R"({"op":"import_files","chat_id":")" + chat_ + R"(","paths":"/tmp/a.md"})"), "INVALID_DATA");
  // One element that is not a string refuses the whole list; the single entry in the final reply
  // shows that the valid path beside it was not attached.
  EXPECT_EQ(code_of(R"({"op":"import_files","chat_id":")" + chat_ + R"(","paths":["/tmp/a.md",3]})"), "INVALID_DATA");
  EXPECT_EQ(code_of(R"({"op":"import_files","chat_id":")" + chat_ + R"("})"), "INVALID_DATA");
  // A missing chat id has its own code, even though the paths are a valid, empty array.
  EXPECT_EQ(code_of(R"({"op":"import_files","paths":[]})"), "INVALID_ACTION");
  auto imported = command(R"({"op":"import_files","chat_id":")" + chat_ + R"(","paths":[")" +
                          file("dropped.md", "x").string() + "\"]}");
  ASSERT_TRUE(imported) << imported.error().code;
  EXPECT_EQ(imported->as_array().size(), 1u);
  TearDownFiles();
}

TEST_F(CommandBridgeTest, UpdateOpsWithoutCoordinationAnswerAtOnce) {
  // The fixture sets up no update coordination in state_, so there is nothing to wait for: the
  // question is answered with false and the refusal with null.
  EXPECT_EQ(command(R"({"op":"update_requested"})").value(), json::Value(false));
  EXPECT_EQ(command(R"({"op":"refuse_update"})").value(), json::Value(nullptr));
}

TEST_F(CommandBridgeTest, AWindowCloseIsInterceptedOnlyAfterTheFirstSnapshot) {
  // True lets the window close. Until a snapshot has been served no page is known to be listening,
  // so no event is sent; afterwards the close is held back and the page is told through the event.
  EXPECT_TRUE(chat::on_close_requested(state_));
  EXPECT_TRUE(shell_.events.empty());
  ASSERT_TRUE(command(R"({"op":"snapshot"})"));
  EXPECT_FALSE(chat::on_close_requested(state_));
  ASSERT_EQ(shell_.events.size(), 1u);
  EXPECT_EQ(shell_.events[0].first, "chat:close-requested");
  EXPECT_EQ(shell_.events[0].second, json::Value(json::Object()));
}

TEST_F(CommandBridgeTest, CloseWhileAnAnswerStreamsInterruptsItAndExits) {
  ASSERT_TRUE(command(R"({"op":"snapshot"})"));
  ASSERT_TRUE(command(R"({"op":"send","chat_id":")" + chat_ + R"(","text":"hi"})"));
  auto closed = command(R"({"op":"close_app"})");
  ASSERT_TRUE(closed) << closed.error().code;
  EXPECT_EQ(*closed, json::Value(nullptr));
  EXPECT_EQ(shell_.exits.load(), 1);
  EXPECT_FALSE(state_.front_end_ready.load());
  // The harness keeps its own reference to the backend, so the stored outcome of the turn can
  // still be read after the close.
  const auto last = wait_for_terminal(chat_);
  EXPECT_EQ(last.at("status"), json::Value("interrupted"));
  EXPECT_EQ(last.at("error"), json::Value("REQUEST_CANCELLED"));
}

TEST_F(CommandBridgeTest, ATurnThatDoesNotEndTimesTheCloseOutAndWorkGoesOn) {
  {
    std::lock_guard lock(backend_->turns_mutex);
    // A token with no turn behind it: cancelling it makes nobody remove the entry, so the close
    // can only run into its limit. The lock ends with this block, since holding it while waiting
    // for the command would stall any code on io_ that needs the same mutex.
    backend_->turns.emplace("stuck", std::make_shared<chat::CancelToken>());
  }
  EXPECT_EQ(code_of(R"({"op":"close_app"})"), "APP_CLOSE_TIMEOUT");
  // A close that timed out must take back both flags, the state's and the backend's, or later
  // commands would be refused. The send below proves that a full turn works again.
  EXPECT_FALSE(state_.closing.load());
  EXPECT_FALSE(backend_->closing.load());
  EXPECT_EQ(shell_.exits.load(), 0);
  {
    std::lock_guard lock(backend_->turns_mutex);
    backend_->turns.erase("stuck");
  }
  const std::string other = new_chat();
  EXPECT_EQ(code_of(R"({"op":"send","chat_id":")" + other + R"(","text":"again"})"), "ok");
  EXPECT_EQ(wait_for_terminal(other).at("status"), json::Value("completed"));
}

TEST_F(CommandBridgeTest, AFailedFinalSaveIsReportedOnceThenTheCloseProceeds) {
  backend_->history_write_failed.store(true);
  EXPECT_EQ(code_of(R"({"op":"close_app"})"), "HISTORY_WRITE_FAILED");
  EXPECT_EQ(shell_.exits.load(), 0);
  // Nothing is reset between the two calls, so having reported the failure once is what lets the
  // second close through.
  EXPECT_EQ(code_of(R"({"op":"close_app"})"), "ok");
  EXPECT_EQ(shell_.exits.load(), 1);
}

// The start opens the history without asking the vault; the page's first command waits while the
// remembered key is read, and is answered with it.
TEST_F(CommandBridgeTest, CommandsWaitBehindTheStartWhileTheRememberedKeyIsRead) {
  connect("tvk_remembered_key", true);
  // Both references to the first backend go before the same data directory is opened again, this
  // time with a vault that holds the same items but blocks on reads.
  state_.backend.reset();
  close_backend();
  auto vault = std::make_shared<WaitingVault>(vault_->items);
  chat::BackendOptions options;
  options.vault = vault;
  auto opened = chat::open_backend(io_.get_executor(), data_, [](const json::Value&) {}, options);
  ASSERT_TRUE(opened) << opened.error().code;
  EXPECT_EQ(vault->reads, 0);
  backend_ = *opened;
  state_.backend = backend_;

  // The hold must be taken before the snapshot is spawned, or the command could run ahead of the
  // start.
  auto held = chat::hold_commands(state_);
  auto snapshot = boost::asio::co_spawn(io_, chat::chat_command(state_, json::parse_value(R"({"op":"snapshot"})").value()),
                                        boost::asio::use_future);
  EXPECT_EQ(snapshot.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // The hold moves into the coroutine that reads the key, so commands stay blocked for as long as
  // that work keeps it.
  boost::asio::co_spawn(io_, chat::read_start_key(state_, std::move(held)), boost::asio::detached);
  ASSERT_TRUE(vault->read_started(std::chrono::seconds(10)));
  // Checked a second time with the read now under way: the snapshot waits for the key itself, not
  // just for the reading to begin.
  EXPECT_EQ(snapshot.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_FALSE(state_.front_end_ready.load());
  // Must come before get(), which would otherwise wait forever on a read that cannot finish.
  vault->let_go();
  auto reply = snapshot.get();
  ASSERT_TRUE(reply) << reply.error().code;
  EXPECT_EQ(reply->at("secret_status"), json::Value("vault"));
  EXPECT_EQ(reply->at("connection").at("remembered"), json::Value(true));
  EXPECT_EQ(backend_->current_client()->key, "tvk_remembered_key");
}

// Another process reads an older state of the history, so the final checkpoint cannot finish:
// the close still ends the program, and what was committed is there at the next open.
TEST_F(CommandBridgeTest, ACheckpointThatCannotFinishDoesNotKeepTheProgramOpen) {
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2((data_ / "history.sqlite3").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // BEGIN alone takes no snapshot in SQLite; the SELECT does, and the open transaction then pins
  // it. A second connection in this process plays the other reader.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN;SELECT count(*) FROM chats;", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string draft = "a draft after the reader's snapshot";
  ASSERT_TRUE(command(R"({"op":"edit_chat","chat_id":")" + chat_ + R"(","action":"draft","value":")" + draft + "\"}"));

  auto closed = command(R"({"op":"close_app"})");
  ASSERT_TRUE(closed) << closed.error().code;
  EXPECT_EQ(shell_.exits.load(), 1);
  // The checkpoint stopped at the reader's snapshot: the draft is in the log only.
  EXPECT_EQ(platform::testing::read_file(data_ / "history.sqlite3").find(draft), std::string::npos);
  EXPECT_NE(platform::testing::read_file(data_ / "history.sqlite3-wal").find(draft), std::string::npos);
  // Ends the open read transaction as well, so the reopened backend meets no reader holding an old
  // snapshot.
  sqlite3_close_v2(reader);
  state_.backend.reset();
  close_backend();
  open_backend();
  // Goes through the harness and not through command(), because state_.backend is empty by now.
  auto detail = op(R"({"op":"detail","chat_id":")" + chat_ + "\"}");
  ASSERT_TRUE(detail) << detail.error().code;
  EXPECT_EQ(detail->at("chat").at("draft"), json::Value(draft));
}

}  // namespace
