#pragma once
// The one task that runs jobs: each pass prunes, times out and expires jobs,
// picks the next one and runs it on the engine, watching for shutdown, the
// time limit and cancel requests; idle, it unloads a long-unused engine and
// sleeps until woken. At shutdown it fails every unfinished job.
#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace tavrin::server {

struct AppState;

struct JobWorkerTimes {
  std::chrono::milliseconds idle_wait{2000};
  std::chrono::milliseconds cancel_check{25};
  // How long the same changes may stay unsaved while writes of `jobs.json`
  // keep failing before the server stops.
  std::chrono::milliseconds unsaved_limit{60'000};
};

// Runs until the shutdown token is cancelled. It writes `jobs.json` only when
// the table changed, and tries a failed write again; changes that stay
// unsaved past the limit, or an engine that cannot be stopped after a failed
// job, stop the server.
boost::asio::awaitable<void> run_job_worker(AppState state, JobWorkerTimes times = {});

}  // namespace tavrin::server
