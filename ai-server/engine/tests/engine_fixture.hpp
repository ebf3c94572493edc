#pragma once
// The engine's tests run the stand-in engine, or the real llama-server
// (test-support/real_engine.hpp), as an installed engine component: a data
// directory with the engine laid out as engines/<id>/runtime/llama-server, a
// model beside it (the real engine's tiny one), the scenario file the
// stand-in reads, and a runtime on two threads.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai-core/engine/inference_target.hpp"
#include "ai-core/json/json.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "ai-server/startup/state.hpp"

namespace tavrin {
inline void PrintTo(const ApiError& error, std::ostream* out) { *out << api_error_text(error); }
}  // namespace tavrin

namespace tavrin::testing {

enum class EngineKind { standin, real };
std::string engine_kind_name(EngineKind kind);

class EngineFixture {
 public:
  // The real engine's folder must be there (real_engine_folder); it serves
  // `real_model` of that folder, whose answers end by themselves by default.
  explicit EngineFixture(EngineKind kind = EngineKind::standin, std::string_view real_model = "tiny-eos.gguf");
  ~EngineFixture();

  // Runs one coroutine on the runtime and waits for its result. Each on a
  // strand of its own, as the server runs each task on one thread: what it
  // starts beside itself (a run raced against its watch, a stream's timer)
  // takes turns with it, while separate calls still run side by side.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(boost::asio::make_strand(io_), std::move(work), boost::asio::use_future).get();
  }

  // The scenario the stand-in reads at its next start (compact JSON text);
  // nothing for the real engine.
  void write_scenario(std::string_view json_text) const;
  // The stand-in's record lines so far (its starts and the requests it got).
  std::vector<json::Value> records(std::string_view file = "standin-record.jsonl") const;
  std::vector<json::Value> requests(std::string_view path) const;
  std::vector<json::Value> starts() const;

  // The target of the installed model and engine under `profile`.
  InferenceTarget target(const Profile& profile) const;
  Profile profile(std::string backend = "cpu", std::uint32_t context = 8192) const;

  // The installed model's offer and its saved profile, as the next job takes them.
  void install_model(const Offer& model);
  void save_profile(const Profile& profile);
  // The installed model made to hold `context` tokens, and a CPU profile of
  // that window for the caller to change and save.
  Profile widen_context(std::uint32_t context);

  // Under the slot's lock.
  Result<void> start(const InferenceTarget& target);
  Result<void> stop();

 private:
  platform::testing::TempDir folder_;  // first: the state lives in it

 public:
  EngineKind kind;
  server::AppState state;
  Offer engine_offer;
  Offer model_offer;
  std::filesystem::path engine_dir;
  std::filesystem::path model_dir;

 private:
  boost::asio::io_context io_{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// An artifact entry for a file as it lies on disk now.
Artifact artifact_of(const std::filesystem::path& folder, const std::string& relative);

// Whether a process with this id still exists (a zombie counts as gone).
bool process_alive(pid_t pid);

// The caller of the jobs a test submits: a client key that may run inference.
inline const Auth inference_client{.subject = "key:k1", .scopes = {"inference"}, .authenticated = true};

}  // namespace tavrin::testing
