#pragma once
// The journal's mark (`jobs.mark`, the job files' checkpoint record) as the
// server keeps it: what jobs.json holds, the segment the journal goes on in,
// and the last line known durable. It follows the lines written a moment
// after them, and each step of a fold. A mark that cannot be written says
// less than it could, never more; one that could not say what a fold left
// goes, and the files are read as they are. It has a lock of its own,
// under which no other is taken: the writer thread and the fold's thread
// both write it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "ai-core/jobs/job_journal.hpp"
#include "ai-server/jobs/job_journal_files.hpp"

namespace tavrin::server {

class JobFileMark {
 public:
  // How the mark stands against the lines written.
  enum class Standing {
    absent,   // none: a start reads the files as they are; a fold writes one again
    current,  // it says every line written was
    behind,   // lines were written since it was: due at `due()`
  };

  // What a start found, before the writer begins.
  void begin(const std::optional<JobJournalMark>& mark, std::uint64_t last_line);
  void locate(std::filesystem::path data_dir);

  Standing standing();
  // When a mark that is behind is due; none otherwise.
  std::optional<std::chrono::steady_clock::time_point> due();

  // Lines up to `line` are durable: a mark that was current falls behind,
  // due a moment later, with the lines after it.
  void lines_written(std::uint64_t line);
  // behind -> current; one that cannot be written stays behind, due again later.
  void write();
  // The steps of a fold after which the journal goes on in `segment`: the
  // mark names the new jobs.json beside the one it replaces, then it alone
  // (-> current, or -> absent where the mark cannot be written).
  FoldSteps fold_steps(std::uint64_t segment, std::function<void(std::string_view step)> observer);
  // For a fold after which no segment is there for the mark to name: it
  // goes (-> absent), and the files are read as they are; the steps only
  // tell the observer.
  FoldSteps unnamed_fold_steps(std::function<void(std::string_view step)> observer);

 private:
  Standing standing_now() const;
  void fold_replacing(std::uint64_t records, std::uint64_t folded, std::uint64_t segment);
  void fold_replaced(std::uint64_t records, std::uint64_t folded, std::uint64_t segment);
  // Under the lock: the mark as written, or absent where it could not be.
  void put(const JobJournalMark& next);

  std::mutex mutex_;
  std::filesystem::path data_dir_;
  std::optional<JobJournalMark> mark_;
  // The last line durable.
  std::uint64_t written_line_ = 0;
  std::chrono::steady_clock::time_point due_{};
};

}  // namespace tavrin::server
