/*
 * Pins down how JSON text becomes a described struct and goes back again. The small structs switch
 * on different member rules through static constexpr members, and BOOST_DESCRIBE_STRUCT gives the
 * codec the member list and its order. Texts go through `read_json`; a success is mostly written
 * again and compared with exact text, a refusal is checked by category, path or message. The tests
 * share only these types and the constant `full`, so they do not depend on the order they run in.
 */
#include <gtest/gtest.h>

#include <boost/describe.hpp>

#include "ai-core/json/record.hpp"

using namespace tavrin::json;

namespace codec_test {

// The enumerator names are the JSON words, case included: "Local" is a data fault in the cases
// below.
enum class Mode { local, network };
BOOST_DESCRIBE_ENUM(Mode, local, network)

struct Inner {
  std::uint16_t port = 0;
  std::optional<std::string> note;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (port, note))

struct Sample {
  // A text without `timeout` ends up with 900, because the member is listed in
  // `defaulted_members`. `{}` is still refused, since other members are not listed there.
  std::uint64_t timeout = 900;
  std::uint64_t revision = 0;
  Mode mode = Mode::local;
  std::vector<std::string> hosts;
  Inner inner;
  std::optional<std::string> label;
  static constexpr std::array<std::string_view, 1> defaulted_members{"timeout"};
};
BOOST_DESCRIBE_STRUCT(Sample, (), (timeout, revision, mode, hosts, inner, label))

struct Loose {
  std::string id;
  std::map<std::string, Inner> items;
  std::optional<std::string> extra;
  Value result;
  // Lets the reader pass over keys such as "zz"; `Sample` lacks this flag and refuses "bogus".
  static constexpr bool skip_unknown_members = true;
  // Only `extra` vanishes from the output when empty. `result` is not listed, so it is written as
  // null.
  static constexpr std::array<std::string_view, 1> omitted_when_absent{"extra"};
};
BOOST_DESCRIBE_STRUCT(Loose, (), (id, items, extra, result))

const char* full = R"({"timeout":5,"revision":2,"mode":"network","hosts":["a"],"inner":{"port":80,"note":null},"label":"x"})";

// `name` becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. In `path`, "." is the record itself and list positions count from zero.
struct FaultCase {
  std::string name;
  std::string text;
  FaultCategory category;
  std::string path;
};

class SampleFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(SampleFaults, CategoryAndPath) {
  const auto& c = GetParam();
  auto result = read_json<Sample>(c.text);
  ASSERT_FALSE(result) << c.text;
  EXPECT_EQ(result.error().category, c.category) << result.error().diagnostic();
  EXPECT_EQ(path_text(result.error().path), c.path) << result.error().diagnostic();
}

// The category depends on how far reading got. "unknown_key" ends right after the colon and is
// still a data fault, so the key is refused before its value is read. "too_wide" gives 70000 to a
// 16-bit port, and "long_array" has seven values for six members. A misspelt word for `mode` is a
// data fault, while a number or null there is a syntax fault.
INSTANTIATE_TEST_SUITE_P(
    Cases, SampleFaults,
    ::testing::Values(
        FaultCase{"missing_first_required", "{}", FaultCategory::data, "."},
        FaultCase{"unknown_key", R"({"revision":1,"bogus":)", FaultCategory::data, "bogus"},
        FaultCase{"duplicate", R"({"revision":1,"revision":1})", FaultCategory::data, "."},
        FaultCase{"fraction", R"({"revision":1.0})", FaultCategory::data, "revision"},
        FaultCase{"negative", R"({"revision":-1})", FaultCategory::data, "revision"},
        FaultCase{"too_wide", R"({"inner":{"port":70000}})", FaultCategory::data, "inner.port"},
        FaultCase{"word_case", R"({"mode":"Local"})", FaultCategory::data, "mode"},
        FaultCase{"word_number", R"({"mode":1})", FaultCategory::syntax, "mode"},
        FaultCase{"word_null", R"({"mode":null})", FaultCategory::syntax, "mode"},
        FaultCase{"list_element", R"({"hosts":["a",1]})", FaultCategory::data, "hosts[1]"},
        FaultCase{"null_for_required", R"({"revision":null})", FaultCategory::data, "revision"},
        FaultCase{"bad_separator", R"({"revision":1 "mode":"local"})", FaultCategory::syntax, "?"},
        FaultCase{"not_a_record", "null", FaultCategory::data, "."},
        FaultCase{"short_array", "[1]", FaultCategory::data, "."},
        FaultCase{"long_array", R"([1,2,"local",[],[1,null],null,3])", FaultCategory::syntax, "."},
        FaultCase{"truncated", R"({"revision":1)", FaultCategory::eof, "."},
        FaultCase{"trailing", std::string(full) + " {}", FaultCategory::syntax, "."}),
    [](const auto& info) { return info.param.name; });

TEST(RecordCodec, ObjectFormDefaultsAndOrder) {
  auto result = read_json<Sample>(R"({"label":null,"inner":[8],"hosts":[],"mode":{"network":null},"revision":3})");
  ASSERT_FALSE(result);  // the array form of Inner needs both elements
  // An enum word may also come as an object with a single null member, and a record as an array of
  // its members.
  result = read_json<Sample>(R"({"label":null,"inner":[8,null],"hosts":[],"mode":{"network":null},"revision":3})");
  ASSERT_TRUE(result) << result.error().diagnostic();
  EXPECT_EQ(result->timeout, 900u);
  EXPECT_EQ(result->mode, Mode::network);
  EXPECT_EQ(result->inner.port, 8);
  // The output follows the described order, not the input's: `timeout` comes first though the text
  // never gave it, and `label` is written as null because `Sample` omits nothing.
  EXPECT_EQ(to_compact(*result),
            R"({"timeout":900,"revision":3,"mode":"network","hosts":[],"inner":{"port":8,"note":null},"label":null})");
}

TEST(RecordCodec, ArrayFormLeavesOffOnlyDefaultedMembers) {
  // The values stand in described order, and forms may be mixed: `inner` is an object here and
  // leaves out its optional `note`, which is then written as null.
  auto both = read_json<Sample>(R"([5,2,"network",["a"],{"port":80},"x"])");
  ASSERT_TRUE(both) << both.error().diagnostic();
  EXPECT_EQ(to_compact(*both), full);
  auto round = read_json<Sample>(to_pretty(*both));
  ASSERT_TRUE(round);
  EXPECT_EQ(to_pretty(*round), to_pretty(*both));
}

TEST(RecordCodec, SkippingRecordsAndMaps) {
  // The key "b" occurs twice in a map, and the later port 3 replaces 2. A repeated record member
  // is refused instead, as the "duplicate" fault case shows.
  auto loose = read_json<Loose>(R"({"zz":[1,{"a":2}],"id":"i","items":{"b":{"port":2},"a":{"port":1},"b":{"port":3}}})");
  ASSERT_TRUE(loose) << loose.error().diagnostic();
  // `items` is a std::map, so "a" is written before "b" whatever the input order. `result` was
  // absent and still accepted, as `Loose` does not require it.
  EXPECT_EQ(to_compact(*loose), R"({"id":"i","items":{"a":{"port":1,"note":null},"b":{"port":3,"note":null}},"result":null})");
  loose->extra = "e";
  loose->result = Value{{"k", 1}};
  EXPECT_EQ(to_compact(*loose),
            R"({"id":"i","items":{"a":{"port":1,"note":null},"b":{"port":3,"note":null}},"extra":"e","result":{"k":1}})");
  // A skipped member must still be well formed.
  EXPECT_FALSE(read_json<Loose>(R"({"zz":[1,],"id":"i","items":{}})"));
}

struct Kept {
  std::string id;
  std::optional<std::uint16_t> hint;
  Value seen;
  static constexpr std::string_view record_name = "Kept";
  // `hint` is accepted on input and held in memory, but left out of both the text and the value
  // tree.
  static constexpr std::array<std::string_view, 1> unwritten_members{"hint"};
  // A generic `Value` can hold null, so null alone cannot tell a missing member from a given one;
  // this list makes absence a fault.
  static constexpr std::array<std::string_view, 1> required_members{"seen"};
};
BOOST_DESCRIBE_STRUCT(Kept, (), (id, hint, seen))

TEST(RecordCodec, UnwrittenMembersAreReadAndKeptButNeverWritten) {
  auto kept = read_json<Kept>(R"({"id":"a","hint":8,"seen":[1]})");
  ASSERT_TRUE(kept) << kept.error().diagnostic();
  EXPECT_EQ(kept->hint, 8);
  EXPECT_EQ(to_compact(*kept), R"({"id":"a","seen":[1]})");
  // The value tree is a second way out and must apply the same rule as the direct writer.
  EXPECT_EQ(write_compact(to_value(*kept)), R"({"id":"a","seen":[1]})");
}

TEST(RecordCodec, RequiredGenericMemberTakesNullButNotAbsence) {
  auto with_null = read_json<Kept>(R"({"id":"a","hint":null,"seen":null})");
  ASSERT_TRUE(with_null) << with_null.error().diagnostic();
  EXPECT_TRUE(with_null->seen.is_null());
  auto missing = read_json<Kept>(R"({"id":"a","hint":null})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().category, FaultCategory::data);
  EXPECT_NE(missing.error().message.find("missing field `seen`"), std::string::npos) << missing.error().message;
  // The optional member without that rule may still be left out.
  EXPECT_TRUE(read_json<Kept>(R"({"id":"a","seen":0})"));
}

TEST(RecordCodec, RecordNameInExpectedTexts) {
  // An empty array, a short array, a number and a string: four wrong shapes that must produce the
  // same expected text.
  for (const char* text : {"[]", "[\"a\"]", "7", "\"x\""}) {
    auto result = read_json<Kept>(text);
    ASSERT_FALSE(result) << text;
    // The count is 3 because `hint` is still a readable member, although it is never written.
    EXPECT_NE(result.error().message.find("struct Kept with 3 elements"), std::string::npos) << result.error().message;
  }
  // `Inner` declares no `record_name`, so the message falls back to "a record".
  auto unnamed = read_json<Inner>("[]");
  ASSERT_FALSE(unnamed);
  EXPECT_NE(unnamed.error().message.find("a record with 2 elements"), std::string::npos) << unnamed.error().message;
}

TEST(RecordCodec, FieldIndexListsEveryMemberInOrder) {
  EXPECT_EQ(field_index<Sample>("timeout"), 0u);
  EXPECT_EQ(field_index<Sample>("label"), 5u);
  // Names are matched by exact case. The error is the message itself and lists the members in
  // described order.
  auto unknown = field_index<Sample>("Timeout");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(),
            "unknown field `Timeout`, expected one of `timeout`, `revision`, `mode`, `hosts`, `inner`, `label`");
}

struct Body {
  std::string api = "chat_completions";
  Value metadata;
  Value request;
  std::map<std::string, Value> extras;
  std::vector<std::pair<std::string, Inner>> pairs;
  // The three lists work independently. `request` must be given but may be null; `api`, `extras`
  // and `pairs` may be missing; `metadata`, `extras` and `pairs` are not written when null or
  // empty. `api` is in no omission list, so its default is written out.
  static constexpr std::array<std::string_view, 1> required_members{"request"};
  static constexpr std::array<std::string_view, 3> defaulted_members{"api", "extras", "pairs"};
  static constexpr std::array<std::string_view, 3> omitted_when_absent{"metadata", "extras", "pairs"};
};
BOOST_DESCRIBE_STRUCT(Body, (), (api, metadata, request, extras, pairs))

TEST(RecordCodec, RequiredGenericMembersAndEmptyContainers) {
  struct Case {
    std::string name;
    std::string text;
    bool reads;
    std::string written;  // compact form of what was read
  };
  // In array form only trailing defaulted members may be left off: ["a",null] stops before
  // `request` and fails, while ["a",null,[1]] lacks just `extras` and `pairs`. A default covers
  // absence, not null, so a null `extras` is refused.
  const std::vector<Case> cases{
      {"request_null_is_a_value", R"({"request":null})", true, R"({"api":"chat_completions","request":null})"},
      {"request_missing", R"({"metadata":1})", false, ""},
      {"metadata_missing_is_absent", R"({"request":{}})", true, R"({"api":"chat_completions","request":{}})"},
      {"array_needs_request", R"(["a",null])", false, ""},
      {"array_leaves_off_defaults", R"(["a",null,[1]])", true, R"({"api":"a","request":[1]})"},
      {"containers_written_when_filled", R"({"request":0,"extras":{"b":1,"a":2},"pairs":[["x",[1,null]]]})", true,
       R"({"api":"chat_completions","request":0,"extras":{"a":2,"b":1},"pairs":[["x",{"port":1,"note":null}]]})"},
      {"empty_containers_left_out", R"({"request":0,"extras":{},"pairs":[]})", true,
       R"({"api":"chat_completions","request":0})"},
      {"extras_null_refused", R"({"request":0,"extras":null})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = read_json<Body>(c.text);
    // `error()` is asked for only when there is no value. A mismatch ends the whole test, so later
    // cases do not run.
    ASSERT_EQ(body.has_value(), c.reads) << (body ? "" : body.error().diagnostic());
    if (body) {
      EXPECT_EQ(to_compact(*body), c.written);
    }
  }
}

TEST(RecordCodec, PairIsExactlyTwoElements) {
  struct Case {
    std::string name;
    std::string text;
    bool reads;
    std::string path;
  };
  // A wrong element count or an object is reported at the pair, a wrong value inside it:
  // pairs[0][1].port is the first pair, its second element, then the member. Cases that read leave
  // `path` empty.
  const std::vector<Case> cases{
      {"object_element_form", R"({"request":0,"pairs":[["d",{"port":2}]]})", true, ""},
      {"one_element", R"({"request":0,"pairs":[["d"]]})", false, "pairs[0]"},
      {"three_elements", R"({"request":0,"pairs":[["d",[2,null],3]]})", false, "pairs[0]"},
      {"object_in_place_of_pair", R"({"request":0,"pairs":[{"d":[2,null]}]})", false, "pairs[0]"},
      {"wrong_first_type", R"({"request":0,"pairs":[[1,[2,null]]]})", false, "pairs[0][0]"},
      {"bad_second", R"({"request":0,"pairs":[["d",{"port":-2}]]})", false, "pairs[0][1].port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = read_json<Body>(c.text);
    ASSERT_EQ(body.has_value(), c.reads) << (body ? "" : body.error().diagnostic());
    if (!body) {
      EXPECT_EQ(path_text(body.error().path), c.path) << body.error().diagnostic();
    }
  }
}

struct Reading {
  double level = 0;
  std::optional<double> peak;
};
BOOST_DESCRIBE_STRUCT(Reading, (), (level, peak))

TEST(RecordCodec, NumbersThatAreNotFiniteAreNullInTheValueTree) {
  // JSON has no notation for NaN or infinity. Both become null, so a set but infinite `peak` looks
  // the same as an absent one.
  const Reading reading{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
  const Value value = to_value(reading);
  EXPECT_TRUE(value.at("level").is_null());
  EXPECT_TRUE(value.at("peak").is_null());
  // A whole double keeps its ".0", so it is not written like an integer.
  EXPECT_EQ(to_compact(Reading{0.5, -2.0}), R"({"level":0.5,"peak":-2.0})");
}

}  // namespace codec_test
