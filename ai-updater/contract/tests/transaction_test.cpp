/*
 * Pins down the stored form of the journal record and the rules drawn from its phase. Records are
 * written from `sample` and compared byte for byte, then read back; the reading rules are tested
 * by editing one fragment of `kFull` at a time, so each refusal has a single cause. The phase
 * tests go through `is_terminal_phase` and `blocks_new_transaction` with the same list, because
 * the two answers are not simply opposites.
 */
#include <gtest/gtest.h>

#include "ai-updater/contract/transaction.hpp"
#include "ai-updater/contract/tests/contract_test_support.hpp"

using namespace tavrin::updater;
using contract_support::replace;

namespace {

// The rollback flags are true on purpose: a flag lost on the way would come back as false and
// break the comparison after the round trip. `chat_held` stays unset, so the expected text has no
// such key.
Transaction sample() {
  Transaction t;
  t.id = "1b4e28ba-2fa1-4d2b-883f-0016d3cca427";
  t.previous_version = "1.0.4";
  t.version = "1.0.5";
  t.channel = "stable";
  t.phase = "recovered";
  t.error = "UPDATE_HEALTH_CHECK_FAILED";
  t.bytes = 73400320;
  t.total = 73400320;
  t.created_at = 1760000000;
  t.updated_at = 1760000123;
  t.health_timeout_seconds = 120;
  t.install_started = t.rollback_attempted = t.rollback_installed = t.rollback_restored = true;
  t.worker_pid = 4242;
  return t;
}

// The smallest valid values, with every nullable key written out. Fragments passed to `replace`
// must match this text exactly, including their commas, or the edit would not produce the intended
// record.
const std::string kFull =
    R"({"id":"a","previous_version":"1.0.4","version":"1.0.5","channel":"stable","phase":"downloading",)"
    R"("error":null,"bytes":0,"total":0,"created_at":1,"updated_at":2,"health_timeout_seconds":120,)"
    R"("install_started":false,"rollback_attempted":false,"rollback_installed":false,"rollback_restored":false,)"
    R"("worker_pid":null})";

}  // namespace

TEST(Transaction, WrittenCompactInTableOrderAndReadBack) {
  const auto text = serialize_transaction(sample());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"id":"1b4e28ba-2fa1-4d2b-883f-0016d3cca427","previous_version":"1.0.4","version":"1.0.5",)"
            R"("channel":"stable","phase":"recovered","error":"UPDATE_HEALTH_CHECK_FAILED","bytes":73400320,)"
            R"("total":73400320,"created_at":1760000000,"updated_at":1760000123,"health_timeout_seconds":120,)"
            R"("install_started":true,"rollback_attempted":true,"rollback_installed":true,"rollback_restored":true,)"
            R"("worker_pid":4242})");
  EXPECT_EQ(parse_transaction_json(*text), sample());

  Transaction empty = sample();
  empty.error.reset();
  empty.worker_pid.reset();
  const auto nulls = serialize_transaction(empty);
  ASSERT_TRUE(nulls);
  EXPECT_NE(nulls->find(R"("error":null)"), std::string::npos);
  // An empty `worker_pid` is still written as null, and it ends the text because `chat_held`, the
  // member after it, is left out when unset.
  EXPECT_TRUE(nulls->ends_with(R"(,"worker_pid":null})")) << *nulls;
}

TEST(Transaction, AbsentKeysTakeTheirDefaultsOrRefuse) {
  const auto without_rollback_flags = replace(kFull, R"(,"rollback_installed":false,"rollback_restored":false)", "");
  const auto read = parse_transaction_json(without_rollback_flags);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->rollback_installed);
  EXPECT_FALSE(read->rollback_restored);

  const auto without_nullable = parse_transaction_json(replace(replace(kFull, R"("error":null,)", ""), R"(,"worker_pid":null)", ""));
  ASSERT_TRUE(without_nullable);
  EXPECT_FALSE(without_nullable->error);
  EXPECT_FALSE(without_nullable->worker_pid);

  // The `= false` in the struct is no default for reading: only keys named in `defaulted_members`
  // and nullable ones may be absent, so a record without `install_started` is refused.
  EXPECT_FALSE(parse_transaction_json(replace(kFull, R"("install_started":false,)", "")));
  EXPECT_FALSE(parse_transaction_json(replace(kFull, R"("rollback_attempted":false,)", "")));
  EXPECT_FALSE(parse_transaction_json(replace(kFull, R"("phase":"downloading",)", "")));
}

