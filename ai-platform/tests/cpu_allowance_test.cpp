#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "ai-platform/cgroup_folder.hpp"
#include "ai-platform/cpu_allowance.hpp"
#include "ai-platform/tests/platform_test_support.hpp"

namespace tavrin::platform {
namespace {

using testing::TempDir;

TEST(CpuAllowance, QuotaOfACgroupsCpuMax) {
  const struct {
    std::string_view text;
    std::optional<double> cpus;
  } cases[] = {
      {"200000 100000\n", 2.0}, {"150000 100000", 1.5}, {"50000 100000\n", 0.5},
      {"max 100000\n", std::nullopt}, {"100000 0\n", std::nullopt}, {"", std::nullopt}, {"100000\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_max_quota(c.text), c.cpus) << c.text;
}

// The smallest quota on the way up to the mount cuts the affinity, rounded to
// the nearest CPU and never below one; the mount's own root has none.
TEST(CpuAllowance, TheTightestQuotaAboveCutsTheAffinity) {
  TempDir mount;
  const auto folder = mount.path() / "system.slice" / "tavrin.service";
  std::filesystem::create_directories(folder);
  auto limit = [&](const std::filesystem::path& at, std::string_view text) {
    testing::write_file(at / "cpu.max", std::string(text));
  };
  EXPECT_EQ(usable_cpus(15, mount.path(), folder), 15u) << "no quota anywhere";
  limit(mount.path(), "100000 100000\n");
  EXPECT_EQ(usable_cpus(15, mount.path(), folder), 15u) << "the mount's own file is not a cgroup's";
  limit(folder, "max 100000\n");
  limit(folder.parent_path(), "250000 100000\n");
  EXPECT_EQ(usable_cpus(15, mount.path(), folder), 3u) << "2.5 rounds to 3";
  EXPECT_EQ(usable_cpus(2, mount.path(), folder), 2u) << "the affinity is smaller";
  limit(folder, "20000 100000\n");
  EXPECT_EQ(usable_cpus(15, mount.path(), folder), 1u) << "at least one";
}

// As `taskset -c 0,1` starts a program: the threads it starts inherit the mask.
TEST(CpuAllowance, ThisProcessCountsTheCpusOfItsAffinity) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two), ++taken;
  std::uint32_t counted = 0;
  std::thread([&] {
    if (::sched_setaffinity(0, sizeof two, &two) == 0) counted = usable_cpu_count();
  }).join();
  // A quota of the machine's own may cut it further.
  const auto own = own_cgroup_folder();
  const auto expected = static_cast<std::uint32_t>(taken);
  EXPECT_EQ(counted, own ? usable_cpus(expected, own->mount, own->folder()) : expected);
}

}  // namespace
}  // namespace tavrin::platform
