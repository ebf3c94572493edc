#pragma once
// The service body: elevation, configuration, the storage root held,
// broker.lock for the whole run, the journal repaired, then the socket served
// beside a supervision step 5 s after the previous one.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>

#include "ai-platform/shutdown.hpp"
#include "ai-updater/contract/update_code.hpp"

namespace tavrin::updater {

inline constexpr std::chrono::seconds supervision_interval{5};

boost::asio::awaitable<CodeResult<void>> run_broker(platform::ShutdownToken stop);

// The body `--service` runs: 0 when the broker ended normally, else 1.
int run_updater_service(platform::ShutdownToken stop);

// The repair at start and one supervision step, on their own.
CodeResult<void> repair_journal_at_start();
CodeResult<void> supervise_worker_tick(std::uint64_t now);

}  // namespace tavrin::updater
