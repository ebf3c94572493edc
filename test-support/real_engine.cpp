#include "test-support/real_engine.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "ai-platform/process_launcher.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::testing {

namespace fs = std::filesystem;

fs::path real_engine_folder_looked_at() {
  if (const char* given = std::getenv("TAVRIN_REAL_ENGINE_DIR"); given != nullptr && *given != '\0') return given;
  return (test_paths::source_root() / ".." / "shared" / "engine").lexically_normal();
}

std::optional<fs::path> real_engine_folder() {
  const fs::path folder = real_engine_folder_looked_at();
  std::error_code error;
  if (!fs::is_regular_file(folder / "make-engine.sh", error) || !fs::is_regular_file(folder / "tiny.gguf", error))
    return std::nullopt;
  return fs::absolute(folder, error);
}

bool real_engine_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

namespace {

fs::path folder_or_throw() {
  auto folder = real_engine_folder();
  if (!folder) throw std::runtime_error("no real engine at " + real_engine_folder_looked_at().string());
  return *folder;
}

}  // namespace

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
  if (executable.filename() != "llama-server")
    fs::rename(executable.parent_path() / "llama-server", executable);
}

void lay_out_real_model(std::string_view model, const fs::path& weights) {
  const fs::path folder = folder_or_throw();
  fs::create_directories(weights.parent_path());
  fs::copy_file(folder / model, weights, fs::copy_options::overwrite_existing);
  // The shared folder is read-only: the copy is the test's to change and remove.
  fs::permissions(weights, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace tavrin::testing
