/*
 * Finds a real engine by running a script once per process, then lays out its executable and a
 * test model where a test wants them. The outcome, a folder or an error sentence, is kept in one
 * static; laying out the engine turns that error into an exception. Laying out a model needs no
 * engine, since it only copies a file from the build tree.
 */
#include "test-support/real_engine.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "ai-platform/process_launcher.hpp"
#include "test-support/test_paths.hpp"

extern char** environ;

namespace tavrin::testing {

namespace fs = std::filesystem;

namespace {

// What scripts/real-engine.sh --where said, once for the process: the folder
// on standard output, or the sentence on standard error.
std::expected<fs::path, std::string> look_for_real_engine() {
  // The child gets a copy of this process's environment, so TAVRIN_REAL_ENGINE_DIR reaches the
  // script when it is set.
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
  auto run = platform::run_captured(
      {.program = "/bin/bash",
       .arguments = {(test_paths::source_root() / "scripts" / "real-engine.sh").string(), "--where"},
       .environment = environment,
       .capture_stdout = true,
       .capture_stderr = true},
      std::chrono::seconds(30), 65'536);
  if (!run) return std::unexpected("scripts/real-engine.sh could not run: " + run.error().message());
  // The exit status below decides whether this text is the folder or the error. The newline must
  // go first: "/opt/engine\n" would otherwise name a different path.
  std::string said = run->output;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  if (!run->status || !run->status->success()) return std::unexpected(said);
  return fs::path(said);
}

fs::path folder_or_throw() {
  auto folder = real_engine_folder();
  if (!folder) throw std::runtime_error(folder.error());
  return *folder;
}

}  // namespace

std::expected<fs::path, std::string> real_engine_folder() {
  // A failure is kept as well: changing the environment after the first call has no effect.
  static const std::expected<fs::path, std::string> found = look_for_real_engine();
  return found;
}

bool real_engine_required() {
  const char* ci = std::getenv("CI");
  // Only the exact text "true" counts; CI=1 does not.
  return ci != nullptr && std::string_view(ci) == "true";
}

void lay_out_real_engine(const fs::path& executable) {
  const fs::path folder = folder_or_throw();
  fs::create_directories(executable.parent_path());
  // The script names what it writes "llama-server", in the folder it is given.
  auto run = platform::run_captured(
      {.program = "/bin/sh",
       .arguments = {(folder / "make-engine.sh").string(), executable.parent_path().string()},
       .environment = {"PATH=/usr/bin:/bin"},
       .capture_stdout = true,
       .capture_stderr = true},
      std::chrono::seconds(30), 65'536);
  if (!run || !run->status || !run->status->success())
    throw std::runtime_error("make-engine.sh failed: " + (run ? run->output : run.error().message()));
  // With `executable` ending in "engine-b", the script's "llama-server" is renamed to that; with
  // "llama-server" it is already in place.
  if (executable.filename() != "llama-server")
    fs::rename(executable.parent_path() / "llama-server", executable);
}

void lay_out_real_model(std::string_view model, const fs::path& weights) {
  const fs::path built = test_paths::built("test-support/models/" + std::string(model));
  if (!fs::is_regular_file(built))
    throw std::runtime_error("the test model " + built.string() + " is not built (target tavrin-test-model-files)");
  fs::create_directories(weights.parent_path());
  // Overwriting lets a test replace the model at the same path.
  fs::copy_file(built, weights, fs::copy_options::overwrite_existing);
}

}  // namespace tavrin::testing
