#pragma once
// How one installed model is run: engine package, backend, device, GPU layers
// and the context, thread and batch sizes. `profiles.json` maps model ids to
// profiles.
#include <boost/describe/class.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ai-core/api_error.hpp"
#include "ai-core/json/record.hpp"

namespace tavrin {

struct GpuLayers {
  std::string mode;  // "custom" or "maximum", judged only by validate_profile
  std::uint32_t layers = 0;

  static constexpr std::string_view record_name = "GpuLayers";
  friend bool operator==(const GpuLayers&, const GpuLayers&) = default;
};
BOOST_DESCRIBE_STRUCT(GpuLayers, (), (mode, layers))

struct GpuSettings {
  GpuLayers cuda;
  GpuLayers vulkan;

  static constexpr std::string_view record_name = "GpuSettings";
  friend bool operator==(const GpuSettings&, const GpuSettings&) = default;
};
BOOST_DESCRIBE_STRUCT(GpuSettings, (), (cuda, vulkan))

struct Profile {
  // First, and written only when present: the model fingerprint hashes this form.
  std::optional<GpuSettings> gpu_settings;
  std::uint64_t revision = 0;
  std::string engine;
  std::string backend;
  std::optional<std::string> device;
  std::uint32_t gpu_layers = 0;
  std::uint32_t context = 0;
  std::uint32_t threads = 0;
  std::uint32_t batch = 0;

  static constexpr std::string_view record_name = "Profile";
  static constexpr std::array<std::string_view, 1> defaulted_members{"gpu_settings"};
  static constexpr std::array<std::string_view, 1> omitted_when_absent{"gpu_settings"};
  friend bool operator==(const Profile&, const Profile&) = default;
};
BOOST_DESCRIBE_STRUCT(Profile, (), (gpu_settings, revision, engine, backend, device, gpu_layers, context, threads, batch))

// `profiles.json`: model id to profile, in ascending byte order of the ids.
using Profiles = std::map<std::string, Profile>;

// INVALID_PROFILE for the first rule broken; names no field.
std::expected<void, ValidationError> validate_profile(const Profile& profile);

// 0 to 8 in declared order, or the unknown-field text listing the 9 keys.
std::expected<std::size_t, std::string> profile_field_index(std::string_view key);

// The profile of a model that has none stored.
Profile default_profile(std::string engine, std::uint64_t model_context_length);

// The engine's `--n-gpu-layers` value for a profile run with an engine package
// of the given backend.
std::string gpu_layers_argument(const Profile& profile, std::string_view engine_backend);

}  // namespace tavrin
