/*
 * Pins down the model recommendation through its public functions: how one accelerator object is
 * read, which GPU and class win, how much RAM is held back, and the exact JSON that is published.
 * The first three tests loop over named case tables and use the name as a trace, so a failure
 * tells which row broke. Small builders make the accelerator lists, and the expected values are
 * written out by hand, apart from the tested code's own constants.
 */
#include <gtest/gtest.h>

#include "ai-core/admin/hardware_capacity.hpp"

using namespace tavrin;

namespace {

constexpr std::uint64_t gib = 1ull << 30;

// An accelerator object; an absent figure is written as null.
json::Value gpu(std::string id, std::optional<std::uint64_t> memory, std::optional<bool> integrated,
                std::optional<std::uint64_t> shared = std::nullopt) {
  json::Object object;
  object["id"] = id;
  object["kind"] = "gpu";
  // Null and a missing member are both read back as unknown, so an empty optional here reaches the
  // code as an empty field.
  object["memory_bytes"] = memory ? json::Value(*memory) : json::Value(nullptr);
  object["shared_memory_bytes"] = shared ? json::Value(*shared) : json::Value(nullptr);
  object["integrated"] = integrated ? json::Value(*integrated) : json::Value(nullptr);
  return json::Value(std::move(object));
}

// The iterator pair gives one array element per item, and an empty list gives an empty array,
// which is the no-accelerator input.
json::Value list(std::initializer_list<json::Value> items) { return json::Value(json::Array(items.begin(), items.end())); }

// Holds what each case must state itself; the RAM figures are not listed because the loop derives
// their presence from the basis.
struct Expect {
  std::optional<ModelClass> tier;
  RecommendationBasis basis;
  std::optional<std::string> gpu_id;
  std::optional<std::uint64_t> dedicated;
};

}  // namespace

