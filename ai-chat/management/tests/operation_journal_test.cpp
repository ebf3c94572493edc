// The stored journal: its limits, its reading rules and which entries a
// connection may follow.
#include <gtest/gtest.h>

#include "ai-chat/management/tests/management_fixture.hpp"

namespace tavrin::chat::testing {
namespace {

using JournalTest = ManagementTest;

TEST_F(JournalTest, NoStoredValueIsAnEmptyJournal) {
  EXPECT_EQ(manage("journal").value(), json::Value(json::Array()));
  // Saving an empty journal stores an empty array, which is not the same as having no value.
  ASSERT_TRUE(save_operation_journal(*backend_->store, {}));
  EXPECT_EQ(stored_journal_text(), "[]");
}

TEST_F(JournalTest, TheStoredTextAndTheEntryCountAreBounded) {
  const std::string one = journal_of({journal_entry("completed", "http://a")});
  // Trailing spaces are valid JSON, so the text grows to exactly `max_journal_bytes` without
  // changing what it says. One more space is then refused for length alone.
  std::string padded = one + std::string(max_journal_bytes - one.size(), ' ');
  store_journal_text(padded);
  EXPECT_EQ(code_of(manage("journal")), "OK");
  store_journal_text(padded + " ");
  EXPECT_EQ(code_of(manage("journal")), "INVALID_OPERATION_JOURNAL");

  // The 128 copies share one reference, so the read accepts repeated references; the 129th entry
  // breaks the limit on the count.
  std::vector<json::Object> entries(128, journal_entry("completed", "http://a"));
  store_journal_text(journal_of(entries));
  ASSERT_EQ(code_of(manage("journal")), "OK");
  EXPECT_EQ(manage("journal")->as_array().size(), 128u);
  entries.push_back(journal_entry("completed", "http://a"));
  store_journal_text(journal_of(entries));
  EXPECT_EQ(code_of(manage("journal")), "INVALID_OPERATION_JOURNAL");
  // Nothing repairs it: the journal actions answer the same.
  EXPECT_EQ(code_of(manage("install", json::Object{{"offer", "o"}, {"plan_token", "p"}})), "INVALID_OPERATION_JOURNAL");
  EXPECT_EQ(code_of(manage("forget_operation", nullptr, {{"reference", "r"}})), "INVALID_OPERATION_JOURNAL");
}

TEST_F(JournalTest, EntriesAreReadByTheirRules) {
  json::Object extra = journal_entry("completed", "http://a");
  extra["newer_member"] = 1;
  json::Object no_error = journal_entry("failed", "http://a");
  // Either member may be missing and is then read as null, whereas the members removed in the
  // `broken` cases make the entry invalid.
  no_error.erase("error");
  no_error.erase("operation_id");
  const json::Object kept = journal_entry("rejected", "http://a");
  store_journal_text(journal_of({extra, no_error, kept}));
  auto read = manage("journal");
  ASSERT_TRUE(read) << read.error().code;
  ASSERT_EQ(read->as_array().size(), 3u);
  EXPECT_TRUE(read->as_array()[1].at("error").is_null());
  EXPECT_TRUE(read->as_array()[1].at("operation_id").is_null());
  EXPECT_FALSE(read->as_array()[0].as_object().contains("newer_member"));
  // The next save writes the ten members only, in their order.
  ASSERT_TRUE(manage("forget_operation", nullptr, {{"reference", no_error.at("reference")}}));
  // Forgetting `no_error` rewrites the whole journal, so `extra` also loses its unknown member
  // although it was not the one addressed.
  json::Object expected = extra;
  expected.erase("newer_member");
  EXPECT_EQ(stored_journal_text(), journal_of({expected, kept}));

  struct Case {
    std::string why;
    std::function<void(json::Object&)> edit;
  };
  // Each edit spoils one member of an otherwise good entry. It is stored after a valid one, so the
  // error shows that one bad entry fails the whole journal instead of being skipped.
  const std::vector<Case> broken{{"no parameters", [](json::Object& e) { e.erase("parameters"); }},
                                 {"negative created_at", [](json::Object& e) { e["created_at"] = -1; }},
                                 {"fractional created_at", [](json::Object& e) { e["created_at"] = 1.5; }},
                                 {"status not text", [](json::Object& e) { e["status"] = 3; }},
                                 {"no origin", [](json::Object& e) { e.erase("origin"); }}};
  for (const auto& c : broken) {
    json::Object entry = journal_entry("completed", "http://a");
    c.edit(entry);
    store_journal_text(journal_of({kept, entry}));
    EXPECT_EQ(code_of(manage("journal")), "INVALID_DATA") << c.why;
  }
  // Inserts just after the opening bracket, giving an incomplete entry followed by a good one.
  store_journal_text(journal_of({kept}).insert(1, "{\"status\":\"x\"},"));
  EXPECT_EQ(code_of(manage("journal")), "INVALID_DATA");
  const std::string text = journal_of({kept});
  // Cuts off the closing `}]` and writes a second `status` before closing again. Neither value is
  // preferred; the text is refused.
  store_journal_text(text.substr(0, text.size() - 2) + R"(,"status":"failed"}])");
  EXPECT_EQ(code_of(manage("journal")), "INVALID_DATA") << "a member given twice";
  store_journal_text(text + " x");
  EXPECT_EQ(code_of(manage("journal")), "INVALID_DATA");
  store_journal_text(R"({"not":"an array"})");
  EXPECT_EQ(code_of(manage("journal")), "INVALID_DATA");
}

// The comparison is exact, so "Completed" is open, and so are empty and unknown words. A status
// nobody foresaw is therefore still followed and not taken as finished.
TEST_F(JournalTest, OnlyTheFourLowerCaseEndsAreClosed) {
  for (const std::string status : {"failed", "rejected", "completed", "cancelled"})
    EXPECT_FALSE(operation_status_is_open(status)) << status;
  for (const std::string status : {"Completed", "tracking", "running", "unknown", "admission_unknown", "", "done"})
    EXPECT_TRUE(operation_status_is_open(status)) << status;
}

TEST_F(JournalTest, AnEntryIsFollowedOnlyThroughItsOwnServer) {
  // The current connection's id, but another server: not used.
  json::Object elsewhere = journal_entry("tracking", "http://elsewhere:1");
  // Both entries carry the current connection's id and differ in origin, so the origin decides
  // which one may be followed.
  elsewhere["connection_id"] = connection_id();
  json::Object here = journal_entry("tracking", peer_->url());
  here["connection_id"] = connection_id();
  store_journal_text(journal_of({elsewhere, here}));
  // The server lists only the operation of `here`, which matters for the last check.
  peer_->on("/api/v1/operations",
            test_support::answer(200, R"({"data":[{"id":")" + std::string(here.at("operation_id").as_string()) +
                                          R"(","status":"running"}]})"));
  EXPECT_EQ(code_of(manage("track", nullptr, {{"reference", elsewhere.at("reference")}})),
            "OPERATION_CONNECTION_REQUIRED");
  EXPECT_EQ(code_of(manage("track", nullptr, {{"reference", here.at("reference")}})), "OK");
  // A client registered for the reference serves it.
  backend_->operation_clients.emplace(std::string(elsewhere.at("reference").as_string()), backend_->current_client());
  // The registered client gets the request past the connection check. The server's list does not
  // hold this operation, so the code is now a different one.
  EXPECT_EQ(code_of(manage("track", nullptr, {{"reference", elsewhere.at("reference")}})), "UNKNOWN_OPERATION");
}

}  // namespace
}  // namespace tavrin::chat::testing
