#pragma once
// The one engine the server runs at a time, and everything known about it.
// Starts, stops, engine requests, calibration runs, component-storage changes
// and updates each hold the slot's lock for their whole duration.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai-core/engine/decode_limit.hpp"
#include "ai-core/engine/engine_log.hpp"
#include "ai-core/engine/start_failure.hpp"
#include "ai-core/json/json.hpp"
#include "ai-platform/async_mutex.hpp"
#include "ai-platform/process_launcher.hpp"
#include "ai-platform/task_handle.hpp"
#include "ai-server/engine/engine_client.hpp"
#include "ai-server/startup/locked.hpp"

namespace tavrin::server {

// An answer outside 2xx: the engine was there and said no.
struct EngineRefusal {
  unsigned status = 0;
  // What it said why (engine_refusal_message), for the administrator alone:
  // it may quote the request.
  std::string message;
};

// An engine process that was killed and has not ended (a thread of it held
// in the kernel, as by a driver's call or a file system that does not
// answer): it gave up the slot, keeps its memory until it ends, and is
// reaped then.
struct UnendingEngine {
  pid_t pid = 0;
  std::string model;        // the model it served
  std::uint64_t since = 0;  // Unix seconds of the kill
};

// The engine's rates as its metrics last gave them, and the identity of what
// it served then: an engine started again for the same keeps them until it
// has measured its own.
struct KnownRates {
  std::string identity_key;
  EngineRates rates;
};

struct RunningEngine {
  std::optional<platform::JobChild> process;
  // The readers of standard output and standard error, in that order.
  std::vector<platform::TaskHandle> output_readers;
  // The engine identity key of what the process serves; empty when none.
  std::string identity_key;
  std::string base_url;
  std::string api_key;
  // The file that hands the key to the process (never its command line).
  std::optional<std::filesystem::path> api_key_file;
  std::optional<std::string> model_alias;
  std::optional<std::string> observed_backend;
  std::optional<std::chrono::steady_clock::time_point> last_used_at;
  std::shared_ptr<Locked<EngineLogState>> log_state = std::make_shared<Locked<EngineLogState>>();
  // The engine status document while an engine is ready, else null.
  std::shared_ptr<Locked<json::Value>> status = std::make_shared<Locked<json::Value>>();
  bool calibration_active = false;
  // What the engine answered to the request of the current run that it
  // refused; cleared as each run begins.
  std::optional<EngineRefusal> refusal;
  // How the run's requests to the engine are getting on, for the watch that
  // tells a hung engine from a slow one.
  std::shared_ptr<EngineProgress> progress = std::make_shared<EngineProgress>();
  std::optional<KnownRates> rates;
  // How long a stop waits for the killed process to end before it leaves it
  // among the unending ones; those, each until it ends. Their own lock is
  // taken alone, never with another.
  std::chrono::milliseconds end_limit{5'000};
  std::shared_ptr<Locked<std::vector<UnendingEngine>>> unending = std::make_shared<Locked<std::vector<UnendingEngine>>>();
};

// Limits of the engine's life that tests shorten.
struct EngineTimes {
  std::chrono::milliseconds start_limit{180'000};
  std::chrono::milliseconds listing_limit{15'000};
  // A whole GPU-layer calibration run.
  std::chrono::milliseconds calibration_limit{600'000};
  // How long a failed start holds back the same start.
  std::chrono::milliseconds start_failure_hold{15'000};
  // How long a request may wait on the engine with nothing come before the
  // engine is asked how its work goes, and how long it may go without
  // showing progress (a byte, CPU time used, a thread running, storage read,
  // a decode in its metrics) before it counts as stalled: within two
  // minutes. The progress limit is also the floor of a decode's limit.
  std::chrono::milliseconds quiet_limit{10'000};
  std::chrono::milliseconds progress_limit{90'000};
  // How long an engine whose request was abandoned may go on holding it
  // without showing progress: it drops the request at its next decode, or
  // within a second of the closed connection.
  std::chrono::milliseconds settle_limit{3'000};
};

struct EngineSlot {
  // Made with the slot; guards keep it alive.
  std::shared_ptr<platform::AsyncMutex> mutex = std::make_shared<platform::AsyncMutex>();
  // Only under `mutex`.
  RunningEngine engine;
  EngineTimes times;
  // The last failed start of each model (by id), until one succeeds. Its own
  // lock is taken alone, never with another.
  Locked<std::map<std::string, std::shared_ptr<const EngineStartFailure>, std::less<>>> start_failures;
};

// A copy of the status document, taken under its lock.
json::Value engine_status(const RunningEngine& engine);

}  // namespace tavrin::server
