/*
 * Checks how many CPUs a process may use, working up from text to the live system. Fixed strings
 * first go through the quota parsers and through the lookup that turns cgroup membership and
 * mountinfo into a folder. A temporary tree of quota files then shows how usable_cpus combines
 * quotas with an affinity count. The last two tests ask the kernel itself, through a child process
 * in a real cgroup and a thread with a narrowed affinity mask.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "ai-platform/cgroup_folder.hpp"
#include "ai-platform/cpu_allowance.hpp"
#include "ai-platform/process_launcher.hpp"
#include "ai-platform/tests/platform_test_support.hpp"

namespace tavrin::platform {
namespace {

using testing::TempDir;

// Both parsers return quota divided by period as a CPU count, or nullopt when no limit can be
// derived. The expected fractions are exact in binary, so comparing doubles with EXPECT_EQ holds.
TEST(CpuAllowance, QuotasOfBothVersions) {
  // One text carries quota and period: "150000 100000" gives 1.5. The word "max", a zero period, a
  // missing period and empty text all yield no quota, and the final newline is optional.
  const struct {
    std::string_view text;
    std::optional<double> cpus;
  } cpu_max[] = {
      {"200000 100000\n", 2.0}, {"150000 100000", 1.5}, {"50000 100000\n", 0.5},
      {"max 100000\n", std::nullopt}, {"100000 0\n", std::nullopt}, {"", std::nullopt}, {"100000\n", std::nullopt},
  };
  for (const auto& c : cpu_max) EXPECT_EQ(cpu_max_quota(c.text), c.cpus) << c.text;
  // Version 1 keeps the two numbers in separate files, so they arrive as two strings. A quota of
  // -1 is that version's way of saying unlimited.
  const struct {
    std::string_view quota, period;
    std::optional<double> cpus;
  } cfs[] = {
      {"100000\n", "100000\n", 1.0}, {"250000\n", "100000\n", 2.5}, {"50000", "100000", 0.5},
      {"-1\n", "100000\n", std::nullopt}, {"100000\n", "0\n", std::nullopt}, {"", "100000", std::nullopt},
  };
  for (const auto& c : cfs) EXPECT_EQ(cfs_quota(c.quota, c.period), c.cpus) << c.quota << "/" << c.period;
}

// The cpu controller's folder as the kernel's two files name it: a v1
// hierarchy that lists "cpu" first, else cgroup2; a mount's root that a
// container sees as its own cgroup maps the path below it.
TEST(CpuAllowance, TheCpuControllersFolderFromMembershipAndMounts) {
  // Three cgroup mounts compete here. The cpuset row must not pass for cpu, and the cgroup2 row
  // matters only when no version 1 hierarchy has the controller or when the unified folder is
  // asked for.
  const std::string hybrid_mounts =
      "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
      "38 36 0:34 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
      "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const std::string unified_mounts = "30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
  // The folder is the mount point plus whatever part of the membership path lies below the mount's
  // root. With root /docker/abc and path /docker/abc nothing is left, so the mount point itself is
  // the answer; with root /docker/other the path lies outside and there is none. In mountinfo,
  // \040 stands for a space.
  const struct {
    std::string name;
    std::string membership;
    std::string mountinfo;
    std::optional<CgroupVersion> version;
    std::string folder;
  } cases[] = {
      {"v1 beside cgroup2", "4:cpuset:/\n3:cpu,cpuacct:/system.slice/tavrin.service\n0::/system.slice/tavrin.service\n",
       hybrid_mounts, CgroupVersion::v1, "/sys/fs/cgroup/cpu,cpuacct/system.slice/tavrin.service"},
      {"v1 container: its cgroup is the mount's root", "3:cpu,cpuacct:/docker/abc\n0::/docker/abc\n",
       "50 40 0:33 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro,nosuid - cgroup cgroup rw,cpu,cpuacct\n",
       CgroupVersion::v1, "/sys/fs/cgroup/cpu,cpuacct"},
      {"v1 mount of another part of the hierarchy", "3:cpu,cpuacct:/docker/abc\n",
       "50 40 0:33 /docker/other /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n", std::nullopt, ""},
      {"cpuacct alone is not cpu", "3:cpuacct:/a\n", "50 40 0:33 / /c rw - cgroup cgroup rw,cpuacct\n",
       std::nullopt, ""},
      {"a mount point with a space", "3:cpu:/a\n", "50 40 0:33 / /mnt/cpu\\040quota rw - cgroup cgroup rw,cpu\n",
       CgroupVersion::v1, "/mnt/cpu quota/a"},
      {"cgroup2 alone", "0::/user.slice/u.scope\n", unified_mounts, CgroupVersion::v2,
       "/sys/fs/cgroup/user.slice/u.scope"},
      {"cgroup2 in a namespace of its own", "0::/\n", unified_mounts, CgroupVersion::v2, "/sys/fs/cgroup"},
      {"no hierarchy mounted", "0::/a\n", "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto found = cpu_cgroup_folder(c.membership, c.mountinfo);
    // Stops the test on a mismatch, so that the dereference of c.version below is reached only
    // when it holds a value.
    ASSERT_EQ(found.has_value(), c.version.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->version, *c.version) << c.name;
    EXPECT_EQ(found->where.folder(), c.folder) << c.name;
  }
  // The launcher's job cgroups go beneath the cgroup2 folder, whatever holds the cpu controller.
  const auto unified = unified_cgroup_folder("3:cpu,cpuacct:/x\n0::/system.slice\n", hybrid_mounts);
  ASSERT_TRUE(unified);
  EXPECT_EQ(unified->folder(), "/sys/fs/cgroup/unified/system.slice");
}

// The smallest quota from the cgroup up to the mount's own folder (in a
// container, the container's cgroup) cuts the affinity, rounded to the
// nearest CPU and never below one.
TEST(CpuAllowance, TheTightestQuotaUpToTheMountCutsTheAffinity) {
  for (const CgroupVersion version : {CgroupVersion::v1, CgroupVersion::v2}) {
    SCOPED_TRACE(version == CgroupVersion::v1 ? "v1" : "v2");
    TempDir tree;
    const auto mount = tree.path() / "cpu";
    const auto folder = mount / "system.slice" / "tavrin.service";
    std::filesystem::create_directories(folder);
    const CpuCgroup cgroup{version, {mount.string(), "/system.slice/tavrin.service"}};
    // Writes a quota in the format of the version under test, with a period of 100000: 2.5 CPUs
    // become 250000. An empty optional writes that version's spelling of unlimited. Files stay in
    // place, so each call adds to the limits set before it.
    auto limit = [&](const std::filesystem::path& at, std::optional<double> cpus) {
      const std::string quota = cpus ? std::to_string(static_cast<long>(*cpus * 100000)) : "";
      if (version == CgroupVersion::v2) {
        testing::write_file(at / "cpu.max", (cpus ? quota : "max") + " 100000\n");
      } else {
        testing::write_file(at / "cpu.cfs_quota_us", (cpus ? quota : "-1") + "\n");
        testing::write_file(at / "cpu.cfs_period_us", "100000\n");
      }
    };
    // No quota file exists yet, which has to count as unlimited and not as a failure.
    EXPECT_EQ(usable_cpus(15, cgroup), 15u) << "no quota anywhere";
    limit(tree.path(), 1.0);
    EXPECT_EQ(usable_cpus(15, cgroup), 15u) << "above the mount is not the hierarchy";
    // An explicit "unlimited" on the cgroup itself must not end the search: the 2.5 set on its
    // parent still applies.
    limit(folder, std::nullopt);
    limit(folder.parent_path(), 2.5);
    EXPECT_EQ(usable_cpus(15, cgroup), 3u) << "2.5 rounds to 3";
    EXPECT_EQ(usable_cpus(2, cgroup), 2u) << "the affinity is smaller";
    limit(mount, 1.0);
    EXPECT_EQ(usable_cpus(3, cgroup), 1u) << "the mount's own folder";
    // 0.2 would round to 0 and is raised to 1.
    limit(folder, 0.2);
    EXPECT_EQ(usable_cpus(15, cgroup), 1u) << "at least one";
  }
}

// A quota the kernel enforces, of a version 1 hierarchy mounted where only
// mountinfo tells: a process in a cgroup of 1 CPU on three may use one.
TEST(CpuAllowance, ARealVersionOneQuotaIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "making cgroups needs root";
  auto child = launch_process({.program = testing::test_child_program(), .arguments = {"cpu-quota", "1"},
                               .capture_stdout = true});
  ASSERT_TRUE(child) << child.error().message();
  std::string output;
  char buffer[256];
  // Reads to end of file before waiting for the child, so a full pipe cannot block it.
  for (ssize_t n; (n = ::read(child->stdout_pipe().get(), buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  const auto status = child->wait_for(std::chrono::seconds(30));
  // Comes before the status check, so a machine without such a hierarchy skips the test whatever
  // the child's exit status.
  if (output.starts_with("unavailable")) GTEST_SKIP() << "no version 1 hierarchy holds the cpu controller here";
  ASSERT_TRUE(status && *status && (*status)->success()) << output;
  unsigned usable = 0;
  unsigned affinity = 0;
  ASSERT_EQ(std::sscanf(output.c_str(), "%u %u", &usable, &affinity), 2) << output;
  // With an affinity of one CPU, a usable count of 1 would prove nothing about the quota.
  EXPECT_GE(affinity, 2u) << "the quota, not the affinity, must be what cuts";
  EXPECT_EQ(usable, 1u) << output;
}

// As `taskset -c 0,1` starts a program: the threads it starts inherit the mask.
TEST(CpuAllowance, ThisProcessCountsTheCpusOfItsAffinity) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  // Picks the first two CPUs this process is allowed, since CPUs 0 and 1 may not be among them. On
  // a single-CPU machine taken stays 1, and the expectation follows it.
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two), ++taken;
  std::uint32_t counted = 0;
  // An affinity set for pid 0 applies to the calling thread, so a short-lived thread keeps the
  // narrowed mask away from the rest of the test program. If setting it fails, counted stays 0 and
  // the comparison fails.
  std::thread([&] {
    if (::sched_setaffinity(0, sizeof two, &two) == 0) counted = usable_cpu_count();
  }).join();
  // A quota of the machine's own may cut it further.
  const auto own = own_cpu_cgroup();
  const auto expected = static_cast<std::uint32_t>(taken);
  EXPECT_EQ(counted, own ? usable_cpus(expected, *own) : expected);
}

}  // namespace
}  // namespace tavrin::platform
