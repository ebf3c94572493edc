#pragma once
// How many CPUs this process may keep busy: those its affinity lets it run
// on, cut to the CPU quota of its cgroup and of every cgroup above it, under
// either version of cgroups.
#include <cstdint>
#include <optional>
#include <string_view>

#include "ai-platform/cgroup_folder.hpp"

namespace tavrin::platform {

// CPUs a cgroup2 "cpu.max" allows ("200000 100000" is 2); nothing for "max"
// or a text of another form.
std::optional<double> cpu_max_quota(std::string_view text);

// CPUs a version 1 cgroup's "cpu.cfs_quota_us" and "cpu.cfs_period_us"
// allow (a quota of -1 is none); nothing for texts of another form.
std::optional<double> cfs_quota(std::string_view quota, std::string_view period);

// `affinity_cpus` cut to the smallest quota of the cgroup folders from the
// cgroup's own up to its mount, rounded to the nearest whole CPU; at least 1.
std::uint32_t usable_cpus(std::uint32_t affinity_cpus, const CpuCgroup& cgroup);

// The same for this process as it runs now.
std::uint32_t usable_cpu_count();

}  // namespace tavrin::platform