TEST(HardwareCapacity, ReadGpuEntry) {
  struct Case {
    std::string name;
    std::string accelerator;
    std::optional<GpuEntry> expected;
  };
  // Two kinds of failure are kept apart. A bad figure or flag (-1, 8.5, "yes") only empties its
  // own field, while a wrong kind, a non-text id or a non-object drops the whole entry. The first
  // case also shows that a shared memory of 0 is kept as a value.
  const std::vector<Case> cases{
      {"discrete", R"({"id":"gpu-0","kind":"gpu","memory_bytes":8,"shared_memory_bytes":0,"integrated":false})",
       GpuEntry{"gpu-0", 8, 0, false}},
      {"figures_unknown", R"({"id":"g","kind":"gpu","memory_bytes":null,"shared_memory_bytes":-1,"integrated":"yes"})",
       GpuEntry{"g", std::nullopt, std::nullopt, std::nullopt}},
      {"fractional_figure", R"({"id":"g","kind":"gpu","memory_bytes":8.5})", GpuEntry{"g", std::nullopt, std::nullopt, std::nullopt}},
      {"npu", R"({"id":"npu-0","kind":"npu","memory_bytes":8})", std::nullopt},
      {"no_kind", R"({"id":"g","memory_bytes":8})", std::nullopt},
      {"numeric_id", R"({"id":3,"kind":"gpu","memory_bytes":8})", std::nullopt},
      {"not_an_object", R"(["gpu"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = json::parse_value(c.accelerator);
    // Must stop the test on a parse failure, because the next line dereferences the value.
    ASSERT_TRUE(value);
    EXPECT_EQ(read_gpu_entry(*value), c.expected);
  }
}

TEST(HardwareCapacity, Recommendation) {
  struct Case {
    std::string name;
    json::Value accelerators;
    bool complete;
    std::uint64_t total;
    Expect expected;
  };
  // The dedicated-memory cases sit on both sides of each limit: 16777216000 bytes is exactly 16000
  // MiB and stays basic, while 16 GiB is 384 MiB more and becomes medium. Many of them pass a
  // total of 0, which cannot satisfy a RAM row. In the tie of integrated GPUs with 32 GiB of RAM,
  // i1 and i2 have limits below mini's 4 GiB and get no class, i3 reaches basic with 8 GiB, and
  // i4, without a limit, only equals it, so i3 stays.
  const std::vector<Case> cases{
      {"no_gpu_complete", list({}), true, 16 * gib, {std::nullopt, RecommendationBasis::cpu, std::nullopt, std::nullopt}},
      {"no_gpu_incomplete", list({}), false, 16 * gib,
       {std::nullopt, RecommendationBasis::unknown, std::nullopt, std::nullopt}},
      {"accelerators_not_a_list", json::Value("none"), true, 16 * gib,
       {std::nullopt, RecommendationBasis::cpu, std::nullopt, std::nullopt}},
      {"discrete_12_gib", list({gpu("d", 12 * gib, false)}), true, 32 * gib,
       {ModelClass::basic, RecommendationBasis::gpu, "d", 12 * gib}},
      {"exactly_16000_mib", list({gpu("d", 16777216000, false)}), true, 0,
       {ModelClass::basic, RecommendationBasis::gpu, "d", 16777216000}},
      {"16_gib", list({gpu("d", 16 * gib, false)}), true, 0, {ModelClass::medium, RecommendationBasis::gpu, "d", 16 * gib}},
      {"exactly_32000_mib", list({gpu("d", 33554432000, false)}), true, 0,
       {ModelClass::medium, RecommendationBasis::gpu, "d", 33554432000}},
      {"32_gib", list({gpu("d", 32 * gib, false)}), true, 0,
       {ModelClass::advanced, RecommendationBasis::gpu, "d", 32 * gib}},
      {"exactly_8_gib", list({gpu("d", 8 * gib, false)}), true, 0, {ModelClass::basic, RecommendationBasis::gpu, "d", 8 * gib}},
      {"exactly_4_gib", list({gpu("d", 4 * gib, false)}), true, 0, {ModelClass::mini, RecommendationBasis::gpu, "d", 4 * gib}},
      {"just_below_4_gib", list({gpu("d", 4 * gib - 1, false)}), true, 0,
       {std::nullopt, RecommendationBasis::cpu, "d", 4 * gib - 1}},
      {"two_equal_take_the_later", list({gpu("first", 8 * gib, false), gpu("second", 8 * gib, false)}), true, 0,
       {ModelClass::basic, RecommendationBasis::gpu, "second", 8 * gib}},
      {"largest_wins", list({gpu("big", 24 * gib, false), gpu("small", 8 * gib, false)}), true, 0,
       {ModelClass::medium, RecommendationBasis::gpu, "big", 24 * gib}},
      {"small_discrete", list({gpu("d", 2 * gib, false)}), true, 16 * gib,
       {std::nullopt, RecommendationBasis::cpu, "d", 2 * gib}},
      {"discrete_unmeasured", list({gpu("d", std::nullopt, false)}), true, 16 * gib,
       {std::nullopt, RecommendationBasis::unknown, std::nullopt, std::nullopt}},
      {"integration_unknown_counts_as_discrete", list({gpu("d", 8 * gib, std::nullopt)}), true, 0,
       {ModelClass::basic, RecommendationBasis::gpu, "d", 8 * gib}},
      {"small_gpu_of_unknown_integration", list({gpu("d", 2 * gib, std::nullopt)}), true, 0,
       {std::nullopt, RecommendationBasis::unknown, "d", 2 * gib}},
      {"npu_and_numeric_id_ignored",
       list({json::Value{{"id", "n"}, {"kind", "npu"}, {"memory_bytes", 64 * gib}},
             json::Value{{"id", 7}, {"kind", "gpu"}, {"memory_bytes", 64 * gib}, {"integrated", false}}}),
       true, 16 * gib, {std::nullopt, RecommendationBasis::cpu, std::nullopt, std::nullopt}},
      {"integrated_32_gib_ram", list({gpu("i", std::nullopt, true)}), true, 32 * gib,
       {ModelClass::basic, RecommendationBasis::shared_ram_table, "i", std::nullopt}},
      {"integrated_shared_6_gib", list({gpu("i", std::nullopt, true, 6 * gib)}), true, 32 * gib,
       {ModelClass::mini, RecommendationBasis::shared_ram_table, "i", std::nullopt}},
      {"integrated_shared_3_gib", list({gpu("i", std::nullopt, true, 3 * gib)}), true, 32 * gib,
       {std::nullopt, RecommendationBasis::shared_ram_table, "i", std::nullopt}},
      {"integrated_10_gib_ram", list({gpu("i", std::nullopt, true)}), true, 10 * gib,
       {std::nullopt, RecommendationBasis::shared_ram_table, "i", std::nullopt}},
      {"integrated_advanced_beats_discrete_medium",
       list({gpu("d", 24 * gib, false), gpu("i", 512 * (1ull << 20), true)}), true, 128 * gib,
       {ModelClass::advanced, RecommendationBasis::shared_ram_table, "i", std::nullopt}},
      {"integrated_medium_loses_to_discrete_medium",
       list({gpu("d", 24 * gib, false), gpu("i", std::nullopt, true, 16 * gib)}), true, 128 * gib,
       {ModelClass::medium, RecommendationBasis::gpu, "d", 24 * gib}},
      {"first_integrated_kept_on_tie",
       list({gpu("i1", std::nullopt, true, 1 * gib), gpu("i2", std::nullopt, true, 2 * gib),
             gpu("i3", std::nullopt, true, 8 * gib), gpu("i4", std::nullopt, true)}),
       true, 32 * gib, {ModelClass::basic, RecommendationBasis::shared_ram_table, "i3", std::nullopt}},
      {"first_integrated_without_class_chosen",
       list({gpu("i1", std::nullopt, true, 1 * gib), gpu("i2", std::nullopt, true, 2 * gib)}), true, 32 * gib,
       {std::nullopt, RecommendationBasis::shared_ram_table, "i1", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Available memory is set to the total, as these cases do not check pressure.
    const auto r = ram_class_table_value(c.accelerators, c.complete, c.total, c.total);
    EXPECT_EQ(r.tier, c.expected.tier);
    EXPECT_EQ(r.basis, c.expected.basis);
    EXPECT_EQ(r.gpu_id, c.expected.gpu_id);
    EXPECT_EQ(r.dedicated_vram_bytes, c.expected.dedicated);
    // The RAM figures and the table belong to the shared basis alone, so one flag decides whether
    // they must be present or absent, even where the tier is empty.
    const bool shared = r.basis == RecommendationBasis::shared_ram_table;
    EXPECT_EQ(r.ram_class_table.size(), shared ? 4u : 0u);
    EXPECT_EQ(r.total_ram_bytes.has_value(), shared);
    EXPECT_EQ(r.reserved_ram_bytes.has_value(), shared);
    EXPECT_EQ(r.estimated_usable_ram_bytes.has_value(), shared);
    // Checked in one direction only: on the shared basis the limit may rightly be empty, when the
    // integrated GPU reports none.
    if (!shared) {
      EXPECT_FALSE(r.shared_limit_bytes);
    }
  }
}

TEST(HardwareCapacity, MemoryReserveAndPressure) {
  struct Case {
    std::string name;
    std::uint64_t total;
    std::uint64_t available;
    std::uint64_t reserved;
    std::uint64_t usable;
    bool pressure;
  };
  // The reserve is the larger of 4 GiB and a quarter of the total. For 32 GiB + 3 bytes, integer
  // division drops the remainder, so 8 GiB is reserved and the 3 bytes stay usable. Pressure needs
  // available memory strictly below the reserve: 8 GiB against 8 GiB is none, 3 against 4 is. A 3
  // GiB machine has 0 usable, not a wrapped number, and a total of 0 means unknown and raises no
  // pressure.
  const std::vector<Case> cases{
      {"small_machine", 16 * gib, 3 * gib, 4 * gib, 12 * gib, true},
      {"quarter_above_floor", 32 * gib, 8 * gib, 8 * gib, 24 * gib, false},
      {"quarter_rounded_down", 32 * gib + 3, 8 * gib, 8 * gib, 24 * gib + 3, false},
      {"total_below_reserve", 3 * gib, 0, 4 * gib, 0, true},
      {"total_unknown", 0, 0, 4 * gib, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reserve and usable figures are filled in only on the shared basis, so an integrated GPU
    // is needed to see them. It is chosen even in the rows where RAM is too small for a class.
    const auto r = ram_class_table_value(list({gpu("i", std::nullopt, true)}), true, c.total, c.available);
    EXPECT_EQ(r.reserved_ram_bytes, c.reserved);
    EXPECT_EQ(r.estimated_usable_ram_bytes, c.usable);
    EXPECT_EQ(r.current_memory_pressure, c.pressure);
    // Pressure is worked out from RAM alone and must come out the same when no GPU is listed.
    const auto without_gpu = ram_class_table_value(list({}), true, c.total, c.available);
    EXPECT_EQ(without_gpu.current_memory_pressure, c.pressure);
  }
}

// Compares whole strings, so a change in member order, in a name or in the writing of an absent
// value as null fails here.
TEST(HardwareCapacity, ExactJson) {
  // With 16 GiB the reserve is 4 GiB, so 3 GiB available gives pressure, although the reserve
  // itself is written as null on the cpu basis.
  const auto cpu = ram_class_table_value(list({}), true, 16 * gib, 3 * gib);
  EXPECT_EQ(json::write_compact(hardware_capacity_value(cpu)),
            R"({"tier":null,"basis":"cpu","gpu_id":null,"dedicated_vram_bytes":null,"total_ram_bytes":null,)"
            R"("reserved_ram_bytes":null,"estimated_usable_ram_bytes":null,"shared_limit_bytes":null,)"
            R"("current_memory_pressure":true,"qualification":"indicative_class_not_local_validation","ram_class_table":[]})");

  // A quarter of 32 GiB is reserved (8589934592 bytes) and 24 GiB remain usable; 20 GiB available
  // is above the reserve, so there is no pressure.
  const auto shared = ram_class_table_value(list({gpu("gpu-1", std::nullopt, true)}), true, 32 * gib, 20 * gib);
  EXPECT_EQ(json::write_compact(hardware_capacity_value(shared)),
            R"({"tier":"basic","basis":"shared_ram_table","gpu_id":"gpu-1","dedicated_vram_bytes":null,)"
            R"("total_ram_bytes":34359738368,"reserved_ram_bytes":8589934592,"estimated_usable_ram_bytes":25769803776,)"
            R"("shared_limit_bytes":null,"current_memory_pressure":false,)"
            R"("qualification":"indicative_class_not_local_validation","ram_class_table":[)"
            R"({"class":"mini","minimum_total_ram_bytes":12884901888,"estimated_ram_budget_bytes":8589934592,"estimated_gpu_allocation_bytes":4294967296},)"
            R"({"class":"basic","minimum_total_ram_bytes":25769803776,"estimated_ram_budget_bytes":17179869184,"estimated_gpu_allocation_bytes":8589934592},)"
            R"({"class":"medium","minimum_total_ram_bytes":51539607552,"estimated_ram_budget_bytes":34359738368,"estimated_gpu_allocation_bytes":17179869184},)"
            R"({"class":"advanced","minimum_total_ram_bytes":103079215104,"estimated_ram_budget_bytes":68719476736,"estimated_gpu_allocation_bytes":34359738368}]})");

  // The limit is reported as the GPU gave it, 6 GiB, and not as the 4 GiB allocation of the mini
  // row it leads to.
  const auto limited = ram_class_table_value(list({gpu("gpu-1", std::nullopt, true, 6 * gib)}), true, 32 * gib, 0);
  EXPECT_EQ(limited.shared_limit_bytes, 6 * gib);
}