TEST(Transaction, RefusedRecords) {
  // Numbers must be plain integers that fit their member: 4294967296 is one more than 32 bits can
  // hold, and `1.0` and `1e2` are refused although their values are whole. An unknown key is
  // refused even when its value is null, and a repeated key even when both values agree.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"extra key", replace(kFull, "}", R"(,"note":"x"})")},
      {"extra key of null", replace(kFull, R"({"id")", R"({"x":null,"id")")},
      {"repeated key", replace(kFull, R"("bytes":0)", R"("bytes":0,"bytes":0)")},
      {"pid above 32 bits", replace(kFull, R"("worker_pid":null)", R"("worker_pid":4294967296)")},
      {"negative pid", replace(kFull, R"("worker_pid":null)", R"("worker_pid":-1)")},
      {"fraction", replace(kFull, R"("bytes":0)", R"("bytes":1.0)")},
      {"exponent", replace(kFull, R"("bytes":0)", R"("bytes":1e2)")},
      {"null phase", replace(kFull, R"("phase":"downloading")", R"("phase":null)")},
      {"null flag", replace(kFull, R"("install_started":false)", R"("install_started":null)")},
      {"text flag", replace(kFull, R"("install_started":false)", R"("install_started":"false")")},
      {"not an object", R"("downloading")"},
      {"trailing value", kFull + "{}"},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_transaction_json(text)) << name;
  EXPECT_TRUE(parse_transaction_json(replace(kFull, R"("worker_pid":null)", R"("worker_pid":4294967295)")));
  EXPECT_TRUE(parse_transaction_json(kFull + " \r\n\t"));
}

TEST(Transaction, ArrayFormNeedsAllSixteenValues) {
  // Values go by position, so the defaults for absent keys do not help here: the list of 15 lacks
  // only the nullable `worker_pid`, the list of 13 stops before `rollback_installed`, and both are
  // refused.
  const std::string sixteen =
      R"(["a","1.0.4","1.0.5","stable","ready",null,5,5,1,2,120,false,false,false,false,null])";
  const auto read = parse_transaction_json(sixteen);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->phase, "ready");
  EXPECT_EQ(read->bytes, 5u);
  EXPECT_FALSE(parse_transaction_json(R"(["a","1.0.4","1.0.5","stable","ready",null,5,5,1,2,120,false,false,false,false])"));
  EXPECT_FALSE(parse_transaction_json(R"(["a","1.0.4","1.0.5","stable","ready",null,5,5,1,2,120,false,false])"));
  EXPECT_FALSE(parse_transaction_json(R"(["a","1.0.4","1.0.5","stable","ready",null,5,5,1,2,120,false,false,false,false,null,1])"));
}

TEST(Transaction, TerminalPhasesAndWhatBlocksAStage) {
  struct Case {
    std::string phase;
    bool terminal;
    bool blocks;
  };
  // `reboot_required` and `recovery_required` are terminal and still block. Phases are compared
  // exactly, so `Completed` and the unknown `paused` count as unfinished and block as well.
  const std::vector<Case> cases{
      {"downloading", false, true},    {"ready", false, true},       {"applying", false, true},
      {"restarting", false, true},     {"recovering", false, true},  {"completed", true, false},
      {"failed", true, false},         {"cancelled", true, false},   {"recovered", true, false},
      {"reboot_required", true, true}, {"recovery_required", true, true},
      {"Completed", false, true},      {"paused", false, true},
  };
  for (const auto& c : cases) {
    Transaction t = sample();
    t.phase = c.phase;
    EXPECT_EQ(is_terminal_phase(t), c.terminal) << c.phase;
    EXPECT_EQ(blocks_new_transaction(t), c.blocks) << c.phase;
  }
  EXPECT_FALSE(blocks_new_transaction(std::nullopt));
}

TEST(Transaction, TextThatIsNotUtf8CannotBeWritten) {
  Transaction t = sample();
  // The bytes FF and FE occur nowhere in valid UTF-8, so the writer must return nothing instead of
  // a broken record.
  t.error = std::string("\xff\xfe");
  EXPECT_FALSE(serialize_transaction(t));
}
