#include "ai-core/catalog/chat_architectures.hpp"

#include <algorithm>
#include <iterator>

namespace tavrin {

namespace {

// Sorted, for the searches below.
//
// From the engine's own table of architectures (llama.cpp, `LLM_ARCH_NAMES`):
// the vision and audio projector (clip), the encoder-only and embedding
// models (bert and its kin, eurobert, gemma-embedding, llama-embed,
// t5encoder), the audio codec's decoder (wavtokenizer-dec), the text
// diffusion models its diffusion tool alone runs (dream, llada, llada-moe,
// rnd1) and the draft heads that only speed another model up (dflash,
// eagle3, gemma4-assistant). From the GGUF files of image and video
// diffusion models that other programs load, as their packers name them
// (aura ... wan).
constexpr std::string_view non_chat_architectures[] = {
    "aura",         "bert",        "clip",           "cosmos",      "dflash",       "dream",
    "eagle3",       "eurobert",    "flux",           "gemma-embedding", "gemma4-assistant", "hidream",
    "hyvid",        "ideogram",    "ideogram4",      "jina-bert-v2", "jina-bert-v3", "krea2",
    "llada",        "llada-moe",   "llama-embed",    "ltxv",        "lumina2",      "minimax_h3",
    "modern-bert",  "neo-bert",    "nomic-bert",     "nomic-bert-moe", "qwen_image",  "qwen_image21",
    "rnd1",         "sd1",         "sd3",            "sdxl",        "t5encoder",    "wan",
    "wavtokenizer-dec",
};

// The hub's tasks (`pipeline_tag`) of embedding, ranking, classifying and
// generating images, video, 3D or speech.
constexpr std::string_view non_chat_tasks[] = {
    "feature-extraction",      "image-feature-extraction", "image-to-3d",   "image-to-image",
    "image-to-video",          "sentence-similarity",      "text-ranking",  "text-to-3d",
    "text-to-audio",           "text-to-image",            "text-to-speech", "text-to-video",
    "unconditional-image-generation", "zero-shot-image-classification",
};

// Tags that name a chat model's task, beside which another tag decides nothing.
constexpr std::string_view chat_tasks[] = {
    "any-to-any", "audio-text-to-text", "conversational", "image-text-to-text", "text-generation", "video-text-to-text",
};

// A library tag of embedding models, which names no task.
constexpr std::string_view embedding_library = "sentence-transformers";

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  return std::binary_search(std::begin(names), std::end(names), name);
}

}  // namespace

bool runs_as_chat_model(std::string_view architecture) {
  static_assert(std::is_sorted(std::begin(non_chat_architectures), std::end(non_chat_architectures)));
  return !listed(non_chat_architectures, architecture);
}

std::optional<std::string> non_chat_task(const std::optional<std::string>& pipeline_tag,
                                         const std::vector<std::string>& tags) {
  static_assert(std::is_sorted(std::begin(non_chat_tasks), std::end(non_chat_tasks)));
  static_assert(std::is_sorted(std::begin(chat_tasks), std::end(chat_tasks)));
  if (pipeline_tag) {
    if (listed(non_chat_tasks, *pipeline_tag)) return *pipeline_tag;
    return std::nullopt;
  }
  if (std::any_of(tags.begin(), tags.end(), [](const std::string& tag) { return listed(chat_tasks, tag); }))
    return std::nullopt;
  for (const auto& tag : tags)
    if (listed(non_chat_tasks, tag) || tag == embedding_library) return tag;
  return std::nullopt;
}

bool pools_output(std::optional<std::uint64_t> pooling_type) { return pooling_type.value_or(0) != 0; }

}  // namespace tavrin
