#pragma once
// The pause of the job file's retries (an exponential backoff): after a
// failed write of the journal, and after a failed fold, the next try waits
// twice as long as the last, from a first pause up to a longest one.
#include <algorithm>
#include <chrono>

namespace tavrin::server {

// The first pause after a failed write, and the longest one.
inline constexpr std::chrono::milliseconds first_job_file_pause{250};
inline constexpr std::chrono::milliseconds longest_job_file_pause{8000};
// The longest pause after a failed fold, which reads and writes the whole table.
inline constexpr std::chrono::milliseconds longest_fold_pause{60'000};

inline std::chrono::milliseconds next_job_file_pause(std::chrono::milliseconds pause,
                                                     std::chrono::milliseconds longest) {
  return std::clamp(pause * 2, first_job_file_pause, longest);
}

}  // namespace tavrin::server
