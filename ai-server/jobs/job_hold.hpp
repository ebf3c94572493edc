#pragma once
// A request's hold on the job it answers from: while one is held, the job's
// result and streamed output stay, whatever the memory budget needs. The hold
// of a request that asked for the job (its submission, or a repeat of it)
// marks the job delivered as it lets go, whether the request took its answer
// or its client went away: the result is kept from then on only to be
// followed again, and is the first to make room. That an ended job's end was
// had goes into the job's record, to hold across a restart.
#include <memory>
#include <string>

namespace tavrin {
struct Job;
}

namespace tavrin::server {

struct AppState;

class JobHold {
 public:
  enum class Kind { asked, follows };

  JobHold() = default;
  // Under the shared-data lock.
  JobHold(const AppState& state, Job& job, Kind kind);
  JobHold(JobHold&& other) noexcept;
  JobHold& operator=(JobHold&& other) noexcept;
  JobHold(const JobHold&) = delete;
  JobHold& operator=(const JobHold&) = delete;
  // Without the shared-data lock.
  ~JobHold();
  void release();

 private:
  std::shared_ptr<const AppState> state_;  // none once released or moved from
  std::string job_id_;
  Kind kind_ = Kind::follows;
};

}  // namespace tavrin::server
