#pragma once
// Which GGUF architectures the engine runs as a chat model. A file of any
// other architecture (an image or video diffusion model, an embedding-only
// encoder, a vision projector, or a name the table does not know) is not
// offered as one.
#include <string_view>

namespace tavrin {

// `general.architecture` as the file or the hub's reading of it gives it.
bool runs_as_chat_model(std::string_view architecture);

}  // namespace tavrin
