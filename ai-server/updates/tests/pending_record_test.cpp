/*
 * Tests the record of a pending update at two levels. The plain tests cover its text: what
 * parse_pending_update accepts, and that the written form reads back. The fixture tests run the
 * helpers that finish an update, and check together what those must keep in step: the record file,
 * the operation, the update_pending flag and the shared `updating` flag.
 */
#include "ai-server/updates/updates.hpp"

#include "ai-server/updates/tests/update_support.hpp"

namespace tavrin::testing {
namespace {

using namespace tavrin::server;

TEST(PendingRecord, ReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    bool record;  // a record (else none) when read
    bool corrupt;
  };
  // The valid text that several cases extend: trailing white space is accepted after it, any other
  // character is not.
  const std::string good = R"({"operation":"o","transaction":"t","maintenance":true,"drain_started":17})";
  // The array form gives the four values in the order operation, transaction, maintenance,
  // drain_started, and needs exactly four. "null" means no record, whereas empty text is corrupt.
  // drain_started must be written as a plain unsigned integer: 1e3 is refused although it equals
  // 1000, and 18446744073709551616 is one more than 64 bits can hold.
  const std::vector<Case> cases{
      {"object", good, true, false},
      {"white space after", good + " \n\t", true, false},
      {"extra member skipped", R"({"operation":"o","x":{"y":[1]},"transaction":"t","maintenance":true,"drain_started":17})",
       true, false},
      {"array form", R"(["o","t",true,17])", true, false},
      {"null", "null", false, false},
      {"null and spaces", " null \n", false, false},
      {"empty file", "", false, true},
      {"missing drain_started", R"({"operation":"o","transaction":"t","maintenance":true})", false, true},
      {"member twice",
       R"({"operation":"o","operation":"p","transaction":"t","maintenance":true,"drain_started":17})", false, true},
      {"drain_started -1", R"({"operation":"o","transaction":"t","maintenance":true,"drain_started":-1})", false,
       true},
      {"drain_started 1.5", R"({"operation":"o","transaction":"t","maintenance":true,"drain_started":1.5})", false,
       true},
      {"drain_started 1e3", R"({"operation":"o","transaction":"t","maintenance":true,"drain_started":1e3})", false,
       true},
      {"drain_started past 64 bits",
       R"({"operation":"o","transaction":"t","maintenance":true,"drain_started":18446744073709551616})", false, true},
      {"operation null", R"({"operation":null,"transaction":"t","maintenance":true,"drain_started":17})", false,
       true},
      {"maintenance as text", R"({"operation":"o","transaction":"t","maintenance":"true","drain_started":17})",
       false, true},
      {"array of three", R"(["o","t",true])", false, true},
      {"array of five", R"(["o","t",true,17,1])", false, true},
      {"text after the value", good + " x", false, true},
      {"a list", "[]", false, true},
  };
  for (const auto& c : cases) {
    auto read = parse_pending_update(c.text);
    if (c.corrupt) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().code, "STORAGE_CORRUPT") << c.name;
      EXPECT_EQ(read.error().status, 503) << c.name;
      // A corrupt reading holds no value, so the checks below must not touch it.
      continue;
    }
    ASSERT_TRUE(read) << c.name;
    // Two levels: `read` tells whether the text was valid, the optional inside it whether there is
    // a record.
    EXPECT_EQ(read->has_value(), c.record) << c.name;
    if (c.record) {
      EXPECT_EQ(**read, (Pending{"o", "t", true, 17})) << c.name;
    }
  }
}

TEST(PendingRecord, WrittenFormReadsBack) {
  const Pending record{"op-id", "tx-id", false, 0};
  const std::string text = write_pending_update_json(record);
  // Compared byte for byte: two-space indent, members in this order, no newline at the end.
  EXPECT_EQ(text, "{\n  \"operation\": \"op-id\",\n  \"transaction\": \"tx-id\",\n  \"maintenance\": false,\n"
                  "  \"drain_started\": 0\n}");
  EXPECT_EQ(parse_pending_update(text).value(), record);
}

