#pragma once
// The open requests that wait on their job's connection, counted per job.
// Locked before the shared data, never after.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tavrin::server {

struct ResponseTransports {
  std::mutex mutex;
  // Job id to the number of open requests attached; no entry holds 0.
  std::map<std::string, std::uint64_t, std::less<>> open;
  // Requests whose job is being admitted: they count as open meanwhile.
  std::uint64_t admitting = 0;
  // Chat completions that keep their connection open, per job: outside the
  // limits, but their job goes on only while one of either kind is open.
  std::map<std::string, std::uint64_t, std::less<>> uncounted;
};

}  // namespace tavrin::server
