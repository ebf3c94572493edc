#include "ai-core/catalog/gguf_metadata.hpp"

#include <gtest/gtest.h>

#include "test-support/gguf_fixture.hpp"

using namespace tavrin;
namespace gguf = tavrin::testing::gguf;

namespace {

struct Case {
  const char* name;
  std::string bytes;
  std::expected<std::uint64_t, GgufFault> read;
};

class GgufContext : public ::testing::TestWithParam<Case> {};

TEST_P(GgufContext, ReadsTheArchitecturesContextLengthOrRefuses) {
  EXPECT_EQ(read_gguf_context_length(GetParam().bytes), GetParam().read);
}

const std::string model = gguf::model_header(4096);
const auto malformed = std::unexpected(GgufFault::malformed);
const auto missing = std::unexpected(GgufFault::missing);

INSTANTIATE_TEST_SUITE_P(
    Cases, GgufContext,
    ::testing::Values(
        Case{"ModelHeader", model, 4096},
        // The reader stops at the key: the tensors' table and data after it are not needed.
        Case{"HeaderCutAfterTheKey", model.substr(0, model.find("tokenizer.") - 8), 4096},
        Case{"VersionTwo", gguf::header({{"general.architecture", gguf::str("qwen2")}, {"qwen2.context_length", gguf::u32(32768)}}, 2), 32768},
        Case{"KeyBeforeArchitecture",
             gguf::header({{"phi3.context_length", gguf::u64(131072)}, {"general.architecture", gguf::str("phi3")}}), 131072},
        Case{"OtherArchitecturesKeyIgnored",
             gguf::header({{"general.architecture", gguf::str("llama")},
                           {"clip.context_length", gguf::u32(77)},
                           {"tokenizer.ggml.tokens", gguf::strings({"a", "b"})},
                           {"llama.context_length", gguf::i32(8192)}}),
             8192},
        Case{"NoContextKey", gguf::header({{"general.architecture", gguf::str("llama")}}), missing},
        Case{"NoArchitecture", gguf::header({{"llama.context_length", gguf::u32(4096)}}), missing},
        Case{"NegativeContext",
             gguf::header({{"general.architecture", gguf::str("llama")}, {"llama.context_length", gguf::i32(-1)}}), malformed},
        Case{"NotGguf", "GGML" + model.substr(4), malformed},
        Case{"VersionOne", gguf::header({{"general.architecture", gguf::str("llama")}}, 1), malformed},
        Case{"Empty", "", malformed},
        Case{"CutInsideTheHeader", model.substr(0, 20), malformed},
        Case{"CutBeforeTheKey", model.substr(0, model.find("llama.context_length")), malformed},
        Case{"StringLongerThanTheFile",
             "GGUF" + gguf::raw<std::uint32_t>(3) + gguf::raw<std::uint64_t>(0) + gguf::raw<std::uint64_t>(1) +
                 gguf::raw<std::uint64_t>(~0ull) + "general.architecture",
             malformed},
        Case{"ArrayCountPastTheEnd",
             gguf::header({{"tokenizer.ggml.scores", {9, gguf::raw<std::uint32_t>(6) + gguf::raw<std::uint64_t>(1ull << 61)}},
                           {"general.architecture", gguf::str("llama")}}),
             malformed},
        Case{"UnknownValueType", gguf::header({{"general.foo", {13, ""}}, {"general.architecture", gguf::str("llama")}}),
             malformed},
        Case{"ArraysNestedTooDeep",
             gguf::header({{"general.deep",
                            {9, gguf::raw<std::uint32_t>(9) + gguf::raw<std::uint64_t>(1) + gguf::raw<std::uint32_t>(9) +
                                    gguf::raw<std::uint64_t>(1) + gguf::raw<std::uint32_t>(9) + gguf::raw<std::uint64_t>(1) +
                                    gguf::raw<std::uint32_t>(9) + gguf::raw<std::uint64_t>(1) +
                                    gguf::raw<std::uint32_t>(4) + gguf::raw<std::uint64_t>(0)}},
                           {"general.architecture", gguf::str("llama")}}),
             malformed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
