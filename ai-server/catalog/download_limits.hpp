#pragma once
// How long a download waits for its source, and how it tries again.
#include <chrono>
#include <vector>

namespace tavrin::server {

// No limit on the whole: a file that keeps arriving, however large, is
// waited for.
struct DownloadLimits {
  std::chrono::seconds idle{30};  // waiting for the next piece of the body
  // The wait before each new attempt after a cut connection, a stall or a
  // 5xx, growing; there are as many attempts as waits. An attempt that
  // brought bytes starts the count again.
  std::vector<std::chrono::milliseconds> retry_waits{std::chrono::seconds(2), std::chrono::seconds(8),
                                                     std::chrono::seconds(30), std::chrono::seconds(60)};
  // A source's rate limit is waited out when it asks for no longer than this.
  std::chrono::seconds longest_rate_wait{900};
};

}  // namespace tavrin::server
