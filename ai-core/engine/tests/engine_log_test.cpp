/*
 * Feeds engine log lines, one at a time, to parse_engine_log_line and checks what gathers in an
 * EngineLogState: buffer sizes, offloaded layers, devices with their bus ids, an out-of-memory
 * flag and the start-up text. Later lines meet what earlier ones left in the same state, so the
 * order of the lines is part of many cases. Setting frozen closes the state to everything tested
 * here except the out-of-memory flag. observed_offload_backend and start_output_text then read the
 * finished state, and their tests check the answers drawn from it.
 */
#include "ai-core/engine/engine_log.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

#include "ai-core/tests/test_helpers.hpp"

namespace tavrin {
namespace {

using Buffers = std::map<std::pair<std::string, std::string>, std::uint64_t>;

EngineLogState read_lines(std::initializer_list<std::string_view> lines) {
  EngineLogState state;
  for (auto line : lines) parse_engine_log_line(state, line);
  return state;
}

using test_helpers::mib;

// The kind comes from the source prefix and the kind word together: "model" means weights after
// load_tensors, projector after the clip loaders, and nothing after llama_context or mtmd_context.
TEST(EngineLogBuffers, Table) {
  const struct {
    std::string line;
    // The whole map is compared, so an empty one demands that nothing was recorded, and a filled
    // one that nothing else was.
    Buffers recorded;
  } cases[] = {
      {"load_tensors: CUDA0 model buffer size = 4403.49 MiB",
       {{{"CUDA0", "weights"}, static_cast<std::uint64_t>(4403.49 * mib)}}},
      {"load_tensors:    CUDA0   model   buffer size =    4403.49 MiB  ",
       {{{"CUDA0", "weights"}, static_cast<std::uint64_t>(4403.49 * mib)}}},
      {"llama_kv_cache: CUDA0 KV buffer size = 512.00 MiB", {{{"CUDA0", "kv"}, 536870912}}},
      {"llama_memory_recurrent: CUDA0 RS buffer size = 16.00 MiB", {{{"CUDA0", "recurrent"}, 16 * mib}}},
      {"llama_context: Vulkan1 output buffer size = 0.58 MiB",
       {{{"Vulkan1", "output"}, static_cast<std::uint64_t>(0.58 * mib)}}},
      {"sched_reserve: CUDA0 compute buffer size = 1.5 MiB", {{{"CUDA0", "compute"}, 3 * mib / 2}}},
      {"clip_model_loader: CUDA0 model buffer size = 800.00 MiB", {{{"CUDA0", "projector"}, 800 * mib}}},
      {"clip_model_load: CUDA0 model buffer size = 800.00 MiB", {{{"CUDA0", "projector"}, 800 * mib}}},
      {"\x1b[32mload_tensors:\x1b[0m \x1b[1;33mCUDA0\x1b[0m model buffer size = 1.00 MiB",
       {{{"CUDA0", "weights"}, mib}}},
      {"load_tensors:\xE2\x80\x83" "CUDA0\xC2\xA0model buffer size = 1.00 MiB", {{{"CUDA0", "weights"}, mib}}},
      {"llama_context: CUDA0 output buffer size = +2 MiB", {{{"CUDA0", "output"}, 2 * mib}}},
      {"llama_context: CUDA0 output buffer size = 1048575.99 MiB",
       {{{"CUDA0", "output"}, static_cast<std::uint64_t>(1048575.99 * mib)}}},
      // Nothing recorded:
      {"llama_context: CUDA_Host output buffer size = 0.58 MiB", {}},
      {"load_tensors: CPU_Mapped model buffer size = 281.81 MiB", {}},
      {"mtmd_context: CUDA0 model buffer size = 800.00 MiB", {}},
      {"llama_context: CUDA0 model buffer size = 8.00 MiB", {}},
      {"load_tensors: CUDA0 weird buffer size = 8.00 MiB", {}},
      {"load_tensors: CUDA0 model buffer size = 2.00 GiB", {}},
      {"load_tensors: CUDA0 model buffer size = -2.00 MiB", {}},
      {"load_tensors: CUDA0 model buffer size = 1048576.00 MiB", {}},
      {"load_tensors: CUDA0 model buffer size = inf MiB", {}},
      {"load_tensors: CUDA0 model buffer size = nan MiB", {}},
      {"load_tensors: CUDA0 model buffer size = 2.00MiB", {}},
      {"load_tensors: CUDA0 model buffer size = MiB", {}},
      {"other_source: CUDA0 model buffer size = 2.00 MiB", {}},
      {"load_tensors: CUDA0 buffer size = 2.00 MiB", {}},   // the kind word is "buffer"
      {"load_tensors: model CUDA0 buffer size = 2.00 MiB", {}},
      {"CUDA0 model buffer size = 2.00 MiB", {}},
  };
  // Fractions of a byte are cut off: 0.58 MiB is 608174.08 bytes and must read as 608174. Sizes
  // have to stay below 1048576 MiB, so 1048575.99 passes and 1048576.00 records nothing.
  for (const auto& c : cases) EXPECT_EQ(read_lines({c.line}).buffer_bytes, c.recorded) << c.line;
}

TEST(EngineLogBuffers, LargestSizeStaysAndFrozenStateIgnoresThem) {
  // 100 followed by 50 must leave 100; adding up would give 150 and keeping the latest would give
  // 50. CUDA1 has its own key, so its 10 is not measured against CUDA0.
  auto state = read_lines({"load_tensors: CUDA0 model buffer size = 100.00 MiB",
                           "load_tensors: CUDA0 model buffer size = 50.00 MiB",
                           "load_tensors: CUDA1 model buffer size = 10.00 MiB"});
  EXPECT_EQ(state.buffer_bytes, (Buffers{{{"CUDA0", "weights"}, 100 * mib}, {{"CUDA1", "weights"}, 10 * mib}}));
  // The next size, 200, is larger than the 100 on record and would replace it if the state were
  // still open.
  state.frozen = true;
  parse_engine_log_line(state, "load_tensors: CUDA0 model buffer size = 200.00 MiB");
  EXPECT_EQ(state.buffer_bytes.at({"CUDA0", "weights"}), 100 * mib);
}

// A count is taken only as a pair of whole numbers, the first no larger than the second and the
// second above zero. 4294967296 is one more than 32 bits hold, so that row reports nothing instead
// of wrapping to 0.
TEST(EngineLogOffload, Table) {
  const struct {
    std::vector<std::string_view> lines;
    std::uint32_t layers;
    // Tells a reported zero from no report: "+0/+33" gives 0 layers and true, a refused line gives
    // 0 layers and false.
    bool reported;
  } cases[] = {
      {{"load_tensors: offloaded 33/33 layers to GPU"}, 33, true},
      {{"LOAD_TENSORS: OFFLOADED 12/33 LAYERS TO GPU"}, 12, true},
      {{"load_tensors: offloaded +0/+33 layers to GPU"}, 0, true},
      {{"load_tensors: offloaded 33/33 layers to GPU", "load_tensors: offloaded 12/33 layers to GPU"}, 33, true},
      {{"load_tensors: offloaded 40/33 layers to GPU"}, 0, false},
      {{"load_tensors: offloaded 0/0 layers to GPU"}, 0, false},
      {{"load_tensors: offloaded 33 layers to GPU"}, 0, false},
      {{"load_tensors: offloaded 3a/33 layers to GPU"}, 0, false},
      {{"load_tensors: offloaded 4294967296/4294967297 layers to GPU"}, 0, false},
      {{"offloaded 33/33 layers to GPU"}, 0, false},
      {{"load_tensors: offloaded 33/33 layers"}, 0, false},
      {{"layers to gpu, load_tensors: offloaded  7/9"}, 7, true},  // any order
  };
  for (const auto& c : cases) {
    EngineLogState state;
    // All lines of a row go into one state, which is how 33/33 followed by 12/33 shows that the
    // lower count does not replace the higher.
    for (auto line : c.lines) parse_engine_log_line(state, line);
    EXPECT_EQ(state.offloaded_layers, c.layers) << c.lines.back();
    EXPECT_EQ(state.offload_reported, c.reported) << c.lines.back();
  }
  EngineLogState frozen;
  frozen.frozen = true;
  parse_engine_log_line(frozen, "load_tensors: offloaded 33/33 layers to GPU");
  EXPECT_FALSE(frozen.offload_reported);
}

// "out of memory" counts only on a line that also names a GPU backend: "CUDA error" sets the flag,
// "main" does not. "out of device memory" is enough without one, and a backend name alone, as in
// "CUDA0: all fine", is not.
TEST(EngineLogOutOfMemory, TableAlsoWhenFrozen) {
  const struct {
    const char* line;
    bool out_of_memory;
  } cases[] = {
      {"ggml_vulkan: Device memory allocation of size 123 failed.", true},
      {"CUDA error: out of memory", true},
      {"vulkan: ErrorOutOfDeviceMemory", true},
      {"something: out of device memory", true},
      {"ggml_cuda: not enough memory for buffer", true},
      {"Vulkan: failed to allocate 12 bytes", true},
      {"\x1b[31mCUDA\x1b[0m error: out of memory", true},
      {"main: out of memory", false},
      {"device memory allocation pending", false},
      {"CUDA0: all fine", false},
  };
  for (const auto& c : cases) {
    EngineLogState state;
    // Frozen before the first line, so each expected true also proves that this check runs on a
    // closed state.
    state.frozen = true;
    parse_engine_log_line(state, c.line);
    EXPECT_EQ(state.out_of_memory, c.out_of_memory) << c.line;
    // A harmless line must neither clear a flag already set nor set one that is not.
    parse_engine_log_line(state, "nothing here");
    EXPECT_EQ(state.out_of_memory, c.out_of_memory) << "never cleared";
  }
}

TEST(EngineLogDevices, DevicesLastDeviceAndBusIds) {
  auto state = read_lines({
      "llama_model_load_from_file_impl: using device CUDA0 (NVIDIA GeForce RTX 4090) (0000:01:00.0) - 22994 MiB free",
      "llama_model_load_from_file_impl: using device CUDA1 (NVIDIA GeForce RTX 3060) (0000:02:00.0) - 11000 MiB free",
      "llama_model_load_from_file_impl: using device CUDA0 (NVIDIA GeForce RTX 4090) (00000000:01:00.0) - 22994 MiB free",
  });
  // Devices are listed once, in order of first appearance, while last_device follows the latest
  // line; the repeated CUDA0 therefore moves only the latter.
  EXPECT_EQ(state.devices, (std::vector<std::string>{"CUDA0", "CUDA1"}));
  EXPECT_EQ(state.last_device, "CUDA0");
  using Ids = std::map<std::string, std::optional<std::string>>;
  // The PCI domain is widened to eight digits before addresses are compared: 0000:01:00.0 becomes
  // 00000000:01:00.0. Without that, the third line would look like a disagreement and cost CUDA0
  // its address.
  EXPECT_EQ(state.device_bus_ids, (Ids{{"CUDA0", "00000000:01:00.0"}, {"CUDA1", "00000000:02:00.0"}}));

  // A disagreeing line leaves the device without an address, for good.
  parse_engine_log_line(state, "x: using device CUDA0 (GPU) (0000:02:00.0)");
  // This is the address CUDA0 had at first; repeating it must not bring it back.
  parse_engine_log_line(state, "x: using device CUDA0 (GPU) (0000:01:00.0)");
  // at() throws for a missing key, so this also proves that the entry itself remains, holding no
  // address. Vulkan1 below has no entry at all.
  EXPECT_EQ(state.device_bus_ids.at("CUDA0"), std::nullopt);
  // Two addresses on one line: none, inserted when new.
  parse_engine_log_line(state, "x: using device Vulkan0 (0000:03:00.0) (0000:04:00.0)");
  EXPECT_EQ(state.device_bus_ids.at("Vulkan0"), std::nullopt);
  // No address at all: the map stays as it was.
  parse_engine_log_line(state, "x: using device Vulkan1 (AMD Radeon)");
  EXPECT_FALSE(state.device_bus_ids.contains("Vulkan1"));
  // A device is listed even when its address is in conflict or was never given.
  EXPECT_EQ(state.devices, (std::vector<std::string>{"CUDA0", "CUDA1", "Vulkan0", "Vulkan1"}));
  EXPECT_EQ(state.last_device, "Vulkan1");
}

TEST(EngineLogDevices, OnlyTheFirstSegmentAndRealDeviceNames) {
  // The text after a second "using device " belongs to no one.
  auto state = read_lines({"a: using device CUDA0 (0000:01:00.0) using device CUDA1 (0000:05:00.0)"});
  EXPECT_EQ(state.devices, (std::vector<std::string>{"CUDA0"}));
  // Had the second segment been read, 0000:05:00.0 would be a second address on the line and CUDA0
  // would end with none, as Vulkan0 does in the test above.
  EXPECT_EQ(state.device_bus_ids.at("CUDA0"), "00000000:01:00.0");

  for (const char* line : {"a: using device CPU (0000:01:00.0)", "a: using device cuda0", "a: using device ",
                           "a: using device  ", "a: using deviceCUDA0", "a: using device CUDA_Host"}) {
    // Each line gets a fresh state, so a name wrongly accepted from one cannot hide behind
    // another.
    const auto none = read_lines({line});
    EXPECT_TRUE(none.devices.empty()) << line;
    EXPECT_FALSE(none.last_device) << line;
  }

  EngineLogState frozen;
  frozen.frozen = true;
  parse_engine_log_line(frozen, "a: using device Vulkan0 (0000:01:00.0)");
  EXPECT_TRUE(frozen.devices.empty());
  EXPECT_TRUE(frozen.device_bus_ids.empty());
}

TEST(EngineLogCleaning, EscapeSequences) {
  // A sequence cut off by the end of the line removes the rest; a lone escape stays.
  auto state = read_lines({"x: using device CUDA3\x1b[1;3"});
  EXPECT_EQ(state.devices, (std::vector<std::string>{"CUDA3"}));
  state = read_lines({"x: using device CUDA3\x1b"});
  EXPECT_TRUE(state.devices.empty());  // the token is "CUDA3\x1b"
  // An escape that starts no sequence stays, and the next character is read as usual.
  state = read_lines({"x: using device \x1b\x1b[0mCUDA4"});
  EXPECT_TRUE(state.devices.empty());  // "\x1bCUDA4" is no device name
  // The colour codes sit inside the phrase "using device ", so they have to be removed before the
  // phrase is searched for.
  state = read_lines({"x: using \x1b[1mdevice\x1b[0m CUDA5"});
  EXPECT_EQ(state.devices, (std::vector<std::string>{"CUDA5"}));
}

// The backend is named only when layers were offloaded and all devices share it; the device is
// named only when it is the sole one. Two CUDA devices thus give "cuda" without a device, and CUDA
// beside Vulkan gives "unknown".
TEST(ObservedOffloadBackend, Table) {
  const struct {
    std::vector<std::string> devices;
    std::uint32_t layers;
    ObservedBackend observed;
  } cases[] = {
      {{"CUDA0", "CUDA1"}, 33, {"cuda", std::nullopt}},
      {{"CUDA0"}, 33, {"cuda", "CUDA0"}},
      {{"Vulkan0"}, 33, {"vulkan", "Vulkan0"}},
      {{"CUDA0", "Vulkan0"}, 33, {"unknown", std::nullopt}},
      {{"CUDA0"}, 0, {"unknown", std::nullopt}},
      {{}, 33, {"unknown", std::nullopt}},
  };
  for (const auto& c : cases) {
    // Filled by hand, with offload_reported left at its default: the answer must follow from the
    // devices and the layer count alone.
    EngineLogState state;
    state.devices = c.devices;
    state.offloaded_layers = c.layers;
    EXPECT_EQ(observed_offload_backend(state), c.observed) << c.devices.size() << " " << c.layers;
  }
}

TEST(EngineLog, StartUpSequence) {
  const auto state = read_lines({
      "llama_model_load_from_file_impl: using device CUDA0 (NVIDIA GeForce RTX 4090) (0000:01:00.0) - 22994 MiB free",
      "load_tensors: offloading 32 repeating layers to GPU",
      "load_tensors: offloaded 33/33 layers to GPU",
      "load_tensors:        CUDA0 model buffer size =  4403.49 MiB",
      "load_tensors:   CPU_Mapped model buffer size =   281.81 MiB",
      "llama_kv_cache:      CUDA0 KV buffer size =   512.00 MiB",
  });
  EXPECT_EQ(observed_offload_backend(state), (ObservedBackend{"cuda", "CUDA0"}));
  // The two entries are CUDA0's weights and CUDA0's kv; the CPU_Mapped line adds none.
  EXPECT_EQ(state.buffer_bytes.size(), 2u);
  EXPECT_FALSE(state.out_of_memory);
}

// The lines an engine printed before it was ready: the last ones, whole,
// within the bound, blank and colour-only lines left out, nothing once it is
// ready.
TEST(EngineLogStartOutput, KeepsTheLastLinesWithinTheBound) {
  EXPECT_EQ(start_output_text(read_lines({"first", "", " \t", "\x1b[31merror: no model\x1b[0m", "\x1b[0m"})),
            "first\nerror: no model");

  EngineLogState many;
  std::string last;
  for (int i = 0; i < 100; ++i) {
    last = "line " + std::to_string(i) + " " + std::string(90, 'x');
    parse_engine_log_line(many, last);
  }
  const std::string kept = start_output_text(many);
  // The added 1 stands for the line break after the last line, which counts towards the bound but
  // is not in the returned text.
  EXPECT_LE(kept.size() + 1, start_output_limit);
  // Each line takes 98 or 99 bytes with its break, so 100 or more unused bytes would have had room
  // for another line.
  EXPECT_GT(kept.size() + 1, start_output_limit - 100) << "as many lines as fit";
  EXPECT_TRUE(kept.starts_with("line ")) << "only whole lines: " << kept.substr(0, 20);
  EXPECT_TRUE(kept.ends_with(last));

  // One line longer than the bound keeps its start, cut between characters.
  std::string wide;
  // Each é is two bytes in UTF-8, so the line is 6000 bytes long and a cut at an odd offset would
  // split a character.
  for (int i = 0; i < 3000; ++i) wide += "\xC3\xA9";
  const std::string cut = start_output_text(read_lines({"before", wide}));
  // One byte goes to the line break and one more to keep the last é whole. With a bound of 10, for
  // example, 9 bytes would remain and hold four characters, 8 bytes.
  EXPECT_EQ(cut.size(), start_output_limit - 2);
  // Also shows that the earlier line "before" was dropped to make room.
  EXPECT_TRUE(wide.starts_with(cut));

  EngineLogState ready = read_lines({"loading"});
  ready.frozen = true;
  parse_engine_log_line(ready, "a request's line");
  EXPECT_EQ(start_output_text(ready), "loading");
}

}  // namespace
}  // namespace tavrin
