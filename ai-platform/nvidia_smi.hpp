#pragma once
// NVIDIA GPUs as NVIDIA's `nvidia-smi` reports them: one fixed query, bounded
// in time and size, its CSV turned into accelerator records and into the free
// memory of each GPU by PCI bus address.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-platform/accelerator_record.hpp"

namespace tavrin::platform {

inline constexpr std::chrono::milliseconds nvidia_smi_time_limit{2000};
inline constexpr std::size_t nvidia_smi_output_limit = 65'536;
inline constexpr std::size_t nvidia_smi_gpu_limit = 64;

// Where the tool is, if anywhere.
using NvidiaSmiLocator = std::function<std::optional<std::filesystem::path>()>;

// The first executable regular file `name` in the absolute folders of
// `search_path` (relative and empty entries are never searched).
std::optional<std::filesystem::path> find_on_search_path(std::string_view name, std::string_view search_path);
// `nvidia-smi` on the server's PATH.
std::optional<std::filesystem::path> find_nvidia_smi();

// The tool's standard output, or nothing when it is missing, fails, runs over
// the time limit or writes too much or something that is not UTF-8.
std::optional<std::string> query_nvidia_smi(const NvidiaSmiLocator& locate = find_nvidia_smi);

// 1 to 64 records in line order, or nothing (one bad line voids them all).
std::optional<std::vector<AcceleratorRecord>> parse_nvidia_smi_csv(std::string_view text);

// Free bytes by normalized bus id; empty when the output gives no usable data
// or names one bus twice.
std::map<std::string, std::uint64_t> free_memory_by_bus(std::string_view text);
std::map<std::string, std::uint64_t> nvidia_free_memory_by_bus(const NvidiaSmiLocator& locate = find_nvidia_smi);

}  // namespace tavrin::platform
