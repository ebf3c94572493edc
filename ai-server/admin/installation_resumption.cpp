/*
 * Carries on the install operations that are still marked running when the server starts. They are
 * copied out of the registry under the lock, sorted, and handled one at a time: the planned offers
 * are read back, the bytes already kept are counted, the attempt is marked and saved, and the
 * install task is awaited to its end. One that cannot go on is finished with an error and the loop
 * takes the next.
 */
#include "ai-server/admin/installation_resumption.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/startup/interrupted_operations.hpp"
#include "ai-server/admin/installations_api.hpp"
#include "ai-server/catalog/installation_task.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace {

// Holds copies, because the registry may change once the lock is released and while the loop
// awaits.
struct InterruptedInstallation {
  std::string id;
  std::uint64_t created_at = 0;
  KeptInstallationPlan plan;
};

// The running installations with a kept plan, in the order they were started.
std::vector<InterruptedInstallation> interrupted_installations(const AppState& state) {
  std::vector<InterruptedInstallation> found;
  {
    std::lock_guard lock(state.shared->mutex);
    for (const auto& [id, operation] : state.shared->value.operations)
      if (operation.kind == "install" && operation.status == "running" && operation.plan)
        found.push_back({id, operation.created_at, *operation.plan});
  }
  // The plan's sequence decides before the clock: sequence 2 created at 200 goes ahead of sequence
  // 3 created at 100. Time and id only break ties.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(a.plan.sequence, a.created_at, a.id) < std::tie(b.plan.sequence, b.created_at, b.id);
  });
  return found;
}

// All or nothing: one offer that cannot be parsed or validated rejects the whole plan, so an
// installation never resumes with part of its components.
Result<std::vector<Offer>> planned_offers(const json::Value& kept) {
  const json::Array* values = kept.if_array();
  if (values == nullptr) return std::unexpected(storage_corrupt_error());
  std::vector<Offer> offers;
  for (const auto& value : *values) {
    auto offer = offer_from_json_value(value);
    if (!offer || !validate_offer(*offer)) return std::unexpected(storage_corrupt_error());
    offers.push_back(std::move(*offer));
  }
  return offers;
}

// How far the installation got: components installed since counted whole.
std::uint64_t progress_kept(const AppState& state, const std::vector<Offer>& offers) {
  std::uint64_t kept = 0;
  for (const auto& offer : offers) kept += installation_bytes_kept(state, offer);
  return kept;
}

Result<void> mark_resumed(AppState& state, const std::string& id, std::uint64_t kept) {
  std::lock_guard lock(state.shared->mutex);
  OperationRegistry& registry = state.shared->value.operations;
  const auto found = registry.find(id);
  // Looked up again because the operation may have changed since the scan released the lock.
  if (found == registry.end() || !found->second.plan) return std::unexpected(ApiError{"UNKNOWN_OPERATION", 400});
  Operation& operation = found->second;
  // The next start passes this figure to resumes_installation with the bytes it then finds, which
  // is how a run without progress shows.
  operation.plan->resumed_with = kept;
  operation.resumed_at = state.clock();
  operation.phase = "preparing";
  // Capped so that progress never exceeds the total: 1200 bytes kept of a total of 1000 shows as
  // 1000.
  operation.bytes = std::min(operation.total, kept);
  return save_operations_file(state.data_dir(), registry);
}

}  // namespace

boost::asio::awaitable<void> resume_interrupted_installations(AppState state) {
  for (auto& interrupted : interrupted_installations(state)) {
    // The operations not yet reached keep their running status, so a later start finds them again.
    if (state.shutdown.cancelled()) co_return;
    auto offers = planned_offers(interrupted.plan.offers);
    if (!offers) {
      finish_operation(state, interrupted.id, std::unexpected(offers.error()));
      continue;
    }
    // Counted before the task runs, since this is the figure that gets judged and then recorded.
    const std::uint64_t kept = progress_kept(state, *offers);
    if (!resumes_installation(interrupted.plan.resumed_with, kept)) {
      finish_operation(state, interrupted.id, std::unexpected(ApiError{"SERVER_ENDED_UNCLEANLY", 503}));
      continue;
    }
    // Unmarked, a crash of this run would not be known: it does not go on.
    if (auto marked = mark_resumed(state, interrupted.id, kept); !marked) {
      finish_operation(state, interrupted.id, std::unexpected(marked.error()));
      continue;
    }
    auto installing = run_install_operation(state, interrupted.id, std::move(*offers), *state.download_limits);
    // Awaited, not spawned, which keeps the installations one after the other. The task records
    // its own success or failure, so nothing is finished here.
    co_await std::move(installing);
  }
}

}  // namespace tavrin::server
