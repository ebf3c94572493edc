/*
 * Checks how a request's context need becomes a window size, when a running engine's context is
 * kept, how image parts are counted and which command line starts the engine. The context tests
 * build identity keys for a target at a chosen context and compare the context that
 * target_for_context settles on. The command tests share one base input and one fixed argument
 * list, to which they append optional arguments or change a value by its index.
 */
#include "ai-core/engine/engine_arguments.hpp"

#include <gtest/gtest.h>

#include "ai-core/tests/test_helpers.hpp"

namespace tavrin {
namespace {

using test_helpers::parse;

// A need of 0 still gets 512, and 513 moves up to 1024. The maximum caps the rounded size, so 5000
// of 5000 stays 5000 and 100 of 300 gives 300. Only a need above the maximum is an error.
TEST(FitContextWindow, Table) {
  const struct {
    // 64 bits wide, unlike the maximum: 2^40 cut to 32 bits would be 0 and would wrongly fit as
    // 512.
    std::uint64_t required;
    std::uint32_t maximum;
    std::optional<std::uint32_t> size;
  } cases[] = {
      {0, 8192, 512},     {512, 8192, 512},   {513, 8192, 1024},        {1024, 8192, 1024},
      {5000, 5000, 5000}, {100, 300, 300},    {8193, 8192, std::nullopt}, {8192, 8192, 8192},
      {262144, 262144, 262144},
      {std::uint64_t{1} << 40, 262144, std::nullopt},  // no narrowing on the way
  };
  for (const auto& c : cases) {
    const auto fitted = fit_context_window(c.required, c.maximum);
    if (c.size) {
      EXPECT_EQ(fitted, *c.size) << c.required << " " << c.maximum;
    } else {
      EXPECT_EQ(fitted.error(), (ApiError{"CONTEXT_EXCEEDED", 400})) << c.required;
    }
  }
}

InferenceTarget sample_target() {
  InferenceTarget target;
  target.model.id = "m1";
  target.model.kind = "model";
  target.engine.id = "e1";
  target.engine.kind = "engine";
  target.profile = Profile{std::nullopt, 2, "e1", "cuda", std::nullopt, 10, 4096, 0, 512};
  return target;
}

// Gives the key of an engine running this target at `context`. The target is taken by value, so
// the caller's context is unchanged.
std::string key_at(InferenceTarget target, std::uint32_t context) {
  target.profile.context = context;
  return engine_identity_key(target).value();
}

// The running context is kept when the key is the target's own key at that context and the request
// needs no more. With 8192 running, a request for 4096 stays at 8192, while 16384 is taken as
// asked. With another model's key or an empty one, the requested context is used.
TEST(TargetForContext, KeepsTheRunningContextOnlyForTheSameEngine) {
  const InferenceTarget target = sample_target();
  const json::Value status = parse(R"({"model":"m1","context":8192})");
  const std::string same = key_at(target, 8192);
  InferenceTarget other_model = target;
  other_model.model.id = "m2";
  const std::string other = key_at(other_model, 8192);
  const struct {
    std::string key;
    std::uint32_t requested;
    std::uint32_t context;
  } cases[] = {
      {same, 4096, 8192}, {same, 8192, 8192}, {same, 16384, 16384},
      {other, 4096, 4096}, {other, 16384, 16384}, {"", 512, 512},
  };
  for (const auto& c : cases) {
    const auto copy = target_for_context(target, status, c.key, c.requested);
    EXPECT_EQ(copy.profile.context, c.context) << c.requested;
    // Apart from the context, the profile must come back as it was.
    InferenceTarget expected = target;
    expected.profile.context = c.context;
    EXPECT_EQ(copy.profile, expected.profile);
    EXPECT_EQ(copy.model, target.model);
  }
}

TEST(TargetForContext, StatusWithoutAnIntegerContextReadsAsZero) {
  const InferenceTarget target = sample_target();
  // Each status names the context a wrong reading would take, with the key of
  // that context: only a correct reading of 0 asks for the requested 1024.
  const struct {
    const char* status;
    // The case of -1 uses 4294967295, which is what -1 becomes when converted to 32 unsigned bits.
    std::uint32_t misread;
  } cases[] = {
      {R"({"context":8192.0})", 8192}, {R"({"context":"8192"})", 8192}, {R"({"context":-1})", 4294967295u},
      {R"({"context":null})", 8192},   {"null", 8192},                  {R"({})", 8192},
  };
  for (const auto& c : cases)
    EXPECT_EQ(target_for_context(target, parse(c.status), key_at(target, c.misread), 1024).profile.context, 1024u)
        << c.status;
  // Only the low 32 bits of a larger integer count.
  const std::uint64_t wide = (std::uint64_t{1} << 32) + 8192;
  const json::Value status(json::Object{{"context", wide}});
  // The reading of 8192 matches the key and covers the requested 1024, so the running context is
  // kept.
  EXPECT_EQ(target_for_context(target, status, key_at(target, 8192), 1024).profile.context, 8192u);
}

// A part counts only if content is an array, the part is an object and its type is exactly the
// string "image_url"; case, trailing spaces and a type given as an array all rule it out.
TEST(CountImageParts, Table) {
  const struct {
    const char* message;
    std::uint64_t added;
  } cases[] = {
      {R"({"content":[{"type":"text"},{"type":"image_url"},{"type":"image_url"}]})", 2},
      {R"({"content":"an image_url"})", 0},
      {R"({"content":[{"type":"IMAGE_URL"},{"type":"image_url "},"image_url",{"type":["image_url"]}]})", 0},
      {R"({"role":"user"})", 0},
      {R"(["image_url"])", 0},
      {R"({"content":[{"kind":"image_url","type":"image_url"}]})", 1},
  };
  // Starting from 3 shows that the function adds to the count it is given.
  for (const auto& c : cases) EXPECT_EQ(count_image_parts(3, parse(c.message)), 3 + c.added) << c.message;
}

EngineCommandInput command_input() {
  EngineCommandInput input;
  input.weights = "/data/models/m1/model.gguf";
  input.alias = "m1";
  input.port = 41234;
  input.api_key_file = "/data/engine/key";
  // The 8192 and 256 here come out as --ctx-size and --batch-size. The profile names no thread
  // count, so --threads takes its 2 from usable_cpus.
  input.profile = Profile{std::nullopt, 1, "e1", "cuda", std::nullopt, 0, 8192, 0, 256};
  input.gpu_layers = "auto";
  input.usable_cpus = 2;
  return input;
}

// The tests change values by position: index 15 is the value of --n-gpu-layers and index 28 that
// of --threads. An argument inserted before either one shifts these indexes.
const std::vector<std::string> fixed_arguments{
    "--model",         "/data/models/m1/model.gguf",
    "--alias",         "m1",
    "--host",          "127.0.0.1",
    "--port",          "41234",
    "--api-key-file",  "/data/engine/key",
    "--parallel",      "1",
    "--ctx-size",      "8192",
    "--n-gpu-layers",  "auto",
    "--batch-size",    "256",
    "--jinja",         "--no-webui",
    "--no-context-shift",
    "--log-colors",    "off",
    "--log-verbosity", "4",
    "--metrics",       "--slots",
    "--threads",       "2"};

std::vector<std::string> with(std::vector<std::string> tail) {
  std::vector<std::string> all = fixed_arguments;
  all.insert(all.end(), tail.begin(), tail.end());
  return all;
}

TEST(EngineCommandArguments, FixedPartAndOptionalRowsInOrder) {
  // Guards the indexes 15 and 28 used below.
  ASSERT_EQ(fixed_arguments.size(), 29u);
  EXPECT_EQ(engine_command_arguments(command_input()), fixed_arguments);

  EngineCommandInput full = command_input();
  full.profile.threads = 8;
  full.profile.device = "CUDA1";
  full.projector = "/data/models/m1/projector.gguf";
  full.chat_template = "/data/models/m1/template.jinja";
  auto expected = with({"--device", "CUDA1", "--split-mode", "none", "--mmproj", "/data/models/m1/projector.gguf",
                        "--chat-template-file", "/data/models/m1/template.jinja"});
  expected[28] = "8";
  EXPECT_EQ(engine_command_arguments(full), expected);

  EngineCommandInput cpu = command_input();
  // A device of "none" is passed on without --split-mode, which accompanies a named device such as
  // CUDA1. Zero layers also keep the projector off the GPU through --no-mmproj-offload.
  cpu.profile.device = "none";
  cpu.gpu_layers = "0";
  cpu.projector = "/p.gguf";
  expected = with({"--device", "none", "--mmproj", "/p.gguf", "--no-mmproj-offload"});
  expected[15] = "0";
  EXPECT_EQ(engine_command_arguments(cpu), expected);

  // The projector stays on the GPU for any other layer value.
  EngineCommandInput gpu = command_input();
  gpu.gpu_layers = "999";
  gpu.projector = "/p.gguf";
  expected = with({"--mmproj", "/p.gguf"});
  expected[15] = "999";
  EXPECT_EQ(engine_command_arguments(gpu), expected);
}

// A profile's own thread count wins; 0 is the CPUs this process may use,
// never fewer than one.
TEST(EngineCommandArguments, ThreadsOfAProfileThatNamesNoneAreTheUsableCpus) {
  const struct {
    std::uint32_t profile_threads;
    std::uint32_t usable_cpus;
    std::uint32_t threads;
  } cases[] = {{0, 2, 2}, {0, 0, 1}, {0, 15, 15}, {6, 2, 6}};
  for (const auto& c : cases) {
    Profile profile;
    profile.threads = c.profile_threads;
    EXPECT_EQ(engine_threads(profile, c.usable_cpus), c.threads) << c.profile_threads << " " << c.usable_cpus;
  }
}

TEST(EngineCommandArguments, KeyNeverOnTheCommandLine) {
  const auto arguments = engine_command_arguments(command_input());
  // Whole arguments are compared, so --api-key-file, which passes only a path, does not match.
  EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "--api-key"), 0);
}

}  // namespace
}  // namespace tavrin
