#pragma once
// The real engine for tests: llama.cpp's llama-server, in the folder that
// TAVRIN_REAL_ENGINE_DIR names or that scripts/real-engine.sh keeps in the
// machine's cache (the pinned release, fetched by its name, checked against
// its commit and built), laid out as the server finds an installed engine;
// with the test models the build writes (test_models.cpp). The folder's
// make-engine.sh writes the executable, a script that runs its llama-server
// with the server's command line. Under CI=true a missing engine fails the
// test that needs it.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::testing {

// The folder, or one sentence that says how to provide an engine.
std::expected<std::filesystem::path, std::string> real_engine_folder();
// Whether a test without the engine fails (CI=true) rather than skips.
bool real_engine_required();

// Writes the engine's executable as `executable` (its folder is made), and
// copies the build's test model `model` ("tiny.gguf", "tiny-eos.gguf" or
// "tiny-tools.gguf") to `weights`. Throws std::runtime_error when the engine
// is missing or its script fails, or the model was not built.
void lay_out_real_engine(const std::filesystem::path& executable);
void lay_out_real_model(std::string_view model, const std::filesystem::path& weights);

}  // namespace tavrin::testing
