#pragma once
// How many CPUs this process may keep busy: those its affinity lets it run
// on, cut to the CPU quota of its cgroup and of every cgroup above it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tavrin::platform {

// CPUs a cgroup's "cpu.max" allows ("200000 100000" is 2); nothing for "max"
// or a text of another form.
std::optional<double> cpu_max_quota(std::string_view text);

// `affinity_cpus` cut to the smallest quota of the cgroup folders from
// `folder` up to `mount`, rounded to the nearest whole CPU; at least 1.
std::uint32_t usable_cpus(std::uint32_t affinity_cpus, const std::filesystem::path& mount,
                          const std::filesystem::path& folder);

// The same for this process as it runs now.
std::uint32_t usable_cpu_count();

}  // namespace tavrin::platform
