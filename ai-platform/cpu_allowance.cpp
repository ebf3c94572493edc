/*
 * Works out a CPU count by taking the affinity mask of the calling thread and lowering it to the
 * tightest cgroup quota. usable_cpu_count gathers both inputs, and usable_cpus climbs the cgroup
 * folders, reading the quota files again on each call. A quota that is absent or malformed sets no
 * limit.
 */
#include "ai-platform/cpu_allowance.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cerrno>

#include "ai-core/text.hpp"
#include "ai-platform/cgroup_folder.hpp"
#include "ai-platform/file_text.hpp"

namespace tavrin::platform {

namespace {

// The whole text has to be digits. An unsigned from_chars takes no minus sign, so "-1" fails just
// as "max" does, and the callers read either as no quota.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The CPUs of this thread's affinity mask, however many the machine has.
std::uint32_t affinity_cpus() {
  // The kernel refuses a mask smaller than its own, so the size doubles from 1024 until one fits.
  for (int size = 1024; size <= 1 << 20; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    const bool read = ::sched_getaffinity(0, bytes, set) == 0;
    // Copied before CPU_FREE, which may change errno.
    const int error = errno;
    const int count = read ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (read) return static_cast<std::uint32_t>(count);
    if (error != EINVAL) break;  // a mask too small says EINVAL
  }
  return 1;
}

}  // namespace

std::optional<double> cpu_max_quota(std::string_view text) {
  text = tavrin::trimmed(text);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = decimal(text.substr(0, space));
  const auto period = decimal(text.substr(space + 1));
  // A zero period is refused here because it would be the divisor.
  if (!quota || !period || *period == 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> cfs_quota(std::string_view quota, std::string_view period) {
  const auto microseconds = decimal(tavrin::trimmed(quota));
  const auto every = decimal(tavrin::trimmed(period));
  if (!microseconds || !every || *every == 0) return std::nullopt;
  return static_cast<double>(*microseconds) / static_cast<double>(*every);
}

std::uint32_t usable_cpus(std::uint32_t affinity_cpus, const CpuCgroup& cgroup) {
  // Kept as a fraction until the end: 8 CPUs under quotas of 4 and 2.5 become 2.5, then 3. A quota
  // of 0.3 rounds to 0 and is raised to 1.
  double cpus = affinity_cpus;
  const std::filesystem::path mount = std::filesystem::path(cgroup.where.mount).lexically_normal();
  // The mount's own folder counts: in a container it is the container's cgroup.
  for (std::filesystem::path at = std::filesystem::path(cgroup.where.folder()).lexically_normal();;
       at = at.parent_path()) {
    std::optional<double> quota;
    if (cgroup.version == CgroupVersion::v2) {
      if (const auto text = read_file_text(at / "cpu.max")) quota = cpu_max_quota(*text);
    } else {
      const auto text = read_file_text(at / "cpu.cfs_quota_us");
      const auto period = read_file_text(at / "cpu.cfs_period_us");
      if (text && period) quota = cfs_quota(*text, *period);
    }
    if (quota) cpus = std::min(cpus, *quota);
    // The last two tests end the climb at the root when the mount is not among the parents.
    if (at == mount || !at.has_relative_path() || at == at.parent_path()) break;
  }
  return static_cast<std::uint32_t>(std::max(1.0, std::round(cpus)));
}

std::uint32_t usable_cpu_count() {
  const std::uint32_t affinity = affinity_cpus();
  const auto own = own_cpu_cgroup();
  if (!own) return std::max<std::uint32_t>(affinity, 1);
  return usable_cpus(affinity, *own);
}

}  // namespace tavrin::platform
