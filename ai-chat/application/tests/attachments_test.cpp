/*
 * Tests attaching and removing files through a backend joined to a scripted server. The fixture
 * connects, opens one chat and writes source files; the tests then compare what attach_files
 * returns with two counts, the chat's pending attachments and the copies in the data folder, so
 * that a refused call can be shown to leave both unchanged.
 */
#include "ai-chat/application/attachments.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "ai-chat/application/tests/backend_harness.hpp"

namespace {

using namespace tavrin;
using chat::testing::BackendHarness;
namespace fs = std::filesystem;

class AttachFilesTest : public BackendHarness {
 protected:
  void SetUp() override {
    BackendHarness::SetUp();
    script_default_server();
    open_backend();
    connect();
    chat_ = new_chat();
    sources_ = data_.string() + "-sources";
    fs::create_directories(sources_);
  }
  void TearDown() override {
    // The base class closes the backend before the source files go.
    BackendHarness::TearDown();
    fs::remove_all(sources_);
  }
  fs::path source(const std::string& name) {
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is returned.
    std::ofstream(sources_ / name) << "text of " << name;
    return sources_ / name;
  }
  std::size_t pending() {
    auto detail = op(R"({"op":"detail","chat_id":")" + chat_ + "\"}");
    // 99 stands for a failed request; no test expects it, so the comparison fails.
    return detail ? detail->at("attachments").as_array().size() : 99;
  }
  std::size_t stored_files() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(data_ / "attachments"), {}));
  }
  std::string chat_;
  fs::path sources_;
};

TEST_F(AttachFilesTest, ACallThatFailsLeavesThePendingFilesAsTheyWere) {
  EXPECT_EQ(chat::attach_files(*backend_, chat_, {}).value(), json::Value(json::Array()));

  // The third path is a folder with a listed extension: the first two go again.
  // Each refusal names the refused file, without its folder, and the limit it broke.
  fs::create_directories(sources_ / "more.md");
  const auto folder = chat::attach_files(*backend_, chat_, {source("a.md"), source("b.txt"), sources_ / "more.md"});
  // The text limit is 4 * 1,048,576 = 4,194,304 bytes, and a folder is refused with the same code.
  EXPECT_EQ(folder.error(), (chat::ChatError{"FILE_SIZE_LIMIT", std::nullopt, "more.md", 4'194'304}));
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(stored_files(), 0u);

  // A file type the server does not list stops the call before anything is copied.
  EXPECT_EQ(chat::attach_files(*backend_, chat_, {source("c.md"), source("d.exe")}).error(),
            (chat::ChatError{"UNSUPPORTED_FILE_TYPE", std::nullopt, "d.exe", std::nullopt}));
  EXPECT_EQ(stored_files(), 0u);
  // One byte over the image limit of 8 * 1,048,576 = 8,388,608.
  std::ofstream(sources_ / "big.png") << std::string(8'388'609, 'x');
  EXPECT_EQ(chat::attach_files(*backend_, chat_, {sources_ / "big.png"}).error(),
            (chat::ChatError{"FILE_SIZE_LIMIT", std::nullopt, "big.png", 8'388'608}));

  std::vector<fs::path> six;
  for (const char* name : {"f0.txt", "f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt"}) six.push_back(source(name));
  auto attached = chat::attach_files(*backend_, chat_, six);
  ASSERT_TRUE(attached) << attached.error().code;
  EXPECT_EQ(attached->as_array().size(), 6u);
  EXPECT_EQ(attached->as_array().at(0).at("name"), "f0.txt");
  // 6 pending and 3 more make 9, over the limit of 8, so the call is refused as a whole. The count
  // is at fault, not one file, so the error names none.
  EXPECT_EQ(chat::attach_files(*backend_, chat_, {source("x.md"), source("y.md"), source("z.md")}).error(),
            (chat::ChatError{"ATTACHMENT_LIMIT", std::nullopt, std::nullopt, 8}));
  EXPECT_EQ(pending(), 6u);
  EXPECT_EQ(stored_files(), 6u);

  // "remove_attachment" answers what is left; an unknown file changes nothing.
  const std::string first(attached->as_array().at(0).at("id").as_string());
  auto left = op(R"({"op":"remove_attachment","chat_id":")" + chat_ + R"(","file_id":")" + first + "\"}");
  ASSERT_TRUE(left) << left.error().code;
  EXPECT_EQ(left->as_array().size(), 5u);
  EXPECT_EQ(stored_files(), 5u);
  EXPECT_EQ(op(R"({"op":"remove_attachment","chat_id":")" + chat_ + R"(","file_id":")" + first + "\"}")
                ->as_array()
                .size(),
            5u);
}

TEST_F(AttachFilesTest, NothingIsAttachedWhileTheChatsTurnRuns) {
  // Holds back the token count, a turn's first request, so the turn is still running when
  // attach_files is tried.
  peer_->on("/v1/responses/input_tokens", [](const test_support::ScriptedRequest&, test_support::ScriptedReply& reply) {
    reply.pause(std::chrono::seconds(20));
  });
  ASSERT_TRUE(op(R"({"op":"send","chat_id":")" + chat_ + R"(","text":"Hi"})"));
  EXPECT_EQ(chat::attach_files(*backend_, chat_, {source("a.md")}).error().code, "CHAT_BUSY");
  ASSERT_TRUE(op(R"({"op":"stop","chat_id":")" + chat_ + "\"}"));
  wait_for_terminal(chat_);
  // The turn's entry is gone before its terminal event is emitted, so attaching works at once.
  EXPECT_TRUE(chat::attach_files(*backend_, chat_, {source("a.md")}));
}

}  // namespace
