#include "ai-core/catalog/chat_architectures.hpp"

#include <algorithm>
#include <iterator>

namespace tavrin {

namespace {

// The decoder-only text architectures of llama.cpp's own list of model
// architectures (`general.architecture`, as its loader names them), which
// llama-server loads and answers chats with. Left out on purpose: the
// embedding-only encoders (bert, modern-bert, nomic-bert, jina-bert-v2, ...,
// t5encoder), the vision projector (clip), the text diffusion models that
// only its diffusion tool runs (llada, dream), the audio decoder
// (wavtokenizer-dec), and every image or video diffusion model packed as GGUF
// for other programs (flux, sd1, sdxl, sd3, wan, hidream, ltxv, ...). Sorted,
// for the search below.
constexpr std::string_view chat_architectures[] = {
    "apertus",     "arcee",        "arctic",        "arwkv7",       "baichuan",     "bailingmoe",
    "bitnet",      "bloom",        "chatglm",       "codeshell",    "cohere2",      "command-r",
    "dbrx",        "deci",         "deepseek",      "deepseek2",    "dots1",        "ernie4_5",
    "ernie4_5-moe", "exaone",      "exaone4",       "falcon",       "falcon-h1",    "gemma",
    "gemma2",      "gemma3",       "gemma3n",       "glm4",         "glm4moe",      "gpt-oss",
    "gpt2",        "gptj",         "gptneox",       "granite",      "granitehybrid", "granitemoe",
    "grok",        "hunyuan-dense", "hunyuan-moe",  "internlm2",    "jais",         "jamba",
    "lfm2",        "llama",        "llama4",        "mamba",        "mamba2",       "minicpm",
    "minicpm3",    "mistral3",     "mpt",           "nemotron",     "nemotron_h",   "olmo",
    "olmo2",       "olmoe",        "openelm",       "orion",        "phi2",         "phi3",
    "phimoe",      "plamo",        "plamo2",        "qwen",         "qwen2",        "qwen2moe",
    "qwen2vl",     "qwen3",        "qwen3moe",      "rwkv6",        "rwkv7",        "seed_oss",
    "smollm3",     "stablelm",     "starcoder",     "starcoder2",   "xverse",
};

}  // namespace

bool runs_as_chat_model(std::string_view architecture) {
  static_assert(std::is_sorted(std::begin(chat_architectures), std::end(chat_architectures)));
  return std::binary_search(std::begin(chat_architectures), std::end(chat_architectures), architecture);
}

}  // namespace tavrin
