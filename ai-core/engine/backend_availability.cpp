#include "ai-core/engine/backend_availability.hpp"

#include "ai-core/catalog/catalog_rules.hpp"

namespace tavrin {

namespace {

constexpr std::string_view backends[] = {"cpu", "cuda", "vulkan"};

// The engine prints device names with this prefix, in this case.
std::string_view device_prefix(std::string_view backend) { return backend == "cuda" ? "CUDA" : "Vulkan"; }

json::Value entry_for(std::string_view backend, std::optional<bool> pair_compatible, const std::optional<Offer>& engine,
                      const std::optional<DeviceOutcome>& outcome) {
  if (pair_compatible == false) return backend_availability_value(backend, "unavailable", "MODEL_ENGINE_INCOMPATIBLE", {});
  if (!engine) return backend_availability_value(backend, "unavailable", "ENGINE_NOT_INSTALLED", {});
  if (!engine_supports_backend(*engine, backend))
    return backend_availability_value(backend, "unavailable", "ENGINE_BACKEND_UNSUPPORTED", {});
  if (!outcome) return backend_availability_value(backend, "unknown", "GPU_DISCOVERY_NOT_RUN", {});
  if (outcome->failure) return backend_availability_value(backend, "unknown", *outcome->failure, {});
  if (backend == "cpu") return backend_availability_value(backend, "available", "NATIVE_RUNTIME_AVAILABLE", {});
  std::vector<std::string> found;
  for (const std::string& device : outcome->devices)
    if (device.starts_with(device_prefix(backend))) found.push_back(device);
  if (found.empty()) return backend_availability_value(backend, "unavailable", "NO_RUNTIME_DEVICE", {});
  return backend_availability_value(backend, "available", "NATIVE_DEVICE_DISCOVERED", found);
}

}  // namespace

json::Value backend_availability_value(std::string_view backend, std::string_view availability,
                                       std::string_view reason, std::span<const std::string> devices) {
  json::Object entry;
  entry["backend"] = backend;
  entry["availability"] = availability;
  entry["reason"] = reason;
  json::Array names;
  for (const std::string& device : devices) names.emplace_back(device);
  entry["devices"] = std::move(names);
  return entry;
}

json::Array backend_availability_entries(std::optional<bool> pair_compatible, const std::optional<Offer>& engine,
                                         const std::optional<DeviceOutcome>& outcome) {
  json::Array entries;
  for (std::string_view backend : backends) entries.push_back(entry_for(backend, pair_compatible, engine, outcome));
  return entries;
}

}  // namespace tavrin
