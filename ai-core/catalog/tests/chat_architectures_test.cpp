#include "ai-core/catalog/chat_architectures.hpp"

#include <gtest/gtest.h>

namespace chat_architectures_test {

TEST(ChatArchitectures, TextModelsTheEngineServesAndNothingElse) {
  for (const char* chat : {"llama", "qwen2", "qwen3", "qwen3moe", "gemma3", "phi3", "mistral3", "gpt-oss", "deepseek2"})
    EXPECT_TRUE(tavrin::runs_as_chat_model(chat)) << chat;
  // Image and video diffusion, embedding-only encoders, a projector, what is not named exactly.
  for (const char* other : {"flux", "wan", "sd1", "sdxl", "bert", "nomic-bert", "jina-bert-v2", "t5encoder", "clip", "llada",
                            "LLAMA", "llama ", "", "qwen2.5"})
    EXPECT_FALSE(tavrin::runs_as_chat_model(other)) << other;
}

}  // namespace chat_architectures_test
