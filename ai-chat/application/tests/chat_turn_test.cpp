/*
 * Runs whole chat turns through a real backend against a scripted server, and checks file
 * classification on its own. A turn first asks the server to count the input tokens, then asks for
 * the answer, and sends events until one terminal event ends it. The tests compare three views of
 * a turn: its events, the message rows in the history, and the requests the server received. Both
 * fixtures start with a connected backend and one empty chat. A test then changes a route to hold,
 * break or refuse a step at a chosen moment.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "ai-chat/application/attachments.hpp"
#include "ai-chat/application/tests/backend_harness.hpp"

namespace {

using namespace tavrin;
using namespace std::chrono_literals;
using chat::testing::BackendHarness;
using chat::testing::responses_stream;
using test_support::answer;
using test_support::ScriptedReply;
using test_support::ScriptedRequest;

class ChatTurnTest : public BackendHarness {
 protected:
  // The order matters: connect() tests the connection against the scripted server, so the routes
  // and the backend must be there first, and the chat is made once a connection has been saved.
  void SetUp() override {
    BackendHarness::SetUp();
    script_default_server();
    open_backend();
    connect();
    chat_ = new_chat();
  }
  // Sends in the current chat_ and blocks until that turn has ended. The text is pasted into the
  // JSON unescaped, so it must contain no quotes, backslashes or control characters.
  json::Value send(const std::string& text = "Hi") {
    auto sent = op(R"({"op":"send","chat_id":")" + chat_ + R"(","text":")" + text + "\"}");
    EXPECT_TRUE(sent) << sent.error().code;
    return wait_for_terminal(chat_);
  }
  std::string chat_;
};

TEST_F(ChatTurnTest, StreamsTheAnswerThroughWaitingAndRespondingIntoOneCompletedRow) {
  const json::Value terminal = send();
  EXPECT_EQ(terminal.at("status"), "completed");
  EXPECT_EQ(terminal.at("text"), "Hello world");
  EXPECT_TRUE(terminal.at("error").is_null());
  EXPECT_EQ(terminal.at("input_tokens"), 12);

  const auto events = events_of(chat_);
  // A minimum, since pacing may merge deltas and the number of "responding" events depends on
  // timing. It stops the test here because the lines below index into the list.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].event.at("message").at("status"), "waiting");
  EXPECT_EQ(events[0].event.at("message").at("input_tokens"), 12);
  EXPECT_EQ(events[1].event.at("message").at("status"), "responding");
  EXPECT_EQ(events[1].event.at("message").at("text"), "Hel");
  expect_paced_progress_then_one_terminal(events);

  const auto rows = messages_of(chat_);
  ASSERT_EQ(rows.size(), 2u);
  // Row 0 is the user's message and row 1 the answer. The stored answer must equal the terminal
  // event member for member, so a reload shows what the event showed.
  EXPECT_EQ(rows[1], terminal);

  // Both requests carry the conversation, the effort the model allows and what the queue is to say of
  // them (this program, keyless here, and a conversation); the answer's own members only the second.
  const auto counted = peer_->requests_for("/v1/responses/input_tokens");
  const auto answered = peer_->requests_for("/v1/responses");
  ASSERT_EQ(counted.size(), 1u);
  ASSERT_EQ(answered.size(), 1u);
  // Bodies are compared as whole strings, so member order counts too. The second body repeats the
  // first and appends store, max_output_tokens and stream, so the count covers the same input as
  // the answer request.
  EXPECT_EQ(counted[0].body,
            R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text","text":"Hi"}]}],"reasoning":{"effort":"none"},)"
            R"("client_metadata":{"application":"Tavrin AI Chat","category":"conversation"}})");
  EXPECT_EQ(answered[0].body,
            R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text","text":"Hi"}]}],"reasoning":{"effort":"none"},)"
            R"("client_metadata":{"application":"Tavrin AI Chat","category":"conversation"},)"
            R"("store":false,"max_output_tokens":1024,"stream":true})");
  for (const auto& request : peer_->requests()) {
    EXPECT_EQ(request.header("user-agent"), "Tavrin-AI-Chat/1.0.4");
    EXPECT_FALSE(request.header("authorization"));
  }

  // The next turn sends the earlier answer back as an assistant item.
  send("And?");
  // The server's request log keeps growing through the test, so index 1 is the count request of
  // the second turn.
  const auto second = peer_->requests_for("/v1/responses/input_tokens");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second[1].body.find(R"({"role":"assistant","content":"Hello world"})"), std::string::npos);
}

TEST_F(ChatTurnTest, SendsAttachedImagesAndTextFilesAsTheirParts) {
  // The files lie beside the data directory, not in it, so the test removes the folder itself at
  // the end.
  const auto folder = data_.parent_path() / (data_.filename().string() + "-files");
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "dot.png") << "PNGDATA";
  std::ofstream(folder / "notes.md") << "# notes";
  auto attached = chat::attach_files(*backend_, chat_, {folder / "dot.png", folder / "notes.md"});
  ASSERT_TRUE(attached) << attached.error().code;
  EXPECT_EQ(attached->as_array().size(), 2u);
  EXPECT_EQ(attached->as_array()[1].at("mime"), "text/markdown");
  // Three blanks are enough here because files are attached; without files, blank text is refused
  // as EMPTY_MESSAGE. The blanks reach the server untrimmed.
  const json::Value terminal = send("   ");
  EXPECT_EQ(terminal.at("status"), "completed");
  const auto counted = peer_->requests_for("/v1/responses/input_tokens");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_NE(counted[0].body.find(R"({"type":"input_text","text":"   "})"), std::string::npos);
  // File bytes travel as base64: the 7 bytes "PNGDATA" become "UE5HREFUQQ==". They are no real
  // PNG, so the image type comes from the file name and not from the content.
  EXPECT_NE(counted[0].body.find(
                R"({"type":"input_image","image_url":"data:image/png;base64,UE5HREFUQQ==","detail":"auto"})"),
            std::string::npos);
  EXPECT_NE(counted[0].body.find(R"({"type":"input_file","filename":"notes.md","file_data":"IyBub3Rlcw=="})"),
            std::string::npos);
  std::filesystem::remove_all(folder);
}

TEST_F(ChatTurnTest, AStopDuringTheCountLeavesAnInterruptedEmptyAnswer) {
  // Replaces the default count route with one that stays silent for 20 seconds, far longer than
  // the test needs to send its stop.
  peer_->on("/v1/responses/input_tokens", [](const ScriptedRequest&, ScriptedReply& reply) {
    reply.pause(std::chrono::seconds(20));
  });
  auto sent = op(R"({"op":"send","chat_id":")" + chat_ + R"(","text":"Hi"})");
  ASSERT_TRUE(sent);
  // Waits up to 500 times 10 ms, about 5 seconds, for the count request to reach the server.
  // Without this the stop could arrive before the count had begun and test something else.
  for (int i = 0; i < 500 && peer_->requests_for("/v1/responses/input_tokens").empty(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(op(R"({"op":"stop","chat_id":")" + chat_ + "\"}"));
  const json::Value terminal = wait_for_terminal(chat_);
  EXPECT_EQ(terminal.at("status"), "interrupted");
  EXPECT_EQ(terminal.at("error"), "REQUEST_CANCELLED");
  EXPECT_EQ(terminal.at("text"), "");
  // The count never came back, so the token number stays null. A stop after the count keeps the
  // number.
  EXPECT_TRUE(terminal.at("input_tokens").is_null());
  EXPECT_EQ(messages_of(chat_)[1], terminal);
  EXPECT_TRUE(peer_->requests_for("/v1/responses").empty());
  // The chat takes a new turn at once.
  peer_->on("/v1/responses/input_tokens", answer(200, R"({"input_tokens":3})"));
  EXPECT_TRUE(op(R"({"op":"send","chat_id":")" + chat_ + R"(","text":"again"})"));
}

TEST_F(ChatTurnTest, EndsEachWayTheServerCanEndIt) {
  const std::string not_streamed_caps =
      R"({"inference_models":{"path":"/api/v1/inference/models"},"responses":{"streaming":"final_only"}})";
  // Each row scripts the two server replies and gives the expected end of the turn. A bad count
  // ends it before an answer is requested. A refusal passes on the server's own code if its body
  // is JSON, as with SERVER_UPDATING, and becomes INVALID_SERVER_RESPONSE if not. Text already
  // streamed survives a failure: deltas "par" and "tial" without a final event leave "partial",
  // and a final text of "two" after the delta "one" leaves "one".
  const struct {
    const char* name;
    std::string count;
    std::optional<std::string> stream;   // the event stream, when the answer streams
    std::optional<unsigned> refused;     // a status refusing the stream, with `stream` as its body
    const char* status;
    const char* error;  // null: none
    const char* text;
    bool asks_for_answer;
  } cases[] = {
      {"zero count", R"({"input_tokens":0})", std::nullopt, std::nullopt, "failed", "INVALID_SERVER_RESPONSE", "", false},
      {"count not whole", R"({"input_tokens":1.5})", std::nullopt, std::nullopt, "failed", "INVALID_SERVER_RESPONSE", "",
       false},
      {"no final event", R"({"input_tokens":5})", responses_stream({"par", "tial"}, ""), std::nullopt, "failed",
       "CONNECTION_INTERRUPTED", "partial", true},
      {"updating", R"({"input_tokens":5})", R"({"error":{"code":"SERVER_UPDATING"}})", 503u, "failed",
       "SERVER_UPDATING", "", true},
      {"not JSON refusal", R"({"input_tokens":5})", "<html>", 502u, "failed", "INVALID_SERVER_RESPONSE", "", true},
      {"incomplete", R"({"input_tokens":5})", responses_stream({"cut"}, "response.incomplete"), std::nullopt,
       "incomplete", "OUTPUT_BUDGET_REACHED", "cut", true},
      {"final text differs", R"({"input_tokens":5})", responses_stream({"one"}, "response.completed", "two"),
       std::nullopt, "failed", "INVALID_RESPONSE_STREAM", "one", true},
      {"failed event", R"({"input_tokens":5})",
       "data: {\"type\":\"response.failed\",\"sequence_number\":0,\"response\":{\"error\":{\"code\":\"QUEUE_FULL\"}}}\n\n",
       std::nullopt, "failed", "QUEUE_FULL", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->on("/v1/responses/input_tokens", answer(200, c.count));
    // Rows without a stream leave the earlier route in place, which does no harm because their
    // turns end at the count.
    if (c.stream) {
      const unsigned status = c.refused.value_or(200);
      peer_->on("/v1/responses", answer(status, *c.stream));
    }
    // The request log covers the whole test, so the difference before and after the turn tells
    // whether this row asked for an answer.
    const auto before = peer_->requests_for("/v1/responses").size();
    // A new chat per row keeps the history at two messages, so index 1 below is this row's answer.
    std::string chat = new_chat();
    chat_ = chat;
    const json::Value terminal = send();
    EXPECT_EQ(terminal.at("status"), c.status);
    if (c.error) EXPECT_EQ(terminal.at("error"), c.error);
    else EXPECT_TRUE(terminal.at("error").is_null());
    EXPECT_EQ(terminal.at("text"), c.text);
    EXPECT_EQ(messages_of(chat)[1], terminal);
    EXPECT_EQ(peer_->requests_for("/v1/responses").size() - before, c.asks_for_answer ? 1u : 0u);
  }

  // A server that does not stream: nothing between "waiting" and the end.
  peer_->on("/api/v1/capabilities", answer(200, not_streamed_caps));
  peer_->on("/v1/responses/input_tokens", answer(200, R"({"input_tokens":5})"));
  script_default_server(false);
  // Makes the backend read the server's changed capabilities before the next turn; the connection
  // was set up while the server still streamed.
  ASSERT_TRUE(op(R"({"op":"discover"})"));
  chat_ = new_chat();
  const json::Value terminal = send();
  EXPECT_EQ(terminal.at("status"), "completed");
  EXPECT_EQ(terminal.at("text"), "Hello world");
  const auto events = events_of(chat_);
  // Exactly two events, "waiting" and the terminal one, since there are no deltas to report.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event.at("message").at("status"), "waiting");
  EXPECT_NE(peer_->requests_for("/v1/responses").back().body.find("\"stream\":false"), std::string::npos);
}

TEST_F(ChatTurnTest, AdmitsOneTurnPerChatAndRefusesWhatCannotBeAnswered) {
  EXPECT_EQ(op(R"({"op":"send","chat_id":")" + chat_ + R"(","text":"  "})").error().code, "EMPTY_MESSAGE");
  // A chat can be created for a model that cannot answer; the refusal comes only with the send.
  const std::string busy_model = new_chat("busy");
  EXPECT_EQ(op(R"({"op":"send","chat_id":")" + busy_model + R"(","text":"x"})").error().code, "MODEL_NOT_READY");
  const std::string absent = new_chat("absent");
  EXPECT_EQ(op(R"({"op":"send","chat_id":")" + absent + R"(","text":"x"})").error().code, "MODEL_NOT_AVAILABLE");

  // Counts that never end keep every turn running.
  peer_->on("/v1/responses/input_tokens", [](const ScriptedRequest&, ScriptedReply& reply) {
    reply.pause(std::chrono::seconds(20));
  });
  std::vector<std::string> chats{chat_};
  // Adds seven chats to chat_, making eight running turns, the most the backend admits at once.
  for (int i = 1; i < 8; ++i) chats.push_back(new_chat());
  for (const auto& chat : chats) ASSERT_TRUE(op(R"({"op":"send","chat_id":")" + chat + R"(","text":"x"})"));
  // The limit is already reached here, yet the answer is CHAT_BUSY: a chat's own running turn is
  // reported ahead of the limit.
  EXPECT_EQ(op(R"({"op":"send","chat_id":")" + chat_ + R"(","text":"x"})").error().code, "CHAT_BUSY");
  const std::string ninth = new_chat();
  EXPECT_EQ(op(R"({"op":"send","chat_id":")" + ninth + R"(","text":"x"})").error().code, "ACTIVE_CHAT_LIMIT");
  EXPECT_EQ(op(R"({"op":"clear_history"})").error().code, "CHAT_BUSY");
  EXPECT_EQ(op(R"({"op":"delete_chat","chat_id":")" + chat_ + "\"}").error().code, "CHAT_BUSY");

  // Closing cancels them all; each ends interrupted and is released.
  backend_->closing = true;
  EXPECT_EQ(op(R"({"op":"send","chat_id":")" + ninth + R"(","text":"x"})").error().code, "APP_CLOSING");
  chat::cancel_all_turns(*backend_);
  for (const auto& chat : chats) EXPECT_EQ(wait_for_terminal(chat).at("error"), "REQUEST_CANCELLED");
  // Neither of the two refused sends left a message behind.
  EXPECT_EQ(messages_of(ninth).size(), 0u);
}

// Another process's write transaction on the history: the send waits out the busy time and is
// refused as such, the chat keeps its draft and gets no message, and the next send goes.
TEST_F(ChatTurnTest, ASendRefusedWhileAnotherProcessHoldsTheDatabaseKeepsTheDraft) {
  ASSERT_TRUE(op(R"({"op":"edit_chat","chat_id":")" + chat_ + R"(","action":"draft","value":"typed words"})"));
  // Two one-way pipes: the child reports on from_holder whether it has the lock, and waits on
  // to_holder for the word to let go.
  int to_holder[2];
  int from_holder[2];
  ASSERT_EQ(::pipe(to_holder), 0);
  ASSERT_EQ(::pipe(from_holder), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    sqlite3* db = nullptr;
    // The child opens a connection of its own, since SQLite connections must not be carried across
    // a fork. BEGIN IMMEDIATE takes the write lock at once, without needing a write.
    const bool held = sqlite3_open_v2((data_ / "history.sqlite3").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    (void)!::write(from_holder[1], held ? "y" : "n", 1);
    // Blocks here with the transaction open until the parent writes a byte. _exit then skips the
    // exit handlers and destructors copied from the parent, and the system drops the file lock
    // along with the process.
    char go = 0;
    (void)!::read(to_holder[0], &go, 1);
    ::_exit(0);
  }
  char held = 0;
  // Blocks until the child has reported, so the send below is sure to meet a held lock.
  ASSERT_EQ(::read(from_holder[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');
  // The result is only checked after the child has been released and reaped. A failed ASSERT
  // returns at once and would leave the child waiting.
  const auto refused = op(R"({"op":"send","chat_id":")" + chat_ + R"(","text":"typed words"})");
  (void)!::write(to_holder[1], "g", 1);
  ::waitpid(holder, nullptr, 0);
  for (int fd : {to_holder[0], to_holder[1], from_holder[0], from_holder[1]}) ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "HISTORY_BUSY");

  auto detail = op(R"({"op":"detail","chat_id":")" + chat_ + "\"}");
  ASSERT_TRUE(detail) << detail.error().code;
  EXPECT_EQ(detail->at("chat").at("draft"), json::Value("typed words"));
  EXPECT_TRUE(detail->at("messages").as_array().empty());
  // The same words now go through because the holder is gone, which shows that the refused send
  // did not leave the chat marked busy.
  EXPECT_EQ(send("typed words").at("status"), json::Value("completed"));
}

TEST(AttachmentClassification, ReadsTheExtensionAgainstTheModelAndTheFormats) {
  const auto model = json::parse_value(R"({"attachments":{"images":"supported","text":"supported"}})").value();
  // Images marked "unknown" are refused just like unsupported ones; only "supported" lets a file
  // in.
  const auto blind = json::parse_value(R"({"attachments":{"images":"unknown","text":"unsupported"}})").value();
  // Requires a qualification for counting images but has none, so images are refused while text
  // files still pass.
  const auto uncounted = json::parse_value(
                             R"({"attachments":{"images":"supported","text":"supported","requires_image_count_qualification":true},"qualification":null})")
                             .value();
  // Malformed entries are skipped one by one: the 7, the "extensions" that is a string, and the 3
  // within a list. "md" is still found in the third entry, which names no MIME type, so notes.md
  // falls back to text/plain.
  const auto caps = json::parse_value(
                        R"({"attachments":{"text":{"formats":[7,{"extensions":"md"},{"extensions":["md",3]},{"extensions":["gz"],"mime_type":"application/gzip"}]}}})")
                        .value();
  const struct {
    const char* name;
    const json::Value& model;
    const char* kind;  // null: refused with `code`
    const char* mime;
    const char* code;
  } cases[] = {
      {"Photo.JPG", model, "image", "image/jpeg", ""},
      {"a.png", model, "image", "image/png", ""},
      {"a.png", blind, nullptr, "", "MODEL_IMAGE_UNAVAILABLE"},
      {"a.png", uncounted, nullptr, "", "IMAGE_COUNT_UNQUALIFIED"},
      {"notes.md", uncounted, "text", "text/plain", ""},
      {"notes.md", model, "text", "text/plain", ""},
      {"archive.tar.GZ", model, "text", "application/gzip", ""},
      {"README", model, nullptr, "", "UNSUPPORTED_FILE_TYPE"},
      {".bashrc", model, nullptr, "", "UNSUPPORTED_FILE_TYPE"},
      {"README", blind, nullptr, "", "MODEL_FILE_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    // The files under /x need not exist, as the decision rests on name, model and capabilities.
    // The last extension counts, in any case: archive.tar.GZ is matched as "gz". README gives
    // MODEL_FILE_UNAVAILABLE for the blind model but UNSUPPORTED_FILE_TYPE otherwise, so the
    // model's text support is judged before the extension.
    auto plan = chat::classify_file(std::filesystem::path("/x") / c.name, c.model, caps);
    if (c.kind) {
      ASSERT_TRUE(plan) << c.name;
      EXPECT_EQ(plan->kind, c.kind);
      EXPECT_EQ(plan->mime, c.mime) << c.name;
      // Images may have up to 8 MiB (8 * 1024 * 1024 bytes), text files up to 4 MiB.
      EXPECT_EQ(plan->size_limit, std::string(c.kind) == "image" ? 8'388'608u : 4'194'304u);
    } else {
      ASSERT_FALSE(plan) << c.name;
      EXPECT_EQ(plan.error().code, c.code) << c.name;
    }
  }
  // A leading dot starts a hidden name, not an extension, and a trailing dot leaves nothing after
  // it.
  EXPECT_EQ(chat::file_extension(".bashrc"), "");
  EXPECT_EQ(chat::file_extension(".."), "");
  EXPECT_EQ(chat::file_extension("a."), "");
}

}  // namespace

namespace {

using namespace tavrin;
using namespace std::chrono_literals;
using chat::testing::BackendHarness;
using chat::testing::responses_stream;
using test_support::ScriptedReply;
using test_support::ScriptedRequest;

class TurnEndingTest : public BackendHarness {
 protected:
  void SetUp() override {
    BackendHarness::SetUp();
    script_default_server();
    open_backend();
    connect();
    chat_ = new_chat();
  }
  // A stream that sends `before`, then holds the body open.
  void stream_then_hold(std::string before) {
    // The text is captured by value because the handler runs later, when the parameter of this
    // method is gone.
    peer_->on("/v1/responses", [before](const ScriptedRequest&, ScriptedReply& reply) {
      reply.head(200, {{"Content-Type", "text/event-stream"}});
      reply.send(before);
      reply.pause(std::chrono::seconds(20));
    });
  }
  // Polls for about 10 seconds (2000 times 5 ms) and looks through all the chat's events so far,
  // so a status that has already passed still counts. Returns false on timeout, leaving the caller
  // to assert.
  bool wait_for_status(const std::string& status) {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& seen : events_of(chat_))
        if (seen.event.at("message").at("status") == json::Value(status)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::string chat_;
};

TEST_F(TurnEndingTest, AStopWhileTheStreamRunsKeepsTheTextSoFar) {
  stream_then_hold(responses_stream({"Hel"}, ""));
  ASSERT_TRUE(op(R"({"op":"send","chat_id":")" + chat_ + R"(","text":"Hi"})"));
  // The stop has to wait until text has been shown; sent earlier, it could end the turn with an
  // empty answer.
  ASSERT_TRUE(wait_for_status("responding"));
  ASSERT_TRUE(op(R"({"op":"stop","chat_id":")" + chat_ + "\"}"));
  const json::Value terminal = wait_for_terminal(chat_);
  EXPECT_EQ(terminal.at("status"), "interrupted");
  EXPECT_EQ(terminal.at("error"), "REQUEST_CANCELLED");
  EXPECT_EQ(terminal.at("text"), "Hel");
  // The count had finished before the stream began, so its result stays with the interrupted
  // answer.
  EXPECT_EQ(terminal.at("input_tokens"), 12);
  EXPECT_EQ(messages_of(chat_)[1], terminal);
}

TEST_F(TurnEndingTest, TheFinalEventCountsOnlyOnceTheBodyHasEnded) {
  // The delta and the final event in one piece: the final event is read
  // by the time the delta is shown, and the body stays open.
  stream_then_hold(responses_stream({"Hello"}));
  ASSERT_TRUE(op(R"({"op":"send","chat_id":")" + chat_ + R"(","text":"Hi"})"));
  ASSERT_TRUE(wait_for_status("responding"));
  ASSERT_TRUE(op(R"({"op":"stop","chat_id":")" + chat_ + "\"}"));
  const json::Value terminal = wait_for_terminal(chat_);
  // Although "response.completed" has been received, the turn is not complete while the body is
  // open, so the stop still wins.
  EXPECT_EQ(terminal.at("status"), "interrupted");
  EXPECT_EQ(terminal.at("error"), "REQUEST_CANCELLED");
  EXPECT_EQ(terminal.at("text"), "Hello");
}

TEST_F(TurnEndingTest, AFinalSaveThatFailsIsReportedAndMarksTheHistory) {
  // Another writer refuses every final answer row.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_ / "history.sqlite3").c_str(), &db), SQLITE_OK);
    // A trigger belongs to the database file, so it also applies to the backend's connection. It
    // fires only when an update sets status to 'completed'; earlier saves of the answer go
    // through.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse_final BEFORE UPDATE OF status ON messages WHEN "
                           "NEW.status='completed' BEGIN SELECT RAISE(ABORT,'refused'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_TRUE(op(R"({"op":"send","chat_id":")" + chat_ + R"(","text":"Hi"})"));
  const json::Value terminal = wait_for_terminal(chat_);
  EXPECT_EQ(terminal.at("status"), "failed");
  // RAISE(ABORT) surfaces as an SQLite constraint error, which maps to this general code. The
  // event still carries the full text, though the history does not have the final row.
  EXPECT_EQ(terminal.at("error"), "LOCAL_DATABASE_UNAVAILABLE");
  EXPECT_EQ(terminal.at("text"), "Hello world");
  EXPECT_TRUE(backend_->history_write_failed);
  // The row keeps its last saved state, and the chat takes a new turn.
  const auto row = messages_of(chat_)[1];
  // Here the row and the terminal event differ: the event says "failed", while the row stays at a
  // status from before the end.
  EXPECT_NE(row.at("status"), "completed");
  EXPECT_NE(row.at("status"), "failed");
  // The backend's own threads use the turn map as well, so it is read under its mutex.
  std::lock_guard lock(backend_->turns_mutex);
  EXPECT_TRUE(backend_->turns.empty());
}

}  // namespace
