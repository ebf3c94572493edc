// The test models the build writes: the same bytes on every run, and headers
// that the server reads as it reads a model added by scripts/add-model.sh
// (the real-engine tests show that llama-server loads and runs them).
#include <gtest/gtest.h>

#include "ai-core/catalog/gguf_metadata.hpp"
#include "ai-platform/process_launcher.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "test-support/test_paths.hpp"

namespace {

TEST(TestModels, AreTheSameOnEveryRunAndReadAsTheServerReadsAModel) {
  namespace support = tavrin::platform::testing;
  support::TempDir folder;
  auto written = tavrin::platform::run_captured(
      {.program = tavrin::test_paths::built("test-support/tavrin-test-models"), .arguments = {folder.path().string()}},
      std::chrono::minutes(1), 4096);
  ASSERT_TRUE(written && written->status && written->status->success());
  for (const char* name : {"tiny.gguf", "tiny-eos.gguf", "tiny-tools.gguf"}) {
    SCOPED_TRACE(name);
    const std::string bytes = support::read_file(folder.path() / name);
    EXPECT_TRUE(bytes == support::read_file(tavrin::test_paths::built(std::string("test-support/models/") + name)))
        << "another run wrote other bytes";
    tavrin::GgufBytes source(bytes);
    tavrin::GgufHeader header;
    ASSERT_TRUE(tavrin::read_gguf_header(source, header));
    EXPECT_EQ(header.architecture, "llama");
    EXPECT_EQ(header.context_length, 2048u);
    ASSERT_TRUE(header.chat_template);
    EXPECT_TRUE(tavrin::chat_template_takes_tools(*header.chat_template));
  }
}

}  // namespace
