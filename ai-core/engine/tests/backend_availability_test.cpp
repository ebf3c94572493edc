/*
 * Checks the JSON that backend_availability_entries answers for the cpu, cuda and vulkan backends,
 * given whether model and engine pair, which engine is installed and what the device check
 * returned. Small builders make two engines, both kinds of check outcome and the expected text,
 * and one table joins them. Whole compact strings are compared, so the order of backends, members
 * and devices is checked along with the values.
 */
#include "ai-core/engine/backend_availability.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ai-core/catalog/catalog_rules.hpp"

namespace tavrin {
namespace {

// Supports cpu alone, through its backend member: the cases expect cuda and vulkan to be refused
// as ENGINE_BACKEND_UNSUPPORTED even when CUDA0 was found.
Offer cpu_only_engine() {
  Offer engine;
  engine.id = "cpu-engine";
  engine.kind = "engine";
  engine.backend = "cpu";
  return engine;
}

// Leaves backend unset and carries the engine distribution with one runtime library each for CUDA
// and Vulkan. No case expects a backend of this engine to be refused as unsupported.
Offer every_backend_engine() {
  Offer engine;
  engine.id = "gpu-engine";
  engine.kind = "engine";
  engine.distribution = std::string(engine_distribution);
  engine.artifacts = {{"runtime/libggml-cuda.so", 1, "", std::nullopt}, {"runtime/libggml-vulkan.so", 1, "", std::nullopt}};
  return engine;
}

// An empty list without a code is a check that ran and found nothing, which gives
// NO_RUNTIME_DEVICE for cuda and vulkan. A missing DeviceOutcome is different: no check has run.
DeviceOutcome devices(std::vector<std::string> names) { return DeviceOutcome{std::move(names), std::nullopt}; }
DeviceOutcome failed(std::string code) { return DeviceOutcome{{}, std::move(code)}; }

// One compact entry per backend, in the answer's order.
std::string entries_text(std::optional<bool> pair, const std::optional<Offer>& engine,
                         const std::optional<DeviceOutcome>& outcome) {
  return json::write_compact(backend_availability_entries(pair, engine, outcome));
}

// `devices` is pasted between the brackets as it stands, so the caller writes the quotes and
// commas: R"("CUDA1","CUDA0")" becomes ["CUDA1","CUDA0"], and the default gives [].
std::string entry(std::string_view backend, std::string_view availability, std::string_view reason,
                  std::string_view devices = "") {
  return std::string(R"({"backend":")") + std::string(backend) + R"(","availability":")" + std::string(availability) +
         R"(","reason":")" + std::string(reason) + R"(","devices":[)" + std::string(devices) + "]}";
}

// For the rules that settle every backend alike. The device lists stay empty, also for an
// incompatible pair whose check did find CUDA0.
std::string all_three(std::string_view availability, std::string_view reason) {
  return "[" + entry("cpu", availability, reason) + "," + entry("cuda", availability, reason) + "," +
         entry("vulkan", availability, reason) + "]";
}

// The order the cases pin down is pairing, installed engine, the engine's support for the backend,
// the outcome of the check, then the devices found. Support comes before the outcome: after a
// failed check a cpu-only engine has cpu unknown, while cuda stays unavailable as unsupported.
TEST(BackendAvailability, RulesInTheirOrder) {
  const struct {
    const char* name;
    std::optional<bool> pair;
    std::optional<Offer> engine;
    std::optional<DeviceOutcome> outcome;
    std::string expected;
  } cases[] = {
      {"an incompatible pair wins over a missing engine", false, std::nullopt, std::nullopt,
       all_three("unavailable", "MODEL_ENGINE_INCOMPATIBLE")},
      {"an incompatible pair wins over found devices", false, every_backend_engine(), devices({"CUDA0"}),
       all_three("unavailable", "MODEL_ENGINE_INCOMPATIBLE")},
      {"no engine", true, std::nullopt, std::nullopt, all_three("unavailable", "ENGINE_NOT_INSTALLED")},
      {"unknown pairing counts as compatible", std::nullopt, std::nullopt, std::nullopt,
       all_three("unavailable", "ENGINE_NOT_INSTALLED")},
      {"no check yet: cpu too is unknown", true, every_backend_engine(), std::nullopt,
       all_three("unknown", "GPU_DISCOVERY_NOT_RUN")},
      {"a failed check keeps its own code", true, every_backend_engine(), failed("ENGINE_VERIFICATION_FAILED"),
       all_three("unknown", "ENGINE_VERIFICATION_FAILED")},
      {"a cpu-only engine with a CUDA device found", true, cpu_only_engine(), devices({"CUDA0"}),
       "[" + entry("cpu", "available", "NATIVE_RUNTIME_AVAILABLE") + "," +
           entry("cuda", "unavailable", "ENGINE_BACKEND_UNSUPPORTED") + "," +
           entry("vulkan", "unavailable", "ENGINE_BACKEND_UNSUPPORTED") + "]"},
      {"a cpu-only engine whose check failed: only cpu is unknown", true, cpu_only_engine(),
       failed("GPU_DISCOVERY_FAILED"),
       "[" + entry("cpu", "unknown", "GPU_DISCOVERY_FAILED") + "," +
           entry("cuda", "unavailable", "ENGINE_BACKEND_UNSUPPORTED") + "," +
           entry("vulkan", "unavailable", "ENGINE_BACKEND_UNSUPPORTED") + "]"},
      {"devices go to their backend in listing order", true, every_backend_engine(),
       devices({"CUDA1", "Vulkan0", "CUDA0"}),
       "[" + entry("cpu", "available", "NATIVE_RUNTIME_AVAILABLE") + "," +
           entry("cuda", "available", "NATIVE_DEVICE_DISCOVERED", R"("CUDA1","CUDA0")") + "," +
           entry("vulkan", "available", "NATIVE_DEVICE_DISCOVERED", R"("Vulkan0")") + "]"},
      {"only CUDA0 found", true, every_backend_engine(), devices({"CUDA0"}),
       "[" + entry("cpu", "available", "NATIVE_RUNTIME_AVAILABLE") + "," +
           entry("cuda", "available", "NATIVE_DEVICE_DISCOVERED", R"("CUDA0")") + "," +
           entry("vulkan", "unavailable", "NO_RUNTIME_DEVICE") + "]"},
      {"prefixes are case-sensitive", true, every_backend_engine(), devices({"cuda0", "vulkan0"}),
       "[" + entry("cpu", "available", "NATIVE_RUNTIME_AVAILABLE") + "," +
           entry("cuda", "unavailable", "NO_RUNTIME_DEVICE") + "," + entry("vulkan", "unavailable", "NO_RUNTIME_DEVICE") +
           "]"},
      {"a check that found nothing", true, every_backend_engine(), devices({}),
       "[" + entry("cpu", "available", "NATIVE_RUNTIME_AVAILABLE") + "," +
           entry("cuda", "unavailable", "NO_RUNTIME_DEVICE") + "," + entry("vulkan", "unavailable", "NO_RUNTIME_DEVICE") +
           "]"},
  };
  for (const auto& c : cases) EXPECT_EQ(entries_text(c.pair, c.engine, c.outcome), c.expected) << c.name;
}

}  // namespace
}  // namespace tavrin
