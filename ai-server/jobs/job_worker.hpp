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
};

// Runs until the shutdown token is cancelled. A failed write of `jobs.json`,
// or an engine that cannot be stopped after a failed job, stops the server.
boost::asio::awaitable<void> run_job_worker(AppState state, JobWorkerTimes times = {});

}  // namespace tavrin::server
