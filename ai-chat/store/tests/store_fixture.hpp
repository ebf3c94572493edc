#pragma once
// A store opened on a fresh temporary data directory, with one connection
// row for the chats to belong to, and small file helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ai-chat/store/chats.hpp"
#include "ai-chat/store/history_store.hpp"
#include "ai-chat/store/stored_settings.hpp"
#include "ai-platform/tests/helpers.hpp"

namespace tavrin::chat::testing {

using platform::testing::read_file;
using platform::testing::write_plain;

inline const ConnectionInfo first_connection{"11111111-1111-4111-8111-111111111111", "http://127.0.0.1:32180", false,
                                             false};

// "ok", or the code of the refusal.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().code; }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reopen();
    ASSERT_TRUE(save_connection_record(*store, Preferences{}, first_connection));
  }

  void reopen() {
    store.reset();
    auto opened = open_history_store(data());
    ASSERT_TRUE(opened.has_value()) << opened.error().code;
    store = std::move(*opened);
  }

  std::filesystem::path data() const { return folder / "data"; }

  ChatSummary new_chat(std::string_view model = "model-a") {
    auto chat = create_chat(*store, first_connection.id, model);
    EXPECT_TRUE(chat.has_value());
    return chat.value_or(ChatSummary{});
  }

  // A finished turn: the user's text and a completed answer.
  ChatMessage finished_turn(const std::string& chat_id, const std::string& text, const std::string& answer) {
    auto placeholder = append_turn(*store, chat_id, text, "model-a");
    EXPECT_TRUE(placeholder.has_value());
    ChatMessage message = placeholder.value_or(ChatMessage{});
    message.text = answer;
    message.status = "completed";
    message.input_tokens = 5;
    EXPECT_TRUE(update_assistant_message(*store, message));
    return message;
  }

  platform::testing::TempFolder folder;
  std::unique_ptr<HistoryStore> store;
};

}  // namespace tavrin::chat::testing
