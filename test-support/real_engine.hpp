#pragma once
// The real engine for tests: llama.cpp's llama-server of the machine's shared
// engine folder, with its tiny models, laid out as the server finds an
// installed engine and model. The folder is TAVRIN_REAL_ENGINE_DIR when set,
// else <checkout>/../shared/engine; its make-engine.sh writes the
// executable, a script that runs the folder's llama-server with the server's
// command line. Under CI=true a missing folder fails the test that needs it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::testing {

// The folder, when it holds make-engine.sh and tiny.gguf.
std::optional<std::filesystem::path> real_engine_folder();
// Where it was looked for.
std::filesystem::path real_engine_folder_looked_at();
// Whether a test without the folder fails (CI=true) rather than skips.
bool real_engine_required();

// Writes the engine's executable as `executable` (its folder is made) and
// copies the model file `model` of the folder ("tiny.gguf" or
// "tiny-eos.gguf") to `weights`. Throws std::runtime_error when the
// folder is missing or the script fails.
void lay_out_real_engine(const std::filesystem::path& executable);
void lay_out_real_model(std::string_view model, const std::filesystem::path& weights);

}  // namespace tavrin::testing
