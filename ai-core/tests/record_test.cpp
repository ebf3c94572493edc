/*
 * Exercises the JSON record codec on small structs described with Boost.Describe. Texts go through
 * read_json into a struct and come back through to_compact, to_pretty or to_value, so a case
 * checks both what the reader accepts and how the writer spells it. Refused texts are checked by
 * fault category and by the path at which reading stopped. The static members of the structs
 * select the codec's options, and the tests show their effect.
 */
#include <gtest/gtest.h>

#include <boost/describe.hpp>

#include "ai-core/record.hpp"

using namespace tavrin::json;

namespace codec_test {

// The enumerator names are the JSON words, matched with case: "Local" is refused as data, while a
// number or null in its place is a syntax fault.
enum class Mode { local, network };
BOOST_DESCRIBE_ENUM(Mode, local, network)

struct Inner {
  std::uint16_t port = 0;
  std::optional<std::string> note;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (port, note))

struct Sample {
  std::uint64_t timeout = 900;
  std::uint64_t revision = 0;
  Mode mode = Mode::local;
  std::vector<std::string> hosts;
  Inner inner;
  std::optional<std::string> label;
  // A member listed here may be missing from an object and then keeps its initializer, so timeout
  // stays 900. Unlisted revision has an initializer too, yet `{}` is refused for lack of it.
  static constexpr std::array<std::string_view, 1> defaulted_members{"timeout"};
};
// The order of this list is the order of the written members and of the elements in the array
// form, so reordering it changes both.
BOOST_DESCRIBE_STRUCT(Sample, (), (timeout, revision, mode, hosts, inner, label))

struct Loose {
  std::string id;
  std::map<std::string, Inner> items;
  std::optional<std::string> extra;
  Value result;
  // Unknown keys are passed over here, where Sample reports them as a data fault.
  static constexpr bool skip_unknown_members = true;
  // Acts on writing: an empty extra leaves no key behind, whereas an empty label in Sample is
  // written as null.
  static constexpr std::array<std::string_view, 1> omitted_when_absent{"extra"};
};
BOOST_DESCRIBE_STRUCT(Loose, (), (id, items, extra, result))

const char* full = R"({"timeout":5,"revision":2,"mode":"network","hosts":["a"],"inner":{"port":80,"note":null},"label":"x"})";

struct FaultCase {
  std::string name;
  std::string text;
  FaultCategory category;
  std::string path;
};

class SampleFaults : public ::testing::TestWithParam<FaultCase> {};

// The ASSERT ends the case before error() is read from a result that holds a record.
TEST_P(SampleFaults, CategoryAndPath) {
  const auto& c = GetParam();
  auto result = read_json<Sample>(c.text);
  ASSERT_FALSE(result) << c.text;
  EXPECT_EQ(result.error().category, c.category) << result.error().diagnostic();
  EXPECT_EQ(path_text(result.error().path), c.path) << result.error().diagnostic();
}

// The path names the member being read, or "." for the record itself, as with a missing or
// repeated member. The unknown_key text breaks off after the colon and still gives a data fault,
// so the key is refused before its value is looked at. In too_wide, 70000 is past the 65535 a
// uint16_t holds. long_array has seven elements for six members, and the extra one is a syntax
// fault.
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

// Members may come in any order, but are written in described order. An enumerator is also
// accepted as an object with its name as key and null as value.
TEST(RecordCodec, ObjectFormDefaultsAndOrder) {
  auto result = read_json<Sample>(R"({"label":null,"inner":[8],"hosts":[],"mode":{"network":null},"revision":3})");
  ASSERT_FALSE(result);  // the array form of Inner needs both elements
  result = read_json<Sample>(R"({"label":null,"inner":[8,null],"hosts":[],"mode":{"network":null},"revision":3})");
  ASSERT_TRUE(result) << result.error().diagnostic();
  EXPECT_EQ(result->timeout, 900u);
  EXPECT_EQ(result->mode, Mode::network);
  EXPECT_EQ(result->inner.port, 8);
  EXPECT_EQ(to_compact(*result),
            R"({"timeout":900,"revision":3,"mode":"network","hosts":[],"inner":{"port":8,"note":null},"label":null})");
}

TEST(RecordCodec, ArrayFormLeavesOffOnlyDefaultedMembers) {
  // Inner is given as an object here and may leave out its optional note, which `[8]`, the array
  // form, may not.
  auto both = read_json<Sample>(R"([5,2,"network",["a"],{"port":80},"x"])");
  ASSERT_TRUE(both) << both.error().diagnostic();
  EXPECT_EQ(to_compact(*both), full);
  auto round = read_json<Sample>(to_pretty(*both));
  ASSERT_TRUE(round);
  EXPECT_EQ(to_pretty(*round), to_pretty(*both));
}

TEST(RecordCodec, SkippingRecordsAndMaps) {
  // The repeated map key "b" is no fault, unlike a repeated member: the later port 3 replaces 2.
  // The std::map then writes "a" before "b" whatever the input order.
  auto loose = read_json<Loose>(R"({"zz":[1,{"a":2}],"id":"i","items":{"b":{"port":2},"a":{"port":1},"b":{"port":3}}})");
  ASSERT_TRUE(loose) << loose.error().diagnostic();
  EXPECT_EQ(to_compact(*loose), R"({"id":"i","items":{"a":{"port":1,"note":null},"b":{"port":3,"note":null}},"result":null})");
  loose->extra = "e";
  loose->result = Value{{"k", 1}};
  EXPECT_EQ(to_compact(*loose),
            R"({"id":"i","items":{"a":{"port":1,"note":null},"b":{"port":3,"note":null}},"extra":"e","result":{"k":1}})");
  // A skipped member must still be well formed.
  EXPECT_FALSE(read_json<Loose>(R"({"zz":[1,],"id":"i","items":{}})"));
}

struct Reading {
  double level = 0;
  std::optional<double> peak;
};
BOOST_DESCRIBE_STRUCT(Reading, (), (level, peak))

TEST(RecordCodec, NumbersThatAreNotFiniteAreNullInTheValueTree) {
  // JSON has no spelling for NaN or infinity. The optional peak does hold a value here, so its
  // null comes from the infinity and not from absence.
  const Reading reading{std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
  const Value value = to_value(reading);
  EXPECT_TRUE(value.at("level").is_null());
  EXPECT_TRUE(value.at("peak").is_null());
  EXPECT_EQ(to_compact(Reading{0.5, -2.0}), R"({"level":0.5,"peak":-2.0})");
}

}  // namespace codec_test
