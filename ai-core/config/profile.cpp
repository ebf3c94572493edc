/*
 * Checks a profile against fixed ranges, builds the one used when none is stored, and turns a
 * profile into the engine's GPU layer argument. Checking stops at the first broken rule, and each
 * rule gives the same error.
 */
#include "ai-core/config/profile.hpp"

#include <algorithm>

namespace tavrin {

namespace {

bool is_valid_gpu_layers(const GpuLayers& entry) {
  return (entry.mode == "custom" || entry.mode == "maximum") && entry.layers <= 999;
}

// The device goes on the engine's command line: no leading dash that could
// read as an option, no line break.
bool is_valid_device(std::string_view device) {
  if (device.size() > 128) return false;
  if (!device.empty() && device.front() == '-') return false;
  return device.find_first_of("\n\r") == std::string_view::npos;
}

bool profile_rules_hold(const Profile& p) {
  // Both entries are checked whichever backend is chosen, so a bad vulkan entry also fails a cuda
  // profile.
  if (p.gpu_settings && (!is_valid_gpu_layers(p.gpu_settings->cuda) || !is_valid_gpu_layers(p.gpu_settings->vulkan)))
    return false;
  if (p.backend != "auto" && p.backend != "cpu" && p.backend != "cuda" && p.backend != "vulkan") return false;
  if (p.context < 512 || p.context > 262'144) return false;
  if (p.threads > 512) return false;
  if (p.gpu_layers > 1000) return false;
  if (p.batch < 32 || p.batch > 8192) return false;
  if (p.device && !is_valid_device(*p.device)) return false;
  return true;
}

}  // namespace

std::expected<void, ValidationError> validate_profile(const Profile& profile) {
  if (!profile_rules_hold(profile)) return std::unexpected(validation_error("INVALID_PROFILE"));
  return {};
}

std::expected<std::size_t, std::string> profile_field_index(std::string_view key) {
  return json::field_index<Profile>(key);
}

Profile default_profile(std::string engine, std::uint64_t model_context_length) {
  Profile profile;
  profile.revision = 1;
  profile.engine = std::move(engine);
  profile.backend = "auto";
  profile.gpu_layers = 0;
  // The smaller value is taken in 64 bits before narrowing: a length of 2^32 + 1 gives 8192, where
  // casting first would give 1.
  profile.context = static_cast<std::uint32_t>(std::min<std::uint64_t>(model_context_length, 8192));
  profile.threads = 0;
  profile.batch = 512;
  return profile;
}

std::string gpu_layers_argument(const Profile& profile, std::string_view engine_backend) {
  // Tested before "auto", so an auto profile on a cpu engine gives "0".
  if (profile.backend == "cpu" || engine_backend == "cpu") return "0";
  if (profile.backend == "auto") return "auto";
  if (!profile.gpu_settings) return std::to_string(profile.gpu_layers);
  const GpuLayers& entry = profile.backend == "cuda" ? profile.gpu_settings->cuda : profile.gpu_settings->vulkan;
  // The mode decides first: "maximum" with layers 20 gives "999", "custom" with 20 gives "20".
  return entry.mode == "maximum" ? "999" : std::to_string(entry.layers);
}

}  // namespace tavrin