class PendingHelpers : public UpdateTest {};

// Each outcome must clear the record and both flags; they differ only in the operation's final
// status. A cancellation is told from a failure by its code, since both arrive as errors with
// status 409.
TEST_F(PendingHelpers, FinishUpdateByOutcome) {
  using Outcome = std::expected<json::Value, ApiError>;
  struct Case {
    std::string name;
    Outcome outcome;
    std::string status;
  };
  const std::vector<Case> cases{
      {"cancelled", std::unexpected(ApiError{"OPERATION_CANCELLED", 409}), "cancelled"},
      {"drain timeout", std::unexpected(ApiError{"UPDATE_DRAIN_TIMEOUT", 409}), "failed"},
      {"result", Outcome(json::Value(json::Object{{"outcome", "completed"}})), "completed"},
  };
  for (const auto& c : cases) {
    // Staged anew in each round, because finishing the previous one emptied the record.
    const auto record = stage_record("tx", true, 5);
    ASSERT_TRUE(finish_update(state, record, c.outcome)) << c.name;
    EXPECT_EQ(operation(record.operation).status, c.status) << c.name;
    EXPECT_EQ(pending_text(), "null") << c.name;
    EXPECT_FALSE(state.update_pending->load());
    // Taken last in the loop body, so it is released before the next round calls finish_update.
    std::lock_guard lock(state.shared->mutex);
    EXPECT_FALSE(state.shared->value.updating);
  }
}

TEST_F(PendingHelpers, ConfirmedCancelNeedsTheRecordsTransactionCancelled) {
  const auto record = stage_record("tx", true, 5);
  const auto before = pending_text();
  struct Case {
    std::string name;
    std::optional<updater::Transaction> transaction;
  };
  // One case for each way to miss: no transaction at all, the right id in the wrong phase, the
  // right phase under another id.
  const std::vector<Case> refused{
      {"none", std::nullopt},
      {"still ready", test_support::StandinUpdater::transaction("tx", "ready")},
      {"another id", test_support::StandinUpdater::transaction("other", "cancelled")},
  };
  for (const auto& c : refused) {
    auto finished = finish_confirmed_cancel(state, record, c.transaction, "UPDATE_DRAIN_TIMEOUT");
    ASSERT_FALSE(finished) << c.name;
    EXPECT_EQ(finished.error().code, "UPDATER_PROTOCOL_INVALID") << c.name;
    // A refusal must change nothing: the file keeps its exact text, the operation goes on running
    // and the flag stays set.
    EXPECT_EQ(pending_text(), before) << c.name;
    EXPECT_EQ(operation(record.operation).status, "running") << c.name;
    EXPECT_TRUE(state.update_pending->load());
  }
  // The same record succeeds once both id and phase match, which shows that the refusals above
  // left it usable.
  ASSERT_TRUE(finish_confirmed_cancel(state, record, test_support::StandinUpdater::transaction("tx", "cancelled"),
                                      "UPDATE_DRAIN_TIMEOUT"));
  const auto op = operation(record.operation);
  // The code passed in decides the status. The phase is "cancelled", yet the operation counts as
  // failed because the drain timed out.
  EXPECT_EQ(op.status, "failed");
  EXPECT_EQ(op.error.value_or(""), "UPDATE_DRAIN_TIMEOUT");
  EXPECT_EQ(op.phase, "cancelled");
  EXPECT_EQ(pending_text(), "null");
}

TEST_F(PendingHelpers, RecordingOnAMissingOperation) {
  // No operation "gone" was created, so the transaction has nothing to be recorded on.
  const Pending record{"gone", "tx", false, 0};
  auto recorded = record_update_transaction(state, record, test_support::StandinUpdater::transaction("tx", "ready"));
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().code, "UNKNOWN_OPERATION");
  EXPECT_EQ(recorded.error().status, 400);
}

}  // namespace
}  // namespace tavrin::testing
