/*
 * Sets up a temporary data directory holding one engine and one model, enters both as installed in
 * a server state, and runs the server's engine code against them. The constructor lays out the
 * files first, since the offers carry the sizes and hashes of what is on disk, and starts the
 * runtime threads last. Starting and stopping the engine go through coroutines that hold the
 * engine's mutex, while installed offers and profiles are changed under the shared state's own
 * mutex. What the engine was asked to do is read back from the record file beside its executable.
 */
#include "ai-server/engine/tests/engine_fixture.hpp"

#include <signal.h>

#include <fstream>
#include <sstream>

#include "ai-core/tokens.hpp"
#include "ai-server/engine/backend_selection.hpp"
#include "ai-server/engine/engine_stop.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/front_door/tests/front_door_support.hpp"
#include "test-support/real_engine.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::testing {

namespace fs = std::filesystem;

// Size and hash come from the same read of the file, so they agree with each other. Changing the
// file afterwards leaves the entry out of date.
Artifact artifact_of(const fs::path& folder, const std::string& relative) {
  const std::string bytes = platform::testing::read_file(folder / relative);
  return Artifact{relative, bytes.size(), sha256_hex(bytes), std::nullopt};
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The stat line reads "pid (name) state ...", and the name may itself contain spaces and
  // brackets, so the last bracket is the one that counts. In "42 (a) b) S 1" it is at offset 8,
  // and the state letter S is at 10.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::string engine_kind_name(EngineKind kind) { return kind == EngineKind::real ? "real" : "standin"; }

EngineFixture::EngineFixture(EngineKind kind, std::string_view real_model)
    : kind(kind), state(make_test_state(folder_.path())) {
  state.paths->storage.root = folder_.path().string();
  state.engine->times.start_limit = std::chrono::seconds(20);
  // Both kinds use the same folder and id, so the rest of the fixture need not tell them apart.
  engine_dir = folder_ / "engines" / "standin";
  model_dir = folder_ / "models" / "m1";
  fs::create_directories(engine_dir / "runtime");
  fs::create_directories(model_dir);
  if (kind == EngineKind::real) {
    lay_out_real_engine(engine_dir / "runtime" / "llama-server");
    lay_out_real_model(real_model, model_dir / "model.gguf");
  } else {
    fs::copy_file(TAVRIN_STANDIN_ENGINE, engine_dir / "runtime" / "llama-server");
    fs::permissions(engine_dir / "runtime" / "llama-server", fs::perms::owner_all);
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before artifact_of reads it below.
    std::ofstream(model_dir / "model.gguf", std::ios::binary) << "GGUF stand-in weights";
  }

  engine_offer.id = "standin";
  engine_offer.kind = "engine";
  engine_offer.name = "Stand-in engine";
  engine_offer.version = "1.0.0";
  engine_offer.platform = "linux";
  engine_offer.backend = "cpu";
  engine_offer.executable = "runtime/llama-server";
  engine_offer.artifacts = {artifact_of(engine_dir, "runtime/llama-server")};

  model_offer.id = "m1";
  model_offer.kind = "model";
  model_offer.name = "Model one";
  model_offer.version = "1.0.0";
  model_offer.weights = "model.gguf";
  // Has to name the engine offer's id.
  model_offer.compatible_engines = {"standin"};
  model_offer.context = 8192;
  model_offer.artifacts = {artifact_of(model_dir, "model.gguf")};
  {
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.installed = {engine_offer, model_offer};
  }
  if (kind == EngineKind::real) save_profile(profile("cpu"));
  // The work guard keeps run() from returning while there is nothing to do.
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

// The order matters: stop() waits for a coroutine and so needs the threads running. Only then is
// the work guard released, which lets run() return once the remaining handlers are done.
EngineFixture::~EngineFixture() {
  (void)stop();
  work_.reset();
  // Readers of a process that outlived its stop end with its pipes.
  for (auto& thread : threads_) thread.join();
}

void EngineFixture::write_scenario(std::string_view json_text) const {
  if (kind == EngineKind::real) return;
  // Replaces any earlier scenario as a whole.
  std::ofstream(engine_dir / "runtime" / "standin-scenario.json", std::ios::trunc) << json_text;
}

// A file that does not exist yet gives an empty list, and a line that does not parse, such as one
// still being written, is left out.
std::vector<json::Value> EngineFixture::records(std::string_view file) const {
  std::vector<json::Value> lines;
  std::ifstream in(engine_dir / "runtime" / std::string(file));
  for (std::string line; std::getline(in, line);) {
    auto value = json::parse_value(line);
    if (value) lines.push_back(std::move(*value));
  }
  return lines;
}

std::vector<json::Value> EngineFixture::requests(std::string_view path) const {
  std::vector<json::Value> found;
  // The path is looked up only after the record is known to be a request, so start records need
  // not have one. Moving lines out is fine, as the list is a temporary.
  for (json::Value& line : records())
    if (line.at("record").as_string() == "request" && line.at("path").as_string() == path) found.push_back(std::move(line));
  return found;
}

std::vector<json::Value> EngineFixture::starts() const {
  std::vector<json::Value> found;
  for (json::Value& line : records())
    if (line.at("record").as_string() == "start") found.push_back(std::move(line));
  return found;
}

Profile EngineFixture::profile(std::string backend, std::uint32_t context) const {
  Profile profile;
  profile.revision = 1;
  profile.engine = engine_offer.id;
  profile.backend = std::move(backend);
  profile.context = context;
  profile.batch = 512;
  // The real engine on two threads, as on the test machine's two cores: left
  // to itself it takes every core of a machine shared with other tests.
  if (kind == EngineKind::real) profile.threads = 2;
  return profile;
}

InferenceTarget EngineFixture::target(const Profile& profile) const {
  return InferenceTarget{model_offer, engine_offer, profile, std::nullopt};
}

// Replaces the whole installed list. A model with a new id also changes the key that later
// save_profile calls use.
void EngineFixture::install_model(const Offer& model) {
  model_offer = model;
  std::lock_guard lock(state.shared->mutex);
  state.shared->value.installed = {engine_offer, model_offer};
}

void EngineFixture::save_profile(const Profile& profile) {
  std::lock_guard lock(state.shared->mutex);
  state.shared->value.profiles[model_offer.id] = profile;
}

// Works on a copy of the offer and sets the model and the profile to the same context. The profile
// is returned without being saved.
Profile EngineFixture::widen_context(std::uint32_t context) {
  Offer model = model_offer;
  model.context = context;
  install_model(model);
  return profile("cpu", context);
}

Result<void> EngineFixture::start(const InferenceTarget& target) {
  // The closure holds the captures, and it lives until the full expression ends; run() blocks
  // until the coroutine is done, so they stay valid throughout. The guard is kept across the
  // start, so a concurrent stop() waits for it to finish.
  return run([this, target]() -> boost::asio::awaitable<Result<void>> {
    auto guard = co_await state.engine->mutex->lock();
    co_return co_await server::start_engine_for_profile(state.engine->engine, state, target);
  }());
}

// Takes the same mutex as start(), and is also what the destructor calls.
Result<void> EngineFixture::stop() {
  return run([this]() -> boost::asio::awaitable<Result<void>> {
    auto guard = co_await state.engine->mutex->lock();
    co_return co_await server::stop_engine(state.engine->engine);
  }());
}

}  // namespace tavrin::testing
