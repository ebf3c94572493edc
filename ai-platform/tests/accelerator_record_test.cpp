/*
 * Pins the JSON text of an accelerator record, since comparing the whole compact string catches a
 * renamed, missing or reordered member as well as a wrong value. One test takes a record as
 * new_accelerator_record returns it, one fills it in, and one covers loads that JSON cannot
 * express. Changing the record's members means changing the expected strings too.
 */
#include "ai-platform/accelerator_record.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tavrin::platform {
namespace {

TEST(AcceleratorRecord, NewRecordHasEveryMemberInOrderWithItsDefault) {
  EXPECT_EQ(json::to_compact(new_accelerator_record("GPU-1", AcceleratorKind::gpu, "Card", "nvidia-smi")),
            R"({"id":"GPU-1","kind":"gpu","name":"Card","vendor":null,"memory_bytes":null,"used_memory_bytes":null,)"
            R"("shared_memory_bytes":null,"integrated":null,"used_shared_memory_bytes":null,)"
            R"("committed_memory_bytes":null,"shared_committed_memory_bytes":null,"memory_measurement":null,)"
            R"("metrics_scope":"unknown","partial_clients":[],"utilization_percent":null,"source":"nvidia-smi",)"
            R"("engine_support":"unverified"})");
  // The kind alone decides the starting engine support here: the GPU above begins as unverified,
  // an NPU as unsupported.
  const auto npu = new_accelerator_record("dxcore-00000000-00000058", AcceleratorKind::npu, "NPU", "dxcore");
  EXPECT_EQ(npu.engine_support, EngineSupport::unsupported);
  EXPECT_EQ(json::to_value(npu).at("engine_support"), "unsupported");
}

TEST(AcceleratorRecord, FilledRecordKeepsTheOrderAndTheNumberForms) {
  auto record = new_accelerator_record("dxcore-1", AcceleratorKind::gpu, "iGPU", "dxcore");
  record.vendor = "Intel";
  // The largest 64-bit value must come out digit for digit; passing through a double would round
  // it up to 18446744073709551616.
  record.memory_bytes = std::numeric_limits<std::uint64_t>::max();
  record.integrated = true;
  // A measured zero has to stay 0 in the output, distinct from the null of a value that was not
  // set, such as used_memory_bytes.
  record.shared_memory_bytes = 0;
  record.memory_measurement = MemoryMeasurement::driver_used;
  record.metrics_scope = MetricsScope::machine;
  record.utilization_percent = 12.5;
  AcceleratorClient client;
  client.client_id = 7;
  client.driver = "i915";
  client.resident_system_bytes = 4096;
  // Given with render first, yet the expected text has compute first: the output follows the key
  // order, not the order written here.
  client.engine_busy_ns = {{"render", 10}, {"compute", 20}};
  client.scope = "process";
  record.partial_clients.push_back(client);
  EXPECT_EQ(json::to_compact(record),
            R"({"id":"dxcore-1","kind":"gpu","name":"iGPU","vendor":"Intel","memory_bytes":18446744073709551615,)"
            R"("used_memory_bytes":null,"shared_memory_bytes":0,"integrated":true,"used_shared_memory_bytes":null,)"
            R"("committed_memory_bytes":null,"shared_committed_memory_bytes":null,"memory_measurement":"driver_used",)"
            R"("metrics_scope":"machine","partial_clients":[{"client_id":7,"driver":"i915","allocated_system_bytes":null,)"
            R"("resident_system_bytes":4096,"shared_buffers_system_bytes":null,"engine_busy_ns":{"compute":20,"render":10},)"
            R"("scope":"process"}],"utilization_percent":12.5,"source":"dxcore","engine_support":"unverified"})");
}

TEST(AcceleratorRecord, LoadThatIsNotFiniteIsNull) {
  auto record = new_accelerator_record("GPU-1", AcceleratorKind::gpu, "Card", "nvidia-smi");
  // JSON has no number form for NaN or infinity, so either one must become null rather than
  // produce text a parser rejects.
  for (double load : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    record.utilization_percent = load;
    EXPECT_TRUE(json::to_value(record).at("utilization_percent").is_null());
  }
}

}  // namespace
}  // namespace tavrin::platform
