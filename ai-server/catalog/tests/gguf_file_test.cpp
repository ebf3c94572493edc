// A model file's header read from disk for what the installations record.
#include "ai-server/catalog/gguf_file.hpp"

#include <gtest/gtest.h>

#include "ai-platform/tests/platform_test_support.hpp"
#include "test-support/gguf_fixture.hpp"

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;

// A list of `count` texts of eight letters, written as GGUF writes it.
gguf::Value vocabulary(std::size_t count) {
  // A GGUF array starts with its element type, 8 for strings, and a 64-bit count. The 9 returned
  // below marks the value itself as an array.
  std::string bytes = gguf::raw<std::uint32_t>(8) + gguf::raw<std::uint64_t>(count);
  const std::string token = gguf::text("abcdefgh");
  // Reserved up front, as the text grows past twenty megabytes.
  bytes.reserve(bytes.size() + token.size() * count);
  for (std::size_t i = 0; i < count; ++i) bytes += token;
  return {9, std::move(bytes)};
}

class ModelHeaderFile : public ::testing::Test {
 protected:
  Result<GgufHeader> read(const std::string& bytes) {
    platform::testing::write_file(file, bytes);
    return read_model_header(file);
  }
  platform::testing::TempDir dir;
  const fs::path file = dir.path() / "model.gguf";
};

// A large vocabulary before the context, as some models have, is read through.
TEST_F(ModelHeaderFile, AVocabularyOfTwentyMegabytesBeforeTheContextIsReadThrough) {
  // Each token takes 16 bytes, an 8-byte length and eight letters, so 1,350,000 of them make
  // 21,600,000. The context length comes after them and is found only by getting past them all.
  const std::string header = gguf::header({{"general.architecture", gguf::str("gemma3")},
                                           {"tokenizer.ggml.tokens", vocabulary(1'350'000)},
                                           {"gemma3.context_length", gguf::u32(131072)},
                                           {"tokenizer.chat_template", gguf::str("{% if tools %}{{ tools }}{% endif %}")}});
  ASSERT_GT(header.size(), 21'600'000u);
  // The zeros stand for the data after the header and must not disturb the reading. this-> is
  // needed because the new variable hides the method of the same name.
  const auto read = this->read(header + std::string(1000, '\0'));
  ASSERT_TRUE(read) << api_error_text(read.error());
  EXPECT_EQ(read->context_length, 131072u);
  EXPECT_TRUE(read->chat_template && chat_template_takes_tools(*read->chat_template));
  // 131072 lies between the two bounds and is passed on unchanged.
  EXPECT_EQ(model_context(*read), 131072u);
}

TEST_F(ModelHeaderFile, EachFaultHasItsOwnCode) {
  const std::string model = gguf::model_header(4096);
  // The damaged case replaces the first four bytes, the format's magic. The third is well formed
  // but lacks a context length, and the last has one pair more than the limit.
  const struct {
    const char* name;
    std::string bytes;
    std::string code;
  } cases[] = {
      {"damaged", "GGML" + model.substr(4), "MODEL_HEADER_UNREADABLE"},
      {"cut inside the vocabulary", model.substr(0, model.size() - 3), "MODEL_HEADER_UNREADABLE"},
      {"no context", gguf::header({{"general.architecture", gguf::str("llama")}}), "MODEL_HEADER_UNREADABLE"},
      {"too long", gguf::many_pairs(gguf_max_pairs + 1), "MODEL_HEADER_TOO_LONG"},
  };
  for (const auto& c : cases) {
    const auto read = this->read(c.bytes);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), (ApiError{c.code, 400})) << c.name;
  }
  // A file that cannot be opened has a code apart from one whose content is bad.
  EXPECT_EQ(read_model_header(dir.path() / "absent.gguf").error().code, "MODEL_UNREADABLE");
}

TEST(ModelContext, BoundedByWhatTheServerRuns) {
  // Below 512 is an error, while too large a context is lowered: 1,048,576 becomes 262,144.
  const auto context = [](std::uint64_t length) { return model_context(GgufHeader{"llama", length, std::nullopt}); };
  EXPECT_EQ(context(511).error(), (ApiError{"MODEL_CONTEXT_TOO_SMALL", 400}));
  EXPECT_EQ(context(512), 512u);
  EXPECT_EQ(context(1'048'576), 262'144u);
}

}  // namespace
}  // namespace tavrin::testing
