/*
 * Pins how per-minute metric aggregates are read from JSON, written back and judged valid, with
 * one table of named cases for each of the three. Reading settles shape and number type only;
 * ranges and alignment belong to minute_is_valid, so a text may read well and still hold a minute
 * that fails there. Writing is checked as exact bytes and then by reading those bytes back. The
 * tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ai-core/engine/telemetry_records.hpp"
#include "ai-core/tests/record_cases.hpp"

using namespace tavrin;
using namespace tavrin::resource_history;

namespace {

// A well-formed aggregate that the reading cases alter one field at a time. Its times, 125 and
// 170, lie within the minute from 120 to 179 that stored_with wraps around it.
const std::string aggregate_text = R"({"sum":12.5,"max":7.0,"samples":2,"first_at":125,"last_at":170})";

// Splices the aggregate in as raw text, without parsing it, so a malformed one reaches the reader
// unchanged. The closing characters end the metrics, the point, the points array and the whole
// object, in that order.
std::string stored_with(std::string_view aggregate) {
  return R"({"schema_version":1,"points":[{"at":120,"metrics":{"cpu_percent":)" + std::string(aggregate) + "}}]}";
}

}  // namespace

TEST(ResourceHistoryRecords, ReadingRules) {
  // Each row is a name, a text and whether it reads. Records may come as objects or as arrays in
  // field order, but an array must have the exact length: an aggregate takes 5 values, not 4 or 6.
  // Integer fields want plain digits, so 120.0 and 6e1 fail though both are whole, while sum also
  // takes 42 or -1.5e3. The version stops at 255, and 4294967296 is one more than 32 bits hold.
  // Zero samples and a negative sum read here, yet fail in MinuteBounds.
  record_cases::expect_reads<Stored>({
      {"empty", R"({"schema_version":1,"points":[]})", true},
      {"positional", R"([1,[[60,{}]]])", true},
      {"one_metric", stored_with(aggregate_text), true},
      {"third_key", R"({"schema_version":1,"points":[],"saved_at":0})", false},
      {"minute_extra_key", R"({"schema_version":1,"points":[{"at":60,"metrics":{},"x":1}]})", false},
      {"aggregate_extra_key", stored_with(record_cases::add_raw(aggregate_text, R"("avg":6.25)")), false},
      {"aggregate_missing_field", stored_with(record_cases::set_member(aggregate_text, "last_at", "")), false},
      {"points_missing", R"({"schema_version":1})", false},
      {"schema_version_twice", R"({"schema_version":1,"schema_version":1,"points":[]})", false},
      {"at_whole_double", R"({"schema_version":1,"points":[{"at":120.0,"metrics":{}}]})", false},
      {"at_exponent", R"({"schema_version":1,"points":[{"at":6e1,"metrics":{}}]})", false},
      {"at_negative", R"({"schema_version":1,"points":[{"at":-60,"metrics":{}}]})", false},
      {"at_null", R"({"schema_version":1,"points":[{"at":null,"metrics":{}}]})", false},
      {"schema_version_255", R"({"schema_version":255,"points":[]})", true},
      {"schema_version_256", R"({"schema_version":256,"points":[]})", false},
      {"samples_zero_reads", stored_with(record_cases::set_member(aggregate_text, "samples", "0")), true},
      {"samples_above_32_bits", stored_with(record_cases::set_member(aggregate_text, "samples", "4294967296")), false},
      {"sum_integer", stored_with(record_cases::set_member(aggregate_text, "sum", "42")), true},
      {"sum_negative_reads", stored_with(record_cases::set_member(aggregate_text, "sum", "-1.5e3")), true},
      {"sum_null", stored_with(record_cases::set_member(aggregate_text, "sum", "null")), false},
      {"max_text", stored_with(record_cases::set_member(aggregate_text, "max", R"("7")")), false},
      {"stored_positional_1", "[1]", false},
      {"minute_positional_1", "[1,[[60]]]", false},
      {"aggregate_positional_4", R"([1,[[60,{"m":[1.0,1.0,1,60]}]]])", false},
      {"aggregate_positional_5", R"([1,[[60,{"m":[1.0,1.0,1,60,60]}]]])", true},
      {"aggregate_positional_6", R"([1,[[60,{"m":[1.0,1.0,1,60,60,0]}]]])", false},
      {"metrics_as_array", R"({"schema_version":1,"points":[{"at":60,"metrics":[]}]})", false},
  });
}

TEST(ResourceHistoryRecords, ExactBytesWritten) {
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  };
  // Whatever form came in, objects with named fields go out. Doubles keep a fraction, so 42
  // becomes 42.0, and metrics come out sorted by name whatever their order in the text. A metric
  // name given twice keeps its last value, unlike a repeated schema_version, which ReadingRules
  // expects to be refused.
  const std::vector<Case> cases{
      {"empty", R"({"schema_version":1,"points":[]})", R"({"schema_version":1,"points":[]})"},
      {"positional", "[1,[[60,{}]]]", R"({"schema_version":1,"points":[{"at":60,"metrics":{}}]})"},
      {"minutes_in_order", "[1,[[60,{}],[120,{\"m\":[1,1,1,120,120]}],[180,{}]]]",
       R"({"schema_version":1,"points":[{"at":60,"metrics":{}},{"at":120,"metrics":{"m":{"sum":1.0,"max":1.0,"samples":1,"first_at":120,"last_at":120}}},{"at":180,"metrics":{}}]})"},
      {"integer_sum_keeps_fraction", stored_with(R"({"sum":42,"max":3,"samples":1,"first_at":120,"last_at":120})"),
       stored_with(R"({"sum":42.0,"max":3.0,"samples":1,"first_at":120,"last_at":120})")},
      {"shortest_round_trip", stored_with(R"({"sum":0.1,"max":123456.789,"samples":3,"first_at":120,"last_at":179})"),
       stored_with(R"({"sum":0.1,"max":123456.789,"samples":3,"first_at":120,"last_at":179})")},
      {"metrics_by_name",
       R"({"schema_version":1,"points":[{"at":60,"metrics":{"system_memory_bytes":[1,1,1,60,60],"cpu_percent":[2,2,1,60,60],"engine_generation":[3,3,1,60,60]}}]})",
       R"({"schema_version":1,"points":[{"at":60,"metrics":{"cpu_percent":{"sum":2.0,"max":2.0,"samples":1,"first_at":60,"last_at":60},"engine_generation":{"sum":3.0,"max":3.0,"samples":1,"first_at":60,"last_at":60},"system_memory_bytes":{"sum":1.0,"max":1.0,"samples":1,"first_at":60,"last_at":60}}}]})"},
      {"repeated_name_keeps_last",
       R"({"schema_version":1,"points":[{"at":60,"metrics":{"a":[1,1,1,60,60],"a":[5,5,1,61,61]}}]})",
       R"({"schema_version":1,"points":[{"at":60,"metrics":{"a":{"sum":5.0,"max":5.0,"samples":1,"first_at":61,"last_at":61}}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = read_stored(c.text);
    // Must be an ASSERT, because the lines below dereference the result. A failure here ends the
    // whole test, so later rows do not run.
    ASSERT_TRUE(stored) << stored.error().diagnostic();
    EXPECT_EQ(stored_file_text(*stored), c.expected);
    // Reads back what was really written, not c.expected, so the round trip is still tested when
    // the byte comparison above has failed.
    auto back = read_stored(stored_file_text(*stored));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *stored);
  }
}

TEST(ResourceHistoryRecords, MinuteBounds) {
  const Aggregate one{1.0, 1.0, 1, 60, 60};
  // Adding 60 gives 18446744073709551600, which is still aligned and still fits in 64 bits, but
  // the end of that minute would wrap round to 44. The overflow row therefore fails for its end
  // alone.
  constexpr std::uint64_t largest_start = 18446744073709551540u;  // the last multiple of 60 below 2^64 - 60
  auto minute = [](std::uint64_t at, Aggregate a) { return Minute{at, {{"cpu_percent", a}}}; };
  // Starts from a valid aggregate and lets the row change it in place, so a rejected row can be
  // put down to the fields it touched.
  auto at_120 = [&](auto change) {
    Aggregate a{1.0, 1.0, 1, 120, 150};
    change(a);
    return minute(120, a);
  };
  std::map<std::string, Aggregate> sixty_four, sixty_five;
  // Names m00 to m63 go to the first map and only m64 to the second; the insert below then brings
  // the second to 65 distinct names, one over the limit.
  for (int i = 0; i < 65; ++i) (i < 64 ? sixty_four : sixty_five)[fmt::format("m{:02}", i)] = {1, 1, 1, 60, 60};
  sixty_five.insert(sixty_four.begin(), sixty_four.end());
  // These two stay constexpr because the captureless lambdas in the table read them.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();

  struct Case {
    std::string name;
    Minute minute;
    bool valid;
  };
  // Limits come in pairs, the last value accepted and one just beyond. The bound on sum grows with
  // samples: 3 samples allow 3e15, and 3.0001e15 is too much. Negative zero passes because it
  // compares equal to zero. NaN needs its own rows, since every ordered comparison with it is
  // false and a check for "too large" alone would let it through.
  const std::vector<Case> cases{
      {"one_sample", minute(60, one), true},
      {"last_at_outside_minute", minute(0, one), false},
      {"empty_metrics", Minute{60, {}}, true},
      {"at_not_aligned", Minute{61, {}}, false},
      {"largest_start", Minute{largest_start, {}}, true},
      {"start_whose_end_overflows", Minute{largest_start + 60, {}}, false},
      {"sixty_four_metrics", Minute{60, sixty_four}, true},
      {"sixty_five_metrics", Minute{60, sixty_five}, false},
      {"name_of_256_bytes", Minute{60, {{std::string(256, 'n'), one}}}, true},
      {"name_of_257_bytes", Minute{60, {{std::string(257, 'n'), one}}}, false},
      {"samples_zero", at_120([](Aggregate& a) { a.samples = 0; }), false},
      {"samples_4096", at_120([](Aggregate& a) { a.samples = 4096; }), true},
      {"samples_4097", at_120([](Aggregate& a) { a.samples = 4097; }), false},
      {"sum_negative_zero", at_120([](Aggregate& a) { a.sum = -0.0; }), true},
      {"sum_negative", at_120([](Aggregate& a) { a.sum = -1; }), false},
      {"sum_nan", at_120([](Aggregate& a) { a.sum = nan; }), false},
      {"sum_infinite", at_120([](Aggregate& a) { a.sum = inf; }), false},
      {"sum_at_bound", at_120([](Aggregate& a) { a.samples = 3, a.sum = 3e15; }), true},
      {"sum_above_bound", at_120([](Aggregate& a) { a.samples = 3, a.sum = 3.0001e15; }), false},
      {"max_at_bound", at_120([](Aggregate& a) { a.max = 1e15; }), true},
      {"max_above_bound", at_120([](Aggregate& a) { a.max = 1.0001e15; }), false},
      {"max_negative", at_120([](Aggregate& a) { a.max = -0.5; }), false},
      {"max_nan", at_120([](Aggregate& a) { a.max = nan; }), false},
      {"max_above_sum_not_compared", at_120([](Aggregate& a) { a.sum = 1, a.max = 900; }), true},
      {"first_at_before_minute", at_120([](Aggregate& a) { a.first_at = 119; }), false},
      {"last_at_before_first_at", at_120([](Aggregate& a) { a.first_at = 140, a.last_at = 139; }), false},
      {"last_at_last_second", at_120([](Aggregate& a) { a.last_at = 179; }), true},
      {"last_at_next_minute", at_120([](Aggregate& a) { a.last_at = 180; }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(minute_is_valid(c.minute), c.valid);
  }
}
