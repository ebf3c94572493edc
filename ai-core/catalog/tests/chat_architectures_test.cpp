#include "ai-core/catalog/chat_architectures.hpp"

#include <gtest/gtest.h>

namespace chat_architectures_test {

using tavrin::non_chat_task;
using tavrin::pools_output;
using tavrin::runs_as_chat_model;

// Names from the engine's current table of architectures (llama.cpp's
// LLM_ARCH_NAMES), its newest among them, and the image models packed as GGUF.
TEST(ChatArchitectures, WhatIsKnownNotToBeAChatModelAndNothingElse) {
  const char* chat[] = {
      // Long known.
      "llama", "qwen2", "qwen3", "qwen3moe", "gemma3", "phi3", "mistral3", "gpt-oss", "deepseek2", "t5",
      // Newer than the first list the catalog kept, and older ones it lacked.
      "qwen3vl", "qwen3vlmoe", "qwen3next", "qwen35", "qwen35moe", "gemma4", "minimax-m2", "lfm2moe", "cohere2moe",
      "mistral4", "deepseek32", "kimi-linear", "glm-dsa", "afmoe", "bailingmoe2", "exaone-moe", "nemotron_h_moe",
      "hunyuan_vl", "smallthinker", "grovemoe", "refact", "plm", "chameleon", "pangu-embedded", "step35", "mimo2",
      // A name no table has yet, and names written otherwise than the tables write them.
      "llama7-omni", "FLUX", "qwen2.5", "",
  };
  for (const char* architecture : chat) EXPECT_TRUE(runs_as_chat_model(architecture)) << architecture;
  const char* other[] = {
      // The engine's own: projector, encoders and embeddings, audio codec, text diffusion, draft heads.
      "clip", "bert", "modern-bert", "nomic-bert", "nomic-bert-moe", "neo-bert", "jina-bert-v2", "jina-bert-v3",
      "eurobert", "gemma-embedding", "llama-embed", "t5encoder", "wavtokenizer-dec", "dream", "llada", "llada-moe",
      "rnd1", "eagle3", "dflash", "gemma4-assistant",
      // Image and video diffusion models as their GGUF files name them.
      "flux", "sd1", "sdxl", "sd3", "aura", "hidream", "cosmos", "ltxv", "hyvid", "wan", "lumina2", "qwen_image",
  };
  for (const char* architecture : other) EXPECT_FALSE(runs_as_chat_model(architecture)) << architecture;
}

TEST(ChatTasks, TheHubsTaskDecidesElseItsTags) {
  const struct {
    const char* what;
    std::optional<std::string> pipeline_tag;
    std::vector<std::string> tags;
    std::optional<std::string> task;
  } cases[] = {
      {"embedding", "feature-extraction", {"gguf", "sentence-transformers"}, "feature-extraction"},
      {"reranker", "text-ranking", {}, "text-ranking"},
      {"image", "text-to-image", {"gguf", "flux"}, "text-to-image"},
      {"vision encoder", "zero-shot-image-classification", {}, "zero-shot-image-classification"},
      {"chat", "text-generation", {"feature-extraction"}, std::nullopt},
      {"vision chat", "image-text-to-text", {}, std::nullopt},
      {"a task not known", "robotics", {"text-to-image"}, std::nullopt},
      {"no task, an embedding's tags", std::nullopt, {"gguf", "sentence-transformers"}, "sentence-transformers"},
      {"no task, an image model's tags", std::nullopt, {"gguf", "text-to-image"}, "text-to-image"},
      {"no task, a chat task among the tags", std::nullopt, {"text-to-image", "conversational"}, std::nullopt},
      {"nothing said", std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(non_chat_task(c.pipeline_tag, c.tags), c.task) << c.what;
}

TEST(ChatPooling, AnyPoolingButNone) {
  EXPECT_FALSE(pools_output(std::nullopt));
  EXPECT_FALSE(pools_output(0));  // none
  for (const std::uint64_t pooling : {1, 2, 3, 4}) EXPECT_TRUE(pools_output(pooling)) << pooling;  // mean, cls, last, rank
}

}  // namespace chat_architectures_test
