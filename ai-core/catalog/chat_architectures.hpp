#pragma once
// What is known not to be a chat model the engine serves: GGUF architectures
// of image and video diffusion models, vision and audio encoders, encoder-only
// and embedding models, an audio codec, text diffusion and draft heads; the
// hub's tasks of embedding, reranking and image or speech generation; and a
// header that says its model pools its output. Anything else, an architecture
// newer than these lists among it, is the engine's to run: one it refuses is
// said by its own failed start.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// `general.architecture` as the file or the hub's reading of it gives it.
bool runs_as_chat_model(std::string_view architecture);

// The hub's task of a repository that no chat model has: its `pipeline_tag`;
// without one, a tag naming such a task, unless another tag names a chat task.
std::optional<std::string> non_chat_task(const std::optional<std::string>& pipeline_tag,
                                         const std::vector<std::string>& tags);

// `<architecture>.pooling_type` other than none: the model's output is pooled
// into one vector (an embedding or a ranking), not continued as text.
bool pools_output(std::optional<std::uint64_t> pooling_type);

}  // namespace tavrin
