#pragma once
// For a handler that waits on its job while no worker runs: once the job is
// in the table, a test's change is made to it and told, as the server's own
// changes are.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "ai-core/jobs/job_table.hpp"
#include "ai-server/engine/tests/engine_fixture.hpp"
#include "ai-server/front_door/transport.hpp"
#include "ai-server/jobs/job_news.hpp"

namespace tavrin::testing {

using JobChange = std::function<void(JobTable&, std::uint64_t now)>;

enum class ChangeWhen {
  // As soon as the job is in the table, looked for without a pause, as a
  // fast worker's change comes: on an idle machine mostly before the
  // handler's first look at the job. With the handler's request, at the
  // latest as the handler starts to wait for the job (its transport is asked
  // to wake it when its client goes): before its first look, however loaded
  // the machine.
  first,
  // Once the handler follows the job, so that it looks at it again after
  // the change.
  followed,
};

namespace first_job_change {

struct Change {
  EngineFixture& fixture;
  JobChange change;
  std::atomic<bool> made{false};

  // Under the lock, once: whether the change is made now.
  bool make(JobTable& jobs) {
    if (made || jobs.empty()) return made;
    const std::string id = jobs[0].metadata.id;
    change(jobs, fixture.state.clock());
    fixture.state.job_news->tell(id);
    made = true;
    return true;
  }
};

// The handler's transport: as it is asked to wake the handler when its
// client goes, the change is made first.
class ChangingNotice final : public server::ConnectionCloseNotice {
 public:
  explicit ChangingNotice(std::shared_ptr<Change> change) : change_(std::move(change)) {}
  bool closed() override { return false; }
  void wake_on_close(std::weak_ptr<platform::WakeSignal>) override {
    std::lock_guard lock(change_->fixture.state.shared->mutex);
    change_->make(change_->fixture.state.shared->value.jobs);
  }

 private:
  std::shared_ptr<Change> change_;
};

}  // namespace first_job_change

// Joined by the caller once the handler has answered.
inline std::thread change_first_job(EngineFixture& fixture, JobChange change, ChangeWhen when = ChangeWhen::first,
                                    server::HttpRequest* request = nullptr) {
  auto shared = std::make_shared<first_job_change::Change>(fixture, std::move(change));
  if (request && when == ChangeWhen::first)
    request->close_notice = std::make_shared<first_job_change::ChangingNotice>(shared);
  return std::thread([shared, when] {
    EngineFixture& fixture = shared->fixture;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!shared->made && std::chrono::steady_clock::now() < until) {
      {
        std::unique_lock lock(fixture.state.shared->mutex, std::try_to_lock);
        JobTable* jobs = lock ? &fixture.state.shared->value.jobs : nullptr;
        if (jobs && !jobs->empty() &&
            (when == ChangeWhen::first || fixture.state.job_news->followers((*jobs)[0].metadata.id) > 0) &&
            shared->make(*jobs))
          return;
      }
      if (when == ChangeWhen::first)
        std::this_thread::yield();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

}  // namespace tavrin::testing
