/*
 * Checks how a stored conversation becomes the input items of a request, and when it is turned
 * down. The tests write real turns through the store: attach leaves files pending, ask puts them
 * into a user turn and returns the id of the placeholder behind it, and answer fills that
 * placeholder. The order matters, because a file attached after ask belongs to the next turn.
 * build then reads the conversation back by chat id, so it sees the sum of the earlier steps, and
 * its refusals are compared by error code.
 */
#include "ai-chat/transport/responses_request.hpp"

#include <gtest/gtest.h>

#include "ai-chat/store/attachment_files.hpp"
#include "ai-chat/store/tests/store_fixture.hpp"

namespace tavrin::chat {
namespace {

// Asks for no qualified image count, so its images entry alone decides; tests that need a refusal
// pass another model.
const json::Value seeing_model =
    json::parse_value(R"({"id":"m","attachments":{"images":"supported","text":"supported"}})").value();
// Speaks of text and not of images: a text file needs this and the model's word, an image passes
// on the model's.
const json::Value reading_server = json::parse_value(R"({"attachments":{"text":{"state":"supported"}}})").value();

using testing::error_of;

class ResponsesInputTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    chat = new_chat();
    std::filesystem::create_directories(folder / "src");
  }
  // A pending attachment of `bytes` bytes.
  void attach(const std::string& kind, std::size_t bytes = 16) {
    // The counter runs on through the whole test, even when the chat is replaced, so two
    // attachments do not share a path.
    std::string name = std::to_string(next++);
    name += kind == "image" ? ".png" : ".txt";
    const auto file = folder / "src" / name;
    testing::write_plain(file, std::string(bytes, 'b'));
    // 1 << 23 is 8 MiB, above the largest file made here (4 MiB).
    ASSERT_TRUE(add_attachment_file(*store, chat.id, file, kind, kind == "image" ? "image/png" : "text/plain", 1 << 23));
  }
  // The user's turn with what is pending, and the placeholder it answers.
  std::string ask(const std::string& text) {
    auto placeholder = append_turn(*store, chat.id, text, "m");
    EXPECT_TRUE(placeholder);
    // EXPECT is used above because ASSERT cannot stand in a function that returns a value; a
    // failed append therefore goes on with an empty id.
    return placeholder ? placeholder->id : std::string();
  }
  void answer(const std::string& id, const std::string& text, const std::string& status = "completed") {
    ChatMessage message;
    message.id = id;
    message.text = text;
    message.status = status;
    ASSERT_TRUE(update_assistant_message(*store, message));
  }
  ChatResult<json::Array> build(const std::string& answered, const json::Value& capabilities = reading_server,
                                const json::Value& model = seeing_model) {
    return build_responses_body(*store, chat.id, answered, capabilities, model);
  }

  ChatSummary chat;
  int next = 0;
};

TEST_F(ResponsesInputTest, ItemsFollowTheConversationAndLeaveOutEmptyAnswers) {
  EXPECT_EQ(error_of(build("")), "EMPTY_MESSAGE");
  const std::string failed = ask("first");
  // Leaves an answer without text, so two user items follow each other in the expected list.
  answer(failed, "", "failed");
  const std::string answered = ask("second");
  answer(answered, "an answer");
  // Three bytes 'b' encode to YmJi, and the empty text of this turn adds no input_text part beside
  // the image.
  attach("image", 3);
  const std::string open = ask("");
  auto items = build(open);
  ASSERT_TRUE(items) << items.error().code;
  EXPECT_EQ(json::write_compact(json::Value(*items)),
            R"([{"role":"user","content":[{"type":"input_text","text":"first"}]},)"
            R"({"role":"user","content":[{"type":"input_text","text":"second"}]},)"
            R"({"role":"assistant","content":"an answer"},)"
            R"({"role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,YmJi","detail":"auto"}]}])");
  // Asked again as the answer to the earlier turn: the open placeholder has no text, so it is left out too.
  EXPECT_EQ(build(answered)->size(), 3u);
}

TEST_F(ResponsesInputTest, AttachmentsNeedTheModelAndTheServerAndStayWithinTheConversationsLimits) {
  const json::Value blind = json::parse_value(R"({"attachments":{"images":"unknown","text":"unknown"}})").value();
  attach("image");
  std::string open = ask("look");
  EXPECT_EQ(error_of(build(open, reading_server, blind)), "MODEL_IMAGE_UNAVAILABLE");
  // A null model entry counts as one without image support.
  EXPECT_EQ(error_of(build(open, reading_server, json::Value())), "MODEL_IMAGE_UNAVAILABLE");
  // The server would refuse to count it: nothing is sent.
  const json::Value uncounted =
      json::parse_value(R"({"attachments":{"images":"supported","text":"supported","requires_image_count_qualification":true},"qualification":null})")
          .value();
  EXPECT_EQ(error_of(build(open, reading_server, uncounted)), "IMAGE_COUNT_UNQUALIFIED");
  answer(open, "seen");

  attach("text");
  open = ask("read");
  // The picture of the first turn is still part of the conversation, so images stay supported here
  // and the refusal can come from the text file alone.
  const json::Value seeing_only = json::parse_value(R"({"attachments":{"images":"supported","text":"unknown"}})").value();
  EXPECT_EQ(error_of(build(open, reading_server, seeing_only)), "MODEL_FILE_UNAVAILABLE");
  EXPECT_EQ(error_of(build(open, json::Value(), seeing_model)), "MODEL_FILE_UNAVAILABLE");
  EXPECT_EQ(error_of(build(open)), "ok");
  answer(open, "read");

  // Five images over four messages, none holding more than two.
  for (int turn = 0; turn < 2; ++turn) {
    attach("image");
    // The images add up to 1 from the first question, 2 and 1 from this loop and 1 from the
    // question below: 1 + 2 + 1 + 1 = 5.
    if (turn == 0) attach("image");
    open = ask("more");
    answer(open, "ok");
  }
  attach("image");
  open = ask("and more");
  EXPECT_EQ(error_of(build(open)), "IMAGE_LIMIT");
}

TEST_F(ResponsesInputTest, FilesCountOverTheWholeConversation) {
  // Four files of 4 MiB make 16 MiB together and pass; one byte more does not.
  for (int i = 0; i < 3; ++i) attach("text", 4 << 20);
  std::string open = ask("three");
  answer(open, "ok");
  attach("text", 4 << 20);
  open = ask("fourth");
  EXPECT_EQ(error_of(build(open)), "ok");
  answer(open, "ok");
  // Four files with 16,777,216 bytes are in the conversation already, so this fifth one breaks the
  // byte sum and not the number of files.
  attach("text", 1);
  open = ask("fifth");
  EXPECT_EQ(error_of(build(open)), "INPUT_FILE_LIMIT");

  // Nine small files, the ninth in a later message.
  chat = new_chat();
  // Nine times 1024 is 9216 bytes, far below the byte limit, so the refusal below comes from the
  // number of files. The new chat starts both sums at zero.
  for (int i = 0; i < 8; ++i) attach("text", 1024);
  open = ask("eight");
  EXPECT_EQ(error_of(build(open)), "ok");
  answer(open, "ok");
  attach("text", 1024);
  open = ask("ninth");
  EXPECT_EQ(error_of(build(open)), "INPUT_FILE_LIMIT");
}

}  // namespace
}  // namespace tavrin::chat
