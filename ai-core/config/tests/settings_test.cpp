/*
 * Checks the server settings along the path from JSON text to a validated record. The first tests
 * pin the written form and show that object and array forms read to equal records; the fault table
 * then fixes the category, path and message of a refused read. Reading checks shape and type only,
 * while validate_settings checks ranges afterwards, so a value such as port 0 passes the one and
 * fails the other. The last tests cover the lookup of a member by name and the HTTP status that
 * decode_json_body gives to a fault. Most cases start from default_settings or a complete text and
 * change one thing, so that a failure points to that change.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ai-core/front_door/body_decoding.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-core/tests/record_cases.hpp"

namespace {

using namespace tavrin;
using json::FaultCategory;

// The exact pretty form, in the declared order of the members and without a final newline.
// PrettyRoundTripKeepsBytesAndOrder compares with it too, so a new member or a changed default has
// to be entered here.
constexpr std::string_view default_settings_json = R"({
  "update_drain_timeout_seconds": 900,
  "update_health_timeout_seconds": 120,
  "update_prereleases": false,
  "diagnostic_logs": false,
  "revision": 1,
  "name": "Tavrin AI Server",
  "access": "local",
  "port": 32180,
  "default_model": null,
  "result_retention_seconds": 1800,
  "metadata_retention_seconds": 86400,
  "max_queue": 64,
  "max_per_client": 16,
  "max_memory_bytes": 134217728,
  "request_timeout_seconds": 1200,
  "queue_timeout_seconds": 1800,
  "idle_timeout_seconds": 300,
  "require_client_keys": false,
  "allowed_hosts": []
})";

// The 14 keys without defaults, with values unlike the defaults.
constexpr std::string_view required_only = R"({"revision":7,"name":"n","access":"network","port":8080,)"
                                           R"("result_retention_seconds":60,"metadata_retention_seconds":86400,)"
                                           R"("max_queue":8,"max_per_client":2,"max_memory_bytes":1048576,)"
                                           R"("request_timeout_seconds":5,"queue_timeout_seconds":6,)"
                                           R"("idle_timeout_seconds":0,"require_client_keys":true,"allowed_hosts":["a"]})";

// Changes the first occurrence only, in a copy of the text. A missing pattern is reported as a
// failure, because otherwise a case would quietly run on the unchanged text. Replacing "{" puts a
// new member at the front, since the first brace opens the record.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(SettingsForms, DefaultsWrittenExactly) {
  const Settings settings = default_settings();
  EXPECT_EQ(json::to_pretty(settings), default_settings_json);
  // The byte count backs up the comparison above: if the expected text were edited along with the
  // writer, the size would still have to be changed on purpose.
  EXPECT_EQ(json::to_pretty(settings).size(), 555u);
  EXPECT_EQ(json::to_compact(settings),
            R"({"update_drain_timeout_seconds":900,"update_health_timeout_seconds":120,"update_prereleases":false,)"
            R"("diagnostic_logs":false,"revision":1,"name":"Tavrin AI Server","access":"local","port":32180,)"
            R"("default_model":null,"result_retention_seconds":1800,"metadata_retention_seconds":86400,)"
            R"("max_queue":64,"max_per_client":16,"max_memory_bytes":134217728,"request_timeout_seconds":1200,)"
            R"("queue_timeout_seconds":1800,"idle_timeout_seconds":300,"require_client_keys":false,"allowed_hosts":[]})");
  const json::Value value = json::to_value(settings);
  ASSERT_TRUE(value.is_object());
  // The 19 members are the 14 required ones, the four with defaults, and default_model, which may
  // be absent. Checking the first and the last key shows that the generic value keeps the declared
  // order as well.
  ASSERT_EQ(value.as_object().size(), 19u);
  EXPECT_EQ(value.as_object().begin()->key(), "update_drain_timeout_seconds");
  EXPECT_EQ((value.as_object().end() - 1)->key(), "allowed_hosts");
  EXPECT_TRUE(validate_settings(settings));
}

TEST(SettingsForms, RequiredKeysOnlyTakeTheFourDefaults) {
  auto read = json::read_json<Settings>(required_only);
  ASSERT_TRUE(read) << read.error().diagnostic();
  // The text names none of the next five members, so their values come from the reader. The ones
  // after them differ from the defaults, which shows that they were taken from the text.
  EXPECT_EQ(read->update_drain_timeout_seconds, 900u);
  EXPECT_EQ(read->update_health_timeout_seconds, 120u);
  EXPECT_FALSE(read->update_prereleases);
  EXPECT_FALSE(read->diagnostic_logs);
  EXPECT_FALSE(read->default_model);
  EXPECT_EQ(read->revision, 7u);
  EXPECT_EQ(read->access, AccessMode::network);
  EXPECT_EQ(read->port, 8080);
  EXPECT_EQ(read->allowed_hosts, std::vector<std::string>{"a"});

  // null and absence read the same; the key is always written.
  auto with_null = json::read_json<Settings>(replace(std::string(required_only), "{", R"({"default_model":null,)"));
  ASSERT_TRUE(with_null) << with_null.error().diagnostic();
  EXPECT_EQ(*with_null, *read);
  EXPECT_NE(json::to_compact(*read).find(R"("default_model":null)"), std::string::npos);
}

TEST(SettingsForms, ArrayFormMatchesObjectForm) {
  Settings full = default_settings();
  full.default_model = "m";
  full.allowed_hosts = {"a.example", "B.EXAMPLE"};
  full.access = AccessMode::network;
  full.update_prereleases = true;
  // An array has no names, so each value is found by its position in the declared order: "m" is
  // the ninth element and lands in default_model. Moving a member in the declaration would change
  // the meaning of such a text.
  const std::string array =
      R"([900,120,true,false,1,"Tavrin AI Server","network",32180,"m",1800,86400,64,16,134217728,1200,1800,300,false,["a.example","B.EXAMPLE"]])";
  auto read = json::read_json<Settings>(array);
  ASSERT_TRUE(read) << read.error().diagnostic();
  EXPECT_EQ(*read, full);
  auto from_object = json::read_json<Settings>(json::to_compact(full));
  ASSERT_TRUE(from_object);
  EXPECT_EQ(*from_object, full);
}

TEST(SettingsForms, PrettyRoundTripKeepsBytesAndOrder) {
  Settings full = default_settings();
  // The quotes and the newline must be escaped on writing and restored on reading. Together with
  // the non-ASCII text below, they would show any difference between what is written and what is
  // read.
  full.default_model = "qwen \"3\"\n";
  full.allowed_hosts = {"h\u00e9te", "x"};
  full.name = "\u00e9\u00e9";
  const std::string pretty = json::to_pretty(full);
  auto read = json::read_json<Settings>(pretty);
  ASSERT_TRUE(read) << read.error().diagnostic();
  EXPECT_EQ(json::to_pretty(*read), pretty);
  EXPECT_EQ(pretty.back(), '}');

  // A hand-written file with every member, in another order and with other
  // spacing, comes back in declared order.
  const std::string hand = "  {\"allowed_hosts\" : [ ],\n\t\"require_client_keys\":false, \"idle_timeout_seconds\":300,"
                           "\"update_prereleases\":false,\"queue_timeout_seconds\":1800,\"request_timeout_seconds\":1200,"
                           "\"max_memory_bytes\":134217728,\"default_model\":null,\"max_per_client\":16,\"max_queue\":64,"
                           "\"update_health_timeout_seconds\":120,\"metadata_retention_seconds\":86400,"
                           "\"result_retention_seconds\":1800,\"port\":32180,\"diagnostic_logs\":false,\"access\":\"local\","
                           "\"name\":\"Tavrin AI Server\",\"revision\":1,\"update_drain_timeout_seconds\":900}\r\n";
  auto rewritten = json::read_json<Settings>(hand);
  ASSERT_TRUE(rewritten) << rewritten.error().diagnostic();
  EXPECT_EQ(json::to_pretty(*rewritten), default_settings_json);
}

using record_cases::ReadFault;

class SettingsReadFaults : public ::testing::TestWithParam<ReadFault> {};

// The path tells where reading stopped: "." for the record as a whole, a member name for its
// value, and allowed_hosts[1] for the second element of a list.
TEST_P(SettingsReadFaults, RefusedWithCategoryAndPath) {
  const auto& c = GetParam();
  auto read = json::read_json<Settings>(c.text);
  // Stops the case here if the text was read after all, because the checks below need an error to
  // look at.
  ASSERT_FALSE(read) << c.text;
  EXPECT_EQ(read.error().category, c.category) << read.error().diagnostic();
  EXPECT_EQ(json::path_text(read.error().path), c.path) << read.error().diagnostic();
  // Only a part of the message is compared. An empty expected text is found in any message, so
  // those cases check just the category and the path.
  EXPECT_NE(read.error().message.find(c.message), std::string::npos) << read.error().diagnostic();
}

// A string copy of the view, so that the cases below can append to it and cut it.
const std::string required(required_only);

// The empty array reports length 4 because the first four members have defaults, so the fifth,
// revision, is the first one missed. The duplicate case also lacks allowed_hosts, yet the second
// port is what gets reported. The number 18446744073709551616 is 2^64, one more than 64 bits can
// hold. The truncated text ends inside the access word, after "netwo, which makes it an
// end-of-input fault at access. Too few elements are a data fault, but too many are a syntax
// fault.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsReadFaults,
    ::testing::Values(
        ReadFault{"empty_object", "{}", FaultCategory::data, ".", "missing field `revision`"},
        ReadFault{"duplicate_key", replace(required, R"("allowed_hosts":["a"])", R"("port":1)"),
                  FaultCategory::data, ".", "duplicate field `port`"},
        ReadFault{"missing_last", replace(required, R"(,"allowed_hosts":["a"])", ""), FaultCategory::data, ".",
                  "missing field `allowed_hosts`"},
        ReadFault{"unknown_key", replace(required, "{", R"({"Port":1,)"), FaultCategory::data, "Port",
                  "unknown field `Port`, expected one of `update_drain_timeout_seconds`"},
        ReadFault{"defaulted_given_null", replace(required, "{", R"({"update_prereleases":null,)"),
                  FaultCategory::data, "update_prereleases", "invalid type: null"},
        ReadFault{"required_given_null", replace(required, R"("revision":7)", R"("revision":null)"),
                  FaultCategory::data, "revision", "invalid type: null"},
        ReadFault{"access_capital", replace(required, R"("network")", R"("Local")"), FaultCategory::data, "access",
                  "unknown variant `Local`"},
        ReadFault{"access_number", replace(required, R"("network")", "1"), FaultCategory::syntax, "access", ""},
        ReadFault{"access_null", replace(required, R"("network")", "null"), FaultCategory::syntax, "access", ""},
        ReadFault{"access_object_other_word", replace(required, R"("network")", R"({"remote":null})"),
                  FaultCategory::data, "access", "unknown variant `remote`"},
        ReadFault{"port_too_wide", replace(required, "8080", "70000"), FaultCategory::data, "port", "out of range"},
        ReadFault{"port_fraction", replace(required, "8080", "80.0"), FaultCategory::data, "port", "floating"},
        ReadFault{"port_exponent", replace(required, "8080", "8e1"), FaultCategory::data, "port", "floating"},
        ReadFault{"revision_negative", replace(required, R"("revision":7)", R"("revision":-1)"),
                  FaultCategory::data, "revision", "unsigned"},
        ReadFault{"revision_beyond_64_bits", replace(required, R"("revision":7)", R"("revision":18446744073709551616)"),
                  FaultCategory::data, "revision", ""},
        ReadFault{"revision_as_text", replace(required, R"("revision":7)", R"("revision":"7")"), FaultCategory::data,
                  "revision", "invalid type: string"},
        ReadFault{"default_model_number", replace(required, "{", R"({"default_model":3,)"), FaultCategory::data,
                  "default_model", "invalid type"},
        ReadFault{"host_not_text", replace(required, R"(["a"])", R"(["a",2])"), FaultCategory::data,
                  "allowed_hosts[1]", "invalid type"},
        ReadFault{"hosts_null", replace(required, R"(["a"])", "null"), FaultCategory::data, "allowed_hosts",
                  "invalid type"},
        ReadFault{"empty_array", "[]", FaultCategory::data, ".", "invalid length 4, expected struct Settings with 19 elements"},
        ReadFault{"fifteen_elements", "[900,120,false,false,1,\"n\",\"local\",1,null,1,86400,1,1,1048576,1]",
                  FaultCategory::data, ".", "invalid length 15, expected struct Settings with 19 elements"},
        ReadFault{"twenty_elements",
                  R"([900,120,false,false,1,"n","local",1,null,1,86400,1,1,1048576,1,1,0,false,[],0])",
                  FaultCategory::syntax, ".", ""},
        ReadFault{"not_a_record", "null", FaultCategory::data, ".", "struct Settings with 19 elements"},
        ReadFault{"trailing_value", required + " {}", FaultCategory::syntax, ".", ""},
        ReadFault{"truncated", required.substr(0, 40), FaultCategory::eof, "access", ""}),
    [](const auto& info) { return info.param.name; });

TEST(SettingsForms, AccessWordObjectFormIsRead) {
  // The word may also come as an object with that word as its only key and null as its value. It
  // is written back as the plain word.
  auto read = json::read_json<Settings>(replace(std::string(required_only), R"("network")", R"({"network":null})"));
  ASSERT_TRUE(read) << read.error().diagnostic();
  EXPECT_EQ(read->access, AccessMode::network);
  EXPECT_NE(json::to_compact(*read).find(R"("access":"network")"), std::string::npos);
  EXPECT_EQ(json::word_of(AccessMode::local), "local");
  EXPECT_EQ(json::word_value<AccessMode>("network"), AccessMode::network);
  // The lookup respects case, so a capital letter gives no value and not the nearest word.
  EXPECT_FALSE(json::word_value<AccessMode>("Network"));
}

// One change to the default settings and the verdict expected for it. Since the defaults
// themselves pass, a refusal must come from the change.
struct Bound {
  std::string name;
  std::function<void(Settings&)> change;
  bool valid;
};

class SettingsBounds : public ::testing::TestWithParam<Bound> {};

TEST_P(SettingsBounds, ValidatorAtItsBounds) {
  Settings settings = default_settings();
  GetParam().change(settings);
  // The copy is taken after the change and compared after validation, so a validator that
  // corrected or clamped a value would be caught.
  const Settings before = settings;
  const auto verdict = validate_settings(settings);
  EXPECT_EQ(settings, before);
  if (GetParam().valid) {
    EXPECT_TRUE(verdict);
  } else {
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().code, "INVALID_SETTINGS");
    // Code and message are the same word, so the error does not tell which member was refused.
    EXPECT_EQ(verdict.error().message, "INVALID_SETTINGS");
  }
}

// The entries are all equal, so the two cases that use this differ only in their count. That 32 of
// them pass also shows that repeated hosts are accepted.
std::vector<std::string> hosts(std::size_t count) { return std::vector<std::string>(count, "h"); }

// Ranges are tried on both sides of their ends where both can be tried, such as 29 and 30 for the
// drain timeout. Three rules are not plain ranges: max_per_client is bounded by max_queue, so 64
// passes and 65 fails with the default queue; metadata retention refuses both 86399 and 86401
// around its default 86400; and the idle timeout takes 0 or 10 to 86400, with 1 to 9 refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsBounds,
    ::testing::Values(
        Bound{"port_0", [](Settings& s) { s.port = 0; }, false},
        Bound{"port_1", [](Settings& s) { s.port = 1; }, true},
        Bound{"port_65535", [](Settings& s) { s.port = 65535; }, true},
        Bound{"drain_29", [](Settings& s) { s.update_drain_timeout_seconds = 29; }, false},
        Bound{"drain_30", [](Settings& s) { s.update_drain_timeout_seconds = 30; }, true},
        Bound{"drain_86400", [](Settings& s) { s.update_drain_timeout_seconds = 86400; }, true},
        Bound{"drain_86401", [](Settings& s) { s.update_drain_timeout_seconds = 86401; }, false},
        Bound{"health_29", [](Settings& s) { s.update_health_timeout_seconds = 29; }, false},
        Bound{"health_600", [](Settings& s) { s.update_health_timeout_seconds = 600; }, true},
        Bound{"health_601", [](Settings& s) { s.update_health_timeout_seconds = 601; }, false},
        Bound{"name_empty", [](Settings& s) { s.name = ""; }, false},
        Bound{"name_128", [](Settings& s) { s.name = std::string(128, 'n'); }, true},
        Bound{"name_129", [](Settings& s) { s.name = std::string(129, 'n'); }, false},
        Bound{"name_64_two_byte_characters",
              [](Settings& s) {
                // The default name has to go first, or it would add to the length. Each character
                // takes two bytes in UTF-8, so 64 of them make 128 bytes, the same length as the
                // longest accepted ASCII name.
                s.name.clear();
                for (int i = 0; i < 64; ++i) s.name += "\u00e9";
              },
              true},
        Bound{"name_blank_untrimmed", [](Settings& s) { s.name = " \t"; }, true},
        Bound{"queue_0", [](Settings& s) { s.max_queue = 0; }, false},
        Bound{"queue_4096", [](Settings& s) { s.max_queue = 4096; }, true},
        Bound{"queue_4097", [](Settings& s) { s.max_queue = 4097; }, false},
        Bound{"per_client_0", [](Settings& s) { s.max_per_client = 0; }, false},
        Bound{"per_client_equal_queue", [](Settings& s) { s.max_per_client = s.max_queue; }, true},
        Bound{"per_client_above_queue", [](Settings& s) { s.max_per_client = s.max_queue + 1; }, false},
        Bound{"memory_1048575", [](Settings& s) { s.max_memory_bytes = 1'048'575; }, false},
        Bound{"memory_1048576", [](Settings& s) { s.max_memory_bytes = 1'048'576; }, true},
        Bound{"memory_2147483648", [](Settings& s) { s.max_memory_bytes = 2'147'483'648; }, true},
        Bound{"memory_2147483649", [](Settings& s) { s.max_memory_bytes = 2'147'483'649; }, false},
        Bound{"result_retention_0", [](Settings& s) { s.result_retention_seconds = 0; }, false},
        Bound{"result_retention_86400", [](Settings& s) { s.result_retention_seconds = 86400; }, true},
        Bound{"result_retention_86401", [](Settings& s) { s.result_retention_seconds = 86401; }, false},
        Bound{"metadata_86399", [](Settings& s) { s.metadata_retention_seconds = 86399; }, false},
        Bound{"metadata_86401", [](Settings& s) { s.metadata_retention_seconds = 86401; }, false},
        Bound{"request_timeout_0", [](Settings& s) { s.request_timeout_seconds = 0; }, false},
        Bound{"request_timeout_86401", [](Settings& s) { s.request_timeout_seconds = 86401; }, false},
        Bound{"queue_timeout_0", [](Settings& s) { s.queue_timeout_seconds = 0; }, false},
        Bound{"queue_timeout_86400", [](Settings& s) { s.queue_timeout_seconds = 86400; }, true},
        Bound{"queue_timeout_86401", [](Settings& s) { s.queue_timeout_seconds = 86401; }, false},
        Bound{"idle_0", [](Settings& s) { s.idle_timeout_seconds = 0; }, true},
        Bound{"idle_1", [](Settings& s) { s.idle_timeout_seconds = 1; }, false},
        Bound{"idle_9", [](Settings& s) { s.idle_timeout_seconds = 9; }, false},
        Bound{"idle_10", [](Settings& s) { s.idle_timeout_seconds = 10; }, true},
        Bound{"idle_86400", [](Settings& s) { s.idle_timeout_seconds = 86400; }, true},
        Bound{"idle_86401", [](Settings& s) { s.idle_timeout_seconds = 86401; }, false},
        Bound{"hosts_32", [](Settings& s) { s.allowed_hosts = hosts(32); }, true},
        Bound{"hosts_33", [](Settings& s) { s.allowed_hosts = hosts(33); }, false},
        Bound{"host_253", [](Settings& s) { s.allowed_hosts = {std::string(253, 'a')}; }, true},
        Bound{"host_254", [](Settings& s) { s.allowed_hosts = {std::string(254, 'a')}; }, false},
        Bound{"host_empty", [](Settings& s) { s.allowed_hosts = {"ok", ""}; }, false},
        Bound{"host_with_port", [](Settings& s) { s.allowed_hosts = {"a.example:8080"}; }, false},
        Bound{"host_with_user", [](Settings& s) { s.allowed_hosts = {"me@a.example"}; }, false},
        Bound{"host_with_space", [](Settings& s) { s.allowed_hosts = {"a example"}; }, false},
        Bound{"host_with_slash", [](Settings& s) { s.allowed_hosts = {"a.example/x"}; }, false},
        Bound{"host_last_entry_bad", [](Settings& s) { s.allowed_hosts = {"a", "b", "c:"}; }, false},
        Bound{"host_upper_case", [](Settings& s) { s.allowed_hosts = {"SERVER.LAN"}; }, true},
        Bound{"host_tab_and_non_ascii", [](Settings& s) { s.allowed_hosts = {"a\tb", "h\u00f4te"}; }, true},
        Bound{"unchecked_members",
              [](Settings& s) {
                // These members are set to unusual values together and the record still passes, so
                // the validator places no limit on them. A rule added for one of them would turn
                // this case around.
                s.revision = 0;
                s.access = AccessMode::network;
                s.default_model = "";
                s.require_client_keys = true;
                s.update_prereleases = true;
                s.diagnostic_logs = true;
              },
              true}),
    [](const auto& info) { return info.param.name; });

TEST(SettingsFieldIndex, KnownKeysAndTheUnknownKeyText) {
  // The index counts from 0 in the declared order, the same order that the array form uses. The
  // last of the 19 members therefore has index 18.
  EXPECT_EQ(settings_field_index("update_drain_timeout_seconds"), 0u);
  EXPECT_EQ(settings_field_index("revision"), 4u);
  EXPECT_EQ(settings_field_index("default_model"), 8u);
  EXPECT_EQ(settings_field_index("allowed_hosts"), 18u);
  // Names are matched with their case, so "Revision" is unknown although "revision" is index 4.
  // The error text lists every known name in declared order and has to grow with each new member.
  auto unknown = settings_field_index("Revision");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            "unknown field `Revision`, expected one of `update_drain_timeout_seconds`, "
            "`update_health_timeout_seconds`, `update_prereleases`, `diagnostic_logs`, `revision`, `name`, "
            "`access`, `port`, `default_model`, `result_retention_seconds`, `metadata_retention_seconds`, "
            "`max_queue`, `max_per_client`, `max_memory_bytes`, `request_timeout_seconds`, "
            "`queue_timeout_seconds`, `idle_timeout_seconds`, `require_client_keys`, `allowed_hosts`");
}

// The settings route decodes its body before any check of its own.
TEST(SettingsBody, StatusOfEachRejection) {
  struct Case {
    std::string name;
    std::string body;
    int status;  // 0: decoded
  };
  // The compact form has no space after a colon or comma, and the number 32180 and the word
  // "local" each occur once in it, so each replacement hits the intended value.
  const std::string base = json::to_compact(default_settings());
  for (const auto& c : {
           // The status follows the category of the fault: a wrong value for a member, such as
           // port 70000, gives 422, while a number in place of the access word is a syntax fault
           // and gives 400. Port 0 decodes, because its range is checked only by
           // validate_settings.
           Case{"defaults", base, 0},
           Case{"port_fraction", replace(base, "32180", "80.0"), 422},
           Case{"port_too_wide", replace(base, "32180", "70000"), 422},
           Case{"access_capitals", replace(base, R"("local")", R"("LOCAL")"), 422},
           Case{"access_number", replace(base, R"("local")", "2"), 400},
           Case{"access_object", replace(base, R"("local")", R"({"network":null})"), 0},
           Case{"port_zero_reads", replace(base, "32180", "0"), 0},
       }) {
    auto decoded = decode_json_body<Settings>("application/json", c.body);
    if (c.status == 0) {
      // The message is built only when the expectation fails, so the error is not touched for a
      // body that was decoded.
      EXPECT_TRUE(decoded) << c.name << ": " << decoded.error().diagnostic;
    } else {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error().status(), c.status) << c.name << ": " << decoded.error().diagnostic;
      // Both statuses carry the same code, so a client can tell the two kinds of rejection apart
      // by the status but not by the code.
      EXPECT_EQ(decoded.error().api_error().code, "INVALID_REQUEST") << c.name;
    }
  }
}

}  // namespace
