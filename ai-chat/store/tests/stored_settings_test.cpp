/*
 * Checks how preferences and the current connection are kept in the store, both through the typed
 * load and save calls and through the raw meta text beneath them. The fixture tests start from a
 * store where SetUp has already saved `first_connection` with default preferences. Writing meta
 * values directly lets a test plant states that a checked save would refuse.
 */
#include "ai-chat/store/stored_settings.hpp"

#include <gtest/gtest.h>

#include "ai-chat/store/tests/store_fixture.hpp"

namespace tavrin::chat {
namespace {

using testing::first_connection;
using SettingsTest = testing::StoreTest;

using testing::error_of;

// Opens its own store instead of using the fixture, whose SetUp would already have saved a
// connection.
TEST(StoredSettings, NewStoreHasDefaultsAndNoConnection) {
  platform::testing::TempFolder folder;
  auto store = open_history_store(folder / "data").value();
  EXPECT_EQ(load_preferences(*store).value(), (Preferences{"auto", "system", 1024, ""}));
  EXPECT_EQ(load_current_connection(*store).value(), std::nullopt);
  EXPECT_EQ(get_meta(*store, "selected_chat").value(), std::nullopt);
}

TEST_F(SettingsTest, PreferencesAreStoredAsCompactJson) {
  ASSERT_TRUE(save_preferences(*store, Preferences{"de", "dark", 2048, ""}));
  EXPECT_EQ(get_meta(*store, "preferences").value(),
            R"({"locale":"de","theme":"dark","output_budget":2048,"preferred_model":""})");
  // Reopening the same folder makes the next load read from disk, not from anything the old store
  // object held.
  reopen();
  EXPECT_EQ(load_preferences(*store).value(), (Preferences{"de", "dark", 2048, ""}));
  EXPECT_EQ(error_of(save_preferences(*store, Preferences{"de", "dark", 0, ""})), "INVALID_PREFERENCES");
  EXPECT_EQ(load_preferences(*store)->output_budget, 2048u);
}

TEST_F(SettingsTest, StoredPreferencesAreReadAsTheyAre) {
  ASSERT_TRUE(set_meta(*store, "preferences", R"({"locale":"xx","theme":"dark","output_budget":5})"));
  EXPECT_EQ(load_preferences(*store).value(), (Preferences{"xx", "dark", 5, ""}));
  // Loading does not validate, but saving does. A budget of 1 is accepted further down, so it is
  // the locale "xx" that gets refused here, not the 5.
  EXPECT_EQ(error_of(save_preferences(*store, load_preferences(*store).value())), "INVALID_PREFERENCES");
  // The closing brace is missing: broken JSON gives an error and does not fall back to defaults.
  ASSERT_TRUE(set_meta(*store, "preferences", R"({"locale":"de")"));
  EXPECT_EQ(error_of(load_preferences(*store)), "INVALID_DATA");
}

TEST_F(SettingsTest, RefusedSaveChangesNothing) {
  const ConnectionInfo other{"99999999-9999-4999-8999-999999999999", "https://other", true, true};
  ASSERT_TRUE(save_preferences(*store, Preferences{"fr", "light", 10, "m"}));
  // One call carries both preferences and connection, so the budget of 0 must keep the valid
  // connection out as well.
  EXPECT_EQ(error_of(save_connection_record(*store, Preferences{"fr", "light", 0, "m"}, other)),
            "INVALID_PREFERENCES");
  EXPECT_EQ(load_current_connection(*store).value(), first_connection);
  EXPECT_EQ(load_preferences(*store)->output_budget, 10u);
  StoreLock lock = store->lock();
  // Counts rows directly, because a leftover row for `other` would not show in the current
  // connection.
  Statement rows = lock.prepare("SELECT COUNT(*) FROM connections");
  ASSERT_TRUE(rows.step().value());
  EXPECT_EQ(rows.integer(0), 1);
}

TEST_F(SettingsTest, SwitchingAndUpdatingConnections) {
  const ChatSummary chat = new_chat();
  // The same id with a new address updates the existing row, so the chat's draft follows to the
  // new server.
  const ConnectionInfo moved{first_connection.id, "https://moved.example", true, true};
  ASSERT_TRUE(save_connection_record(*store, Preferences{"it", "dark", 99, ""}, moved));
  EXPECT_EQ(load_current_connection(*store).value(), moved);
  EXPECT_EQ(get_chat_draft(*store, chat.id)->server_url, "https://moved.example");
  EXPECT_EQ(load_preferences(*store)->locale, "it");

  const ConnectionInfo second{"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa", "http://second", false, false};
  ASSERT_TRUE(save_connection_record(*store, Preferences{}, second));
  EXPECT_EQ(load_current_connection(*store).value(), second);
  EXPECT_EQ(get_chat_draft(*store, chat.id)->server_url, "https://moved.example");  // rows are kept

  // Without a connection only the preferences change, and the current one stays selected.
  ASSERT_TRUE(save_connection_record(*store, Preferences{"pl", "system", 1, ""}, std::nullopt));
  EXPECT_EQ(load_current_connection(*store).value(), second);
  EXPECT_EQ(load_preferences(*store)->locale, "pl");

  // The meta value holds the id of the current connection; an id with no row loads as no
  // connection, not as an error.
  ASSERT_TRUE(set_meta(*store, "connection", "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb"));
  EXPECT_EQ(load_current_connection(*store).value(), std::nullopt);
}

TEST_F(SettingsTest, MetaValuesAreReplaced) {
  ASSERT_TRUE(set_meta(*store, "server_operations", "[]"));
  ASSERT_TRUE(set_meta(*store, "server_operations", "[1]"));
  EXPECT_EQ(get_meta(*store, "server_operations").value(), "[1]");
}

}  // namespace
}  // namespace tavrin::chat
