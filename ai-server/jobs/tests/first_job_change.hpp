#pragma once
// For a handler that waits on its job while no worker runs: once the job is
// in the table, a test's change is made to it and told, as the server's own
// changes are.
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "ai-core/jobs/job_table.hpp"
#include "ai-server/jobs/job_news.hpp"
#include "ai-server/engine/tests/engine_fixture.hpp"

namespace tavrin::testing {

using JobChange = std::function<void(JobTable&, std::uint64_t now)>;

// Joined by the caller once the handler has answered. `followed`: only once
// the handler follows the job, so that it looks at it again after the change.
inline std::thread change_first_job(EngineFixture& fixture, JobChange change, bool followed = false) {
  return std::thread([&fixture, change = std::move(change), followed] {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(fixture.state.shared->mutex);
        JobTable& jobs = fixture.state.shared->value.jobs;
        if (!jobs.empty() && (!followed || fixture.state.job_news->followers(jobs[0].metadata.id) > 0)) {
          const std::string id = jobs[0].metadata.id;
          change(jobs, fixture.state.clock());
          fixture.state.job_news->tell(id);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

}  // namespace tavrin::testing
