/*
 * Checks how a GGUF header's bytes turn into the facts the catalog needs: architecture, context
 * length, chat template and pooling type. Most checks are rows of a table: fixture helpers build
 * the bytes, a helper reads them and flattens the result or the fault into one short text, and
 * that text is compared with the row's. Separate tests look at what the flat text cannot show,
 * namely the fields filled before a failed read and the pooling type. The last test needs no
 * header and judges template text alone.
 */
#include "ai-core/catalog/gguf_metadata.hpp"

#include <gtest/gtest.h>

#include "test-support/gguf_fixture.hpp"

using namespace tavrin;
namespace gguf = tavrin::testing::gguf;

namespace {

// What a reading gave: the fault, else the architecture, context and whether a template came.
std::string reading(std::string_view bytes, bool whole = true) {
  // With whole true the bytes are the entire file, so running out of them is final. With false
  // they are only its beginning, which changes the fault for oversized counts.
  GgufBytes source(bytes, whole);
  GgufHeader header;
  const auto read = read_gguf_header(source, header);
  if (!read) {
    // Every fault listed returns here, so control reaches the dereferences below only after a
    // successful read. A new fault needs its own case, or it would fall through to optionals that
    // may be empty.
    switch (read.error()) {
      case GgufFault::damaged: return "damaged";
      case GgufFault::truncated: return "truncated";
      case GgufFault::too_long: return "too long";
      case GgufFault::missing: return "missing";
    }
  }
  // Dereferencing both optionals relies on success meaning that both are set; a header lacking
  // either is expected to read as "missing". The template is optional and only adds a suffix.
  return *header.architecture + " " + std::to_string(*header.context_length) +
         (header.chat_template ? " template" : "");
}

// One row of the table. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits or underscores.
struct Case {
  const char* name;
  // A std::string rather than a C string, because the binary counts and lengths contain zero
  // bytes.
  std::string bytes;
  // The exact text expected from reading(), such as "llama 4096 template" or "truncated".
  std::string read;
  bool whole = true;  // else the first bytes of a file, its size unknown
};

class GgufHeaderReading : public ::testing::TestWithParam<Case> {};

TEST_P(GgufHeaderReading, ReadsTheArchitecturesOwnContextOrNamesTheFault) {
  EXPECT_EQ(reading(GetParam().bytes, GetParam().whole), GetParam().read);
}

// Builds only the fixed start of a version 3 header: 4 bytes of magic, 4 of version, 8 of tensor
// count and 8 of pair count, 24 in all. No pairs follow, so the caller appends them or leaves the
// count unfulfilled on purpose.
std::string head(std::uint64_t pairs) {
  return "GGUF" + gguf::raw<std::uint32_t>(3) + gguf::raw<std::uint64_t>(0) + gguf::raw<std::uint64_t>(pairs);
}

// Several rows derive from this header by swapping its magic or cutting it short. It must contain
// "llama.context_length": if find() missed it, substr() would keep everything and the cut row
// would read "llama 4096".
const std::string model = gguf::model_header(4096);
// A 32-bit float, type 6, is no valid context length. The rows expect it to be ignored under
// another architecture's key but to be damage under the model's own.
const gguf::Value f32_77{6, gguf::raw(77.0f)};

// The array claiming 2^61 elements appears twice with identical bytes: "truncated" when they are
// the whole file, "too long" when they are only its beginning. In the string row, a length of 1000
// is followed by just 20 characters. The deep row nests five arrays, the innermost empty, so depth
// alone is at fault.
INSTANTIATE_TEST_SUITE_P(
    Cases, GgufHeaderReading,
    ::testing::Values(
        Case{"ModelHeader", model, "llama 4096"},
        Case{"VersionTwo", gguf::header({{"general.architecture", gguf::str("qwen2")}, {"qwen2.context_length", gguf::u32(32768)}}, 2),
             "qwen2 32768"},
        Case{"KeyBeforeArchitecture",
             gguf::header({{"phi3.context_length", gguf::u64(131072)}, {"general.architecture", gguf::str("phi3")}}), "phi3 131072"},
        // A vision model's projector keys sit beside the model's, of whatever type.
        Case{"OtherArchitecturesKeyOfAnotherTypeIgnored",
             gguf::header({{"general.architecture", gguf::str("gemma3")},
                           {"clip.context_length", f32_77},
                           {"llama.context_length", gguf::i32(-1)},
                           {"gemma3.context_length", gguf::u32(131072)}}),
             "gemma3 131072"},
        Case{"OtherArchitecturesKeyBeforeTheArchitectureIgnored",
             gguf::header({{"clip.context_length", f32_77}, {"general.architecture", gguf::str("llama")},
                           {"llama.context_length", gguf::u32(8192)}}),
             "llama 8192"},
        Case{"TemplateAfterTheVocabulary",
             gguf::header({{"general.architecture", gguf::str("llama")}, {"llama.context_length", gguf::u32(8192)},
                           {"tokenizer.ggml.tokens", gguf::strings({"a", "b"})},
                           {"tokenizer.chat_template", gguf::str("{% if tools %}{{ tools }}{% endif %}")}}),
             "llama 8192 template"},
        Case{"NoContextKey", gguf::header({{"general.architecture", gguf::str("llama")}}), "missing"},
        Case{"NoArchitecture", gguf::header({{"llama.context_length", gguf::u32(4096)}}), "missing"},
        Case{"OwnContextNegative",
             gguf::header({{"general.architecture", gguf::str("llama")}, {"llama.context_length", gguf::i32(-1)}}), "damaged"},
        Case{"OwnContextAFloat", gguf::header({{"general.architecture", gguf::str("llama")}, {"llama.context_length", f32_77}}),
             "damaged"},
        Case{"NotGguf", "GGML" + model.substr(4), "damaged"},
        Case{"VersionOne", gguf::header({{"general.architecture", gguf::str("llama")}}, 1), "damaged"},
        Case{"UnknownValueType", gguf::header({{"general.foo", {13, ""}}, {"general.architecture", gguf::str("llama")}}),
             "damaged"},
        Case{"ArraysNestedTooDeep",
             gguf::header({{"general.deep",
                            {9, gguf::raw<std::uint32_t>(9) + gguf::raw<std::uint64_t>(1) + gguf::raw<std::uint32_t>(9) +
                                    gguf::raw<std::uint64_t>(1) + gguf::raw<std::uint32_t>(9) + gguf::raw<std::uint64_t>(1) +
                                    gguf::raw<std::uint32_t>(9) + gguf::raw<std::uint64_t>(1) +
                                    gguf::raw<std::uint32_t>(4) + gguf::raw<std::uint64_t>(0)}},
                           {"general.architecture", gguf::str("llama")}}),
             "damaged"},
        Case{"Empty", "", "truncated"},
        Case{"CutInsideTheHeader", model.substr(0, 20), "truncated"},
        Case{"CutBeforeTheKey", model.substr(0, model.find("llama.context_length")), "truncated"},
        Case{"StringLongerThanTheBytes", head(1) + gguf::raw<std::uint64_t>(1000) + "general.architecture", "truncated"},
        // Counts that the bytes left could not hold are damage, whatever the bound.
        Case{"PairsPastTheEnd", head(gguf_max_pairs + 1), "truncated"},
        Case{"ArrayCountPastTheEnd",
             gguf::header({{"tokenizer.ggml.scores", {9, gguf::raw<std::uint32_t>(6) + gguf::raw<std::uint64_t>(1ull << 61)}},
                           {"general.architecture", gguf::str("llama")}}),
             "truncated"},
        Case{"MorePairsThanAnyHeader", gguf::many_pairs(gguf_max_pairs + 1), "too long"},
        // Of a file's first bytes alone, a count beyond the bound is a long header.
        Case{"StringBeyondTheBound", head(1) + gguf::raw<std::uint64_t>(gguf_max_text_bytes + 1), "too long", false},
        Case{"ArrayBeyondTheBound",
             gguf::header({{"tokenizer.ggml.scores", {9, gguf::raw<std::uint32_t>(6) + gguf::raw<std::uint64_t>(1ull << 61)}},
                           {"general.architecture", gguf::str("llama")}}),
             "too long", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes that end early still tell what came before them.
TEST(GgufHeaderPrefix, TheContextBeforeTheCutIsKnown) {
  const std::string whole = gguf::header({{"general.architecture", gguf::str("llama")},
                                          {"llama.context_length", gguf::u32(8192)},
                                          {"tokenizer.ggml.tokens", gguf::strings({"a", "b", "c"})},
                                          {"tokenizer.chat_template", gguf::str("{{ messages }}")}});
  // The cut falls four characters into the key, leaving "toke" where its length promises 21.
  // Slicing a view instead of the string avoids a temporary that source might outlive.
  GgufBytes source(std::string_view(whole).substr(0, whole.find("tokenizer.ggml.tokens") + 4), false);
  GgufHeader header;
  // The read fails, yet the header keeps what was parsed. A reader that filled it only on success
  // would break the two checks that follow.
  EXPECT_EQ(read_gguf_header(source, header), std::unexpected(GgufFault::truncated));
  EXPECT_EQ(header.architecture, "llama");
  EXPECT_EQ(header.context_length, 8192u);
  EXPECT_FALSE(header.chat_template);
}

// An embedding's header says how it pools, of its own architecture only, before or after naming it.
TEST(GgufHeaderPooling, TheOwnArchitecturesPoolingType) {
  const struct {
    const char* what;
    std::string bytes;
    // Empty means the header has no such key of its own, which differs from a stored 0, though
    // pools_output is false for both.
    std::optional<std::uint64_t> pooling;
  } cases[] = {
      {"after the architecture",
       gguf::header({{"general.architecture", gguf::str("qwen3")}, {"qwen3.context_length", gguf::u32(32768)},
                     {"qwen3.pooling_type", gguf::u32(3)}}),
       3},
      {"before it", gguf::header({{"bert.pooling_type", gguf::u32(2)}, {"general.architecture", gguf::str("bert")},
                                  {"bert.context_length", gguf::u32(512)}}),
       2},
      {"another architecture's", gguf::header({{"general.architecture", gguf::str("qwen3")}, {"clip.pooling_type", gguf::u32(1)},
                                               {"qwen3.context_length", gguf::u32(4096)}}),
       std::nullopt},
      {"none said", gguf::model_header(4096), std::nullopt},
  };
  for (const auto& c : cases) {
    // Source and header are fresh for each row; otherwise the 2 read from the bert row could
    // linger into the next, which expects nothing.
    GgufBytes source(c.bytes);
    GgufHeader header;
    EXPECT_TRUE(read_gguf_header(source, header)) << c.what;
    EXPECT_EQ(header.pooling_type, c.pooling) << c.what;
  }
}

TEST(ChatTemplateTools, ATemplateThatRendersToolsTakesThem) {
  // Both templates use blocks and output expressions, so template syntax alone must not count;
  // only the first one mentions tools.
  EXPECT_TRUE(chat_template_takes_tools("{%- if tools %}<tools>{{ tools | tojson }}</tools>{%- endif %}"));
  EXPECT_FALSE(chat_template_takes_tools("{% for m in messages %}{{ m.content }}{% endfor %}"));
}

}  // namespace
