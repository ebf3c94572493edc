/*
 * Tests the per-minute history of resource figures. Values go into the minute in progress; a later
 * time moves that minute to the completed ones and drops those older than a day. The tests cover
 * single values, whole snapshots, loading stored minutes and the document built for display. They
 * share the rule that time only moves forward, because completed minutes must stay in ascending
 * order. Most times are plain small numbers of seconds, chosen so that minute starts and cutoffs
 * can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai-core/engine/resource_history.hpp"
#include "ai-core/json/record.hpp"

using namespace tavrin;
using namespace tavrin::resource_history;

namespace {

// Holds one metric with a single value of 1. Aggregate is filled by position: sum, maximum,
// samples, first time, last time.
Minute minute_with(std::uint64_t at, std::string name = "cpu_percent") {
  return Minute{at, {{std::move(name), Aggregate{1, 1, 1, at, at}}}};
}

// Looks only in the minute in progress, and returns null both without such a minute and without
// the metric. The pointer leads into that minute, so it must not be used after a roll.
const Aggregate* aggregate(const ResourceHistoryState& history, const std::string& name) {
  if (!history.current) return nullptr;
  auto found = history.current->metrics.find(name);
  return found == history.current->metrics.end() ? nullptr : &found->second;
}

// A text that does not parse is reported as a failure, and an empty value lets the test go on.
json::Value snapshot(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

}  // namespace

TEST(ResourceHistory, ValuesAggregatePerMinute) {
  ResourceHistoryState history;
  record_metric(history, 120, "cpu_percent", 10);
  record_metric(history, 125, "cpu_percent", 30);
  record_metric(history, 130, "cpu_percent", 20);
  const Aggregate* a = aggregate(history, "cpu_percent");
  ASSERT_TRUE(a);
  // 10 + 30 + 20 = 60, the largest is 30, and the times are those of the first and last of the
  // three values.
  EXPECT_EQ(*a, (Aggregate{60, 30, 3, 120, 130}));
  EXPECT_EQ(history.current->at, 120u);

  // The next minute moves this one into the completed minutes.
  record_metric(history, 185, "cpu_percent", 5);
  ASSERT_EQ(history.minutes.size(), 1u);
  EXPECT_EQ(history.minutes[0], (Minute{120, {{"cpu_percent", Aggregate{60, 30, 3, 120, 130}}}}));
  // 185 lies in the minute that starts at 180.
  EXPECT_EQ(history.current->at, 180u);

  // A value of an earlier minute changes nothing.
  const ResourceHistoryState before = history;
  record_metric(history, 170, "cpu_percent", 99);
  EXPECT_EQ(history.current, before.current);
  EXPECT_EQ(history.minutes, before.minutes);
}

TEST(ResourceHistory, ValuesOutsideTheRangeAreDropped) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::optional<double> value;
    bool taken;
  };
  // The range is 0 to 1e15 with both ends included. A double still represents 1e15 + 1 exactly, so
  // that row really lies above the bound.
  const std::vector<Case> cases{
      {"zero", 0.0, true},       {"negative_zero", -0.0, true}, {"largest", 1e15, true},
      {"negative", -1.0, false}, {"too_large", 1e15 + 1, false}, {"infinite", inf, false},
      {"nan", nan, false},       {"absent", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceHistoryState history;
    record_metric(history, 120, "m", c.value);
    EXPECT_EQ(aggregate(history, "m") != nullptr, c.taken);
    // A dropped value does not roll the minute either.
    EXPECT_EQ(history.current.has_value(), c.taken);
  }
  ResourceHistoryState history;
  // Names of up to 256 characters are taken; the longer one is dropped, which leaves one metric.
  record_metric(history, 120, std::string(256, 'n'), 1);
  record_metric(history, 120, std::string(257, 'n'), 1);
  EXPECT_EQ(history.current->metrics.size(), 1u);
}

TEST(ResourceHistory, ValueAndMetricLimits) {
  ResourceHistoryState history;
  for (int i = 0; i < 4097; ++i) record_metric(history, 120, "m00", 1);
  // The 4097th value changes neither the count nor the sum, so the average stays right after the
  // limit is reached.
  EXPECT_EQ(aggregate(history, "m00")->samples, 4096u);
  EXPECT_EQ(aggregate(history, "m00")->sum, 4096.0);

  // m00 is already there, so m01 to m63 fill the 64 places and m64 is the one turned away.
  for (int i = 1; i < 65; ++i) record_metric(history, 121, fmt::format("m{:02}", i), 2);
  EXPECT_EQ(history.current->metrics.size(), 64u);
  EXPECT_EQ(aggregate(history, "m64"), nullptr);
  // The names already present still take values.
  record_metric(history, 122, "m63", 4);
  // 2 at time 121 and 4 at 122 add up to 6 with a maximum of 4.
  EXPECT_EQ(*aggregate(history, "m63"), (Aggregate{6, 4, 2, 121, 122}));
}

TEST(ResourceHistory, RollKeepsOneDay) {
  // With now = 200000 the cutoff is 113580: that minute goes, the next stays.
  ResourceHistoryState history;
  // 200000 less a day of 86400 is 113600, which rounds down to the minute 113580.
  history.minutes = {minute_with(113520), minute_with(113580), minute_with(113640), minute_with(199860)};
  // There was no minute in progress before; the roll starts one at 199980 without a value being
  // recorded.
  ASSERT_TRUE(roll_minute(history, 200000));
  ASSERT_EQ(history.minutes.size(), 2u);
  EXPECT_EQ(history.minutes[0].at, 113640u);
  EXPECT_EQ(history.minutes[1].at, 199860u);
  EXPECT_EQ(history.current->at, 199980u);

  // A minute before the current one changes nothing, nor does one whose end
  // would pass the largest time.
  EXPECT_FALSE(roll_minute(history, 199979));
  // The largest time falls in a minute starting 15 seconds before it, and adding 60 to that start
  // would overflow.
  EXPECT_FALSE(roll_minute(history, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(history.current->at, 199980u);
  EXPECT_EQ(history.minutes.size(), 2u);
  ResourceHistoryState last;
  // The last minute that can be recorded: it starts 75 seconds below the largest time and its end
  // still fits.
  record_metric(last, 18446744073709551555u, "m", 1);
  ASSERT_TRUE(last.current);
  EXPECT_TRUE(minute_is_valid(*last.current));

  // A minute rolled out without metrics never becomes a completed minute.
  ResourceHistoryState quiet;
  ASSERT_TRUE(roll_minute(quiet, 120));
  ASSERT_TRUE(roll_minute(quiet, 185));
  EXPECT_TRUE(quiet.minutes.empty());
  EXPECT_EQ(quiet.current, (Minute{180, {}}));
}

TEST(ResourceHistory, ContinuousSamplingKeeps1439Minutes) {
  ResourceHistoryState history;
  // 1'000'020 is a multiple of 60, so each pass records at the exact start of a new minute.
  for (std::uint64_t m = 0; m < 1500; ++m) record_metric(history, 1'000'020 + m * 60, "cpu_percent", 1);
  // The minute exactly one day before the current one is dropped, so the completed ones reach from
  // 60 to 86340 seconds back: 86340 / 60 = 1439.
  EXPECT_EQ(history.minutes.size(), 1439u);
  // Checks that dropping old minutes left no gap and no repeat.
  for (std::size_t i = 1; i < history.minutes.size(); ++i)
    EXPECT_EQ(history.minutes[i].at, history.minutes[i - 1].at + 60);
  EXPECT_EQ(history.minutes.back().at + 60, history.current->at);
}

TEST(ResourceHistory, ClockSetBack) {
  // While a minute is in progress, figures before it are dropped until the
  // clock reaches it again.
  ResourceHistoryState history;
  record_metric(history, 7200, "cpu_percent", 1);
  record_metric(history, 3600, "cpu_percent", 2);
  EXPECT_EQ(aggregate(history, "cpu_percent")->samples, 1u);
  record_metric(history, 7210, "cpu_percent", 3);
  EXPECT_EQ(aggregate(history, "cpu_percent")->samples, 2u);

  // Right after a load no minute is in progress: the last completed minute
  // is the floor, so the minutes stay in order (a file out of order is
  // refused whole at the next start).
  ResourceHistoryState loaded;
  loaded.minutes = {minute_with(7140)};
  // 7150 belongs to the minute 7140, which is already completed and cannot be opened again.
  EXPECT_FALSE(roll_minute(loaded, 7150));
  record_metric(loaded, 3600, "cpu_percent", 1);
  EXPECT_FALSE(loaded.current);
  record_metric(loaded, 7200, "cpu_percent", 1);
  // Moves on one more minute so that 7200 is completed and its place after 7140 can be checked.
  record_metric(loaded, 7260, "cpu_percent", 1);
  ASSERT_EQ(loaded.minutes.size(), 2u);
  EXPECT_LT(loaded.minutes[0].at, loaded.minutes[1].at);
}

TEST(ResourceHistory, SnapshotFigures) {
  std::string twenty;
  // Builds gpu0 to gpu19 with three figures each. The first placeholder is the comma between
  // entries, left empty before the first one, and doubled braces come out as single ones.
  for (int i = 0; i < 20; ++i)
    twenty += fmt::format(R"({}{{"id":"gpu{}","utilization_percent":{},"used_memory_bytes":1000,"used_shared_memory_bytes":5}})",
                          i ? "," : "", i, i);
  ResourceHistoryState history;
  // Figures that are null are skipped one by one and do not spoil the rest. The accelerator with
  // the numeric id 7 is passed over, although its utilization is valid.
  record_sample(history, snapshot(R"({"sampled_at":120,"cpu_usage_percent":null,"used_memory_bytes":4096,
      "accelerators":[{"id":7,"utilization_percent":50},{"id":"a","utilization_percent":12.5,"used_memory_bytes":null}]})"));
  ASSERT_TRUE(history.current);
  // The metrics come out in order of name, so the expected list is sorted too.
  std::vector<std::string> names;
  for (const auto& [name, a] : history.current->metrics) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"device.a.percent", "system_memory_bytes"}));
  EXPECT_EQ(*aggregate(history, "device.a.percent"), (Aggregate{12.5, 12.5, 1, 120, 120}));
  EXPECT_EQ(history.last_sampled_at, 120u);

  // The same snapshot again, and snapshots without an integer time, count nothing.
  const auto before = history.current;
  // 121.0 is refused although its value is whole, since the time must be written as an integer.
  // The last time must also stay at 120, or a bad snapshot could block later good ones.
  for (const char* text : {R"({"sampled_at":120,"cpu_usage_percent":5})", R"({"cpu_usage_percent":5})",
                           R"({"sampled_at":121.0,"cpu_usage_percent":5})", R"({"sampled_at":-1,"cpu_usage_percent":5})",
                           R"({"sampled_at":"121","cpu_usage_percent":5})", "[]"}) {
    record_sample(history, snapshot(text));
    EXPECT_EQ(history.current, before) << text;
    EXPECT_EQ(history.last_sampled_at, 120u) << text;
  }

  // Only the first 16 accelerators, an entry without a text id among them.
  ResourceHistoryState many;
  record_sample(many, snapshot(R"({"sampled_at":130,"accelerators":[)" + twenty + "]}"));
  EXPECT_TRUE(aggregate(many, "device.gpu15.percent"));
  EXPECT_FALSE(aggregate(many, "device.gpu16.percent"));
  // 16 accelerators with 3 figures each make 48 metrics.
  EXPECT_EQ(many.current->metrics.size(), 48u);
  EXPECT_EQ(*aggregate(many, "device.gpu3.shared_memory_bytes"), (Aggregate{5, 5, 1, 130, 130}));
}

TEST(ResourceHistory, StoredMinutesOnLoad) {
  const std::uint64_t now = 200000;
  struct Case {
    std::string name;
    Stored stored;
    std::optional<std::vector<std::uint64_t>> kept;  // nothing: refused
  };
  // 1440 minutes from 113640 to 199980, the largest number a stored file may hold; too_many adds
  // one more.
  std::vector<Minute> full;
  for (std::uint64_t m = 0; m < 1440; ++m) full.push_back(minute_with(113640 + m * 60));
  std::vector<Minute> too_many = full;
  too_many.push_back(minute_with(113640 + 1440 * 60));
  // With now = 200000 the cutoff is 113580 and the current minute starts at 199980. Stored minutes
  // at either of these are dropped quietly, while a wrong version, wrong order, a repeat, an
  // aggregate with no samples or too many minutes refuses the whole file.
  const std::vector<Case> cases{
      {"empty", Stored{1, {}}, std::vector<std::uint64_t>{}},
      {"old_and_unfinished_dropped",
       Stored{1, {minute_with(113580), minute_with(113640), minute_with(199920), minute_with(199980)}},
       std::vector<std::uint64_t>{113640, 199920}},
      {"version_2", Stored{2, {}}, std::nullopt},
      {"out_of_order", Stored{1, {minute_with(120), minute_with(60)}}, std::nullopt},
      {"repeated", Stored{1, {minute_with(120), minute_with(120)}}, std::nullopt},
      {"invalid_minute", Stored{1, {Minute{120, {{"m", Aggregate{1, 1, 0, 120, 120}}}}}}, std::nullopt},
      {"1441_minutes", Stored{1, too_many}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto history = history_from_stored(c.stored, now);
    ASSERT_EQ(history.has_value(), c.kept.has_value());
    if (!history) continue;
    std::vector<std::uint64_t> at;
    for (const Minute& m : history->minutes) at.push_back(m.at);
    EXPECT_EQ(at, *c.kept);
    // Loading does not resume a minute in progress; the first value or roll afterwards starts one.
    EXPECT_FALSE(history->current);
    EXPECT_FALSE(history->error);
  }
  // 1440 minutes are read; at most 1439 remain.
  auto history = history_from_stored(Stored{1, full}, 113640 + 1440 * 60);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->minutes.size(), 1439u);
  // Here now is 200040, so the cutoff is 113640 and exactly the first stored minute goes.
  EXPECT_EQ(history->minutes.front().at, 113700u);
}

TEST(ResourceHistory, HistoryDocument) {
  ResourceHistoryState history;
  history.minutes = {Minute{120, {{"cpu_percent", Aggregate{60, 30, 3, 120, 130}}}}};
  // 50000 is less than one day, so from stops at 0 instead of wrapping below it. The average is 60
  // / 3 = 20, and the sum itself is not shown.
  EXPECT_EQ(json::to_compact(resource_history_document(history, 50000)),
            R"({"from":0,"to":50000,"collection_seconds":5,"aggregation_seconds":60,"retention_seconds":86400,)"
            R"("storage_limit_bytes":8388608,"engine_collection":"native_active_samples","error":null,"points":[)"
            R"({"at":120,"partial":false,"metrics":{"cpu_percent":{"average":20.0,"maximum":30.0,"samples":3,"first_at":120,"last_at":130}}}]})");

  // The minute in progress comes last, once it holds a metric.
  ResourceHistoryState live;
  live.minutes = {minute_with(99960)};
  live.error = std::string(unavailable_code);
  ASSERT_TRUE(roll_minute(live, 100030));
  auto document = resource_history_document(live, 100030);
  // 100030 - 86400 = 13630; unlike the cutoff for stored minutes, this start is not rounded to a
  // minute.
  EXPECT_EQ(document.from, 13630u);
  EXPECT_EQ(document.error, "RESOURCE_HISTORY_UNAVAILABLE");
  // The roll opened the minute 100020, but without a metric it gives no point, so only the
  // completed one shows.
  ASSERT_EQ(document.points.size(), 1u);
  // Recorded before cpu_percent on purpose for the check below, where the document lists the
  // metrics by name and not by arrival.
  record_metric(live, 100031, "system_memory_bytes", 7);
  record_metric(live, 100032, "cpu_percent", 3);
  document = resource_history_document(live, 100040);
  ASSERT_EQ(document.points.size(), 2u);
  EXPECT_FALSE(document.points[0].partial);
  EXPECT_TRUE(document.points[1].partial);
  EXPECT_EQ(document.points[1].at, 100020u);
  EXPECT_EQ(json::write_compact(json::to_value(document.points[1].metrics)),
            R"({"cpu_percent":{"average":3.0,"maximum":3.0,"samples":1,"first_at":100032,"last_at":100032},)"
            R"("system_memory_bytes":{"average":7.0,"maximum":7.0,"samples":1,"first_at":100031,"last_at":100031}})");

  // Only minutes that reach into the last day and have begun by `now`.
  ResourceHistoryState old;
  old.minutes = {minute_with(13500), minute_with(13560), minute_with(13620)};
  document = resource_history_document(old, 100000 + 20);
  std::vector<std::uint64_t> at;
  for (const auto& p : document.points) at.push_back(p.at);
  // The range starts at 100020 - 86400 = 13620. The minute 13560 ends exactly there and is left
  // out, so a minute must end after the start to be shown.
  EXPECT_EQ(at, (std::vector<std::uint64_t>{13620}));

  // An average that is not finite shows as null.
  EXPECT_FALSE(aggregate_view_value(Aggregate{1, 1, 0, 0, 0}).average);
}
