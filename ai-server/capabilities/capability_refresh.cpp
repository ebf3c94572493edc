/*
 * Keeps the knowledge about each installed file model in step with the catalog.
 * capability_refresh_task loops over passes; a pass copies the installed offers and sends them one
 * after another through refresh_model, which asks for the descriptor, screens it with check_head,
 * resolves the new root, walks back to the cached revision, writes the disk cache and hands the
 * entry to store_entry. Shared data is touched under its mutex, which is released before a
 * coroutine waits. The disk cache is written before the entry in memory is replaced, so a failed
 * write leaves the old entry in place.
 */
#include "ai-server/capabilities/capability_refresh.hpp"

#include <algorithm>
#include <random>

#include "ai-core/capabilities/capability_set_succession.hpp"
#include "ai-core/capabilities/capability_set_validation.hpp"
#include "ai-core/capabilities/json_reading.hpp"
#include "ai-core/jobs/job_table.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/capabilities/capability_cache.hpp"
#include "ai-server/capabilities/capability_descriptor.hpp"
#include "ai-server/capabilities/knowledge_download.hpp"
#include "ai-server/capabilities/knowledge_subject.hpp"
#include "ai-server/catalog/keldo.hpp"
#include "ai-server/jobs/job_file.hpp"
#include "ai-server/startup/diagnostics.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

using capabilities::CapabilityCache;
using capabilities::invalid_capability_knowledge;
using capabilities::KnowledgeEntry;
using capabilities::member;

ApiError withdrawn_error() { return api_error_conflict("CAPABILITY_QUALIFICATION_WITHDRAWN"); }

bool is_file_model(const Offer& offer) { return offer.kind == "model" && offer.distribution == "keldo-files"; }

// A revision as an unsigned number, or none (lower than every number).
std::optional<std::uint64_t> revision_number(const json::Value& value) { return capabilities::nonnegative_integer(value); }

bool lists_any(const json::Value& ids, const json::Value& withdrawn) {
  for (const json::Value& id : capabilities::elements(ids))
    for (const json::Value& gone : capabilities::elements(withdrawn))
      if (id == gone) return true;
  return false;
}

// The root of one revision, downloaded and resolved over the cached references.
asio::awaitable<Result<KnowledgeEntry>> download_and_resolve(const AppState& state, const json::Value& revision,
                                                             std::optional<std::string> etag,
                                                             const KnowledgeEntry* cached) {
  const json::Value& url = member(member(revision, "document"), "url");
  if (!url.is_string()) co_return std::unexpected(invalid_capability_knowledge());
  auto bytes = co_await keldo_bounded_get(state, std::string(url.get_string()), capability_root_limit);
  if (!bytes) co_return std::unexpected(bytes.error());
  CapabilityCache cache;
  cache.root = base64_encode(*bytes);
  cache.etag = std::move(etag);
  cache.descriptor = revision;
  if (cached) cache.references = cached->cache.references;
  auto resolved = co_await resolve_capability_document(state, std::move(cache), false);
  co_return resolved;
}

// The new root descends, link by link, from the cached one.
asio::awaitable<Result<void>> walk_revisions(const AppState& state, const json::Value& subject,
                                             const json::Value& new_root, const KnowledgeEntry& cached) {
  json::Value current = new_root;
  const json::Value& cached_revision = member(cached.root, "revision");
  const auto cached_number = revision_number(cached_revision);
  // With revision 3 cached and a new root 6 whose links go 5, 4, 3, the loop fetches 5 and 4,
  // checking 6 against 5 and 5 against 4. The link to 3 then matches the cached revision, and 4 is
  // checked against the cached root without another download.
  for (std::size_t steps = 0;;) {
    const json::Value& previous = member(member(current, "previous"), "revision");
    if (previous == cached_revision) {
      const json::Value& digest = member(member(cached.cache.descriptor, "document"), "sha256");
      if (!digest.is_string()) co_return std::unexpected(invalid_capability_knowledge());
      co_return capabilities::check_capability_set_succession(current, cached.root, digest.get_string());
    }
    const auto number = revision_number(previous);
    // A link without a number fails, as does one at or below the cached number, since going lower
    // could no longer meet the cached revision. The step count bounds the requests: after 128
    // fetched revisions, the next link must be the cached one.
    if (!number || (cached_number && *number <= *cached_number) || steps >= revision_walk_steps)
      co_return std::unexpected(invalid_capability_knowledge());
    ++steps;
    auto fetching = fetch_capability_descriptor(state, subject, *number, std::nullopt);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(fetched.error());
    const json::Value revision = member(fetched->descriptor, "revision");
    auto resolving = download_and_resolve(state, revision, std::nullopt, &cached);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(resolved.error());
    const json::Value& digest = member(member(resolved->cache.descriptor, "document"), "sha256");
    if (!digest.is_string()) co_return std::unexpected(invalid_capability_knowledge());
    if (auto linked = capabilities::check_capability_set_succession(current, resolved->root, digest.get_string());
        !linked)
      co_return std::unexpected(linked.error());
    current = std::move(resolved->root);
  }
}

// The descriptor's head against what is cached (steps 8.1 to 8.6). An empty
// success: the model is done without anything stored.
Result<bool> check_head(const json::Value& descriptor, const KnowledgeEntry* cached) {
  const json::Value& status = member(descriptor, "knowledgeStatus");
  if (!capabilities::is_text(status, "active") && !capabilities::is_text(status, "withdrawn") &&
      !capabilities::is_text(status, "unknown"))
    return std::unexpected(invalid_capability_knowledge());
  const json::Value& head = member(descriptor, "head");
  if (head.is_null()) {
    // No head is acceptable only for a model with status unknown and nothing cached; false then
    // tells refresh_model to finish with success and store nothing. Once knowledge is held, a head
    // that disappears is an error.
    if (!cached && capabilities::is_text(status, "unknown")) return false;
    return std::unexpected(invalid_capability_knowledge());
  }
  if (member(descriptor, "isHead") != json::Value(true)) return std::unexpected(invalid_capability_knowledge());
  const json::Value& revision = member(descriptor, "revision");
  if (member(head, "revision") != member(revision, "revision") ||
      member(head, "sha256") != member(member(revision, "document"), "sha256"))
    return std::unexpected(invalid_capability_knowledge());
  if (cached) {
    const json::Value& cached_revision = member(cached->root, "revision");
    const auto head_number = revision_number(member(head, "revision"));
    const auto cached_number = revision_number(cached_revision);
    // The head may not move back: with revision 7 cached, head 6 is refused, and so is a head
    // without a number. Head 7 is accepted only with the cached digest, so one revision cannot
    // change its content.
    if (cached_number && (!head_number || *head_number < *cached_number))
      return std::unexpected(invalid_capability_knowledge());
    if (member(head, "revision") == cached_revision &&
        member(head, "sha256") != member(member(cached->cache.descriptor, "document"), "sha256"))
      return std::unexpected(invalid_capability_knowledge());
  }
  if (!member(member(revision, "document"), "url").is_string()) return std::unexpected(invalid_capability_knowledge());
  return true;
}

// Steps 10.3 to 10.6, under `work_lock` and the shared data.
asio::awaitable<Result<void>> store_entry(const AppState& state, const Offer& offer, KnowledgeEntry entry) {
  // The work lock is taken first, since waiting for it suspends the coroutine and the data mutex
  // must not be held across that. It stays held until the function returns, through the durable
  // wait.
  auto work = co_await state.work_lock->lock();
  std::unique_lock lock(state.shared->mutex);
  SharedData& shared = state.shared->value;
  const json::Value& lifecycle = member(entry.root, "lifecycle");
  const bool withdrawn = capabilities::is_text(member(lifecycle, "state"), "withdrawn");
  const json::Value& gone_assertions = member(lifecycle, "withdrawnAssertionIds");
  const json::Value& gone_evidence = member(lifecycle, "withdrawnEvidenceIds");
  const std::uint64_t now = state.clock();
  for (const std::size_t position : shared.jobs.active_positions()) {
    Job& job = shared.jobs[position];
    if (!job_is_active(job.metadata.status) || !job.target || job.target->model.id != offer.id) continue;
    const auto& document = job.target->qualification;
    // A withdrawn root hits every active job for the model. Otherwise a job is hit only when the
    // qualification it carries lists a withdrawn assertion or evidence id; a job without such a
    // document goes on.
    const bool hit = withdrawn || (document && (lists_any(member(*document, "assertion_ids"), gone_assertions) ||
                                                lists_any(member(*document, "evidence_ids"), gone_evidence)));
    if (!hit) continue;
    job.cancel_requested = true;
    // A queued job is finished here with the withdrawal error. A job past the queue keeps its
    // status and gets only the cancel flag.
    if (job.metadata.status == JobStatus::queued) {
      finish_job(job, std::unexpected(withdrawn_error()), now);
      note_job_changed(state, job);
    }
  }
  shared.capabilities.insert_or_assign(offer.id, std::move(entry));
  const std::uint64_t change = last_job_change(state);
  lock.unlock();
  auto waiting = job_changes_durable(state, change);
  if (auto durable = co_await std::move(waiting); !durable) co_return std::unexpected(durable.error());
  state.job_wake->raise();
  co_return Result<void>{};
}

// Steps 4 to 10 for one model.
asio::awaitable<Result<void>> refresh_model(const AppState& state, const Offer& offer) {
  auto subject = expected_knowledge_subject(offer);
  if (!subject) co_return std::unexpected(subject.error());
  // A copy, so that held stays valid while the coroutine waits on the network with the mutex
  // released; the shared entry may be replaced or removed meanwhile.
  std::optional<KnowledgeEntry> cached;
  {
    std::lock_guard lock(state.shared->mutex);
    const auto& knowledge = state.shared->value.capabilities;
    if (const auto found = knowledge.find(offer.id); found != knowledge.end()) cached = found->second;
  }
  const KnowledgeEntry* held = cached ? &*cached : nullptr;
  std::optional<std::string> tag;
  if (held) tag = held->cache.etag;
  auto fetching = fetch_capability_descriptor(state, *subject, std::nullopt, std::move(tag));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(fetched.error());
  if (fetched->status == 304) {
    std::lock_guard lock(state.shared->mutex);
    auto& knowledge = state.shared->value.capabilities;
    // Looked up again because the mutex was released during the request. Only freshness, read time
    // and error change; the root and its references stay, and nothing is written to disk.
    const auto found = knowledge.find(offer.id);
    if (found == knowledge.end()) co_return std::unexpected(invalid_capability_knowledge());
    found->second.freshness = "verified-at-read";
    found->second.observed_at = state.clock();
    found->second.refresh_error.reset();
    co_return Result<void>{};
  }
  const json::Value& descriptor = fetched->descriptor;
  auto head = check_head(descriptor, held);
  if (!head) co_return std::unexpected(head.error());
  if (!*head) co_return Result<void>{};

  const json::Value revision = member(descriptor, "revision");
  auto resolving = download_and_resolve(state, revision, fetched->etag, held);
  auto entry = co_await std::move(resolving);
  if (!entry) co_return std::unexpected(entry.error());
  const json::Value& root_subject = member(entry->root, "subject");
  const json::Value& manifest_digest = member(member(root_subject, "manifest"), "sha256");
  // A valid root may still be about another model: the four subject members must equal those
  // derived from the offer, and the manifest digest must be that of the installed offer.
  if (knowledge_subject_key(root_subject) != *subject || !manifest_digest.is_string() ||
      manifest_digest.get_string() != offer.sha256)
    co_return std::unexpected(invalid_capability_knowledge());
  const bool root_withdrawn = capabilities::is_text(member(member(entry->root, "lifecycle"), "state"), "withdrawn");
  if (root_withdrawn != capabilities::is_text(member(descriptor, "knowledgeStatus"), "withdrawn"))
    co_return std::unexpected(invalid_capability_knowledge());
  // No walk for a first entry, which has nothing to descend from, nor for an unchanged revision,
  // where check_head has already required the same digest.
  if (held && member(held->root, "revision") != member(entry->root, "revision")) {
    auto walked = co_await walk_revisions(state, *subject, entry->root, *held);
    if (!walked) co_return std::unexpected(walked.error());
  }

  entry->freshness = "verified-at-read";
  entry->observed_at = state.clock();
  json::Object availability;
  availability["subject"] = member(descriptor, "subjectAvailability");
  availability["builds"] = member(descriptor, "buildAvailability");
  entry->availability = std::move(availability);
  if (state.shutdown.cancelled()) co_return std::unexpected(keldo_request_stopped());
  if (auto written = write_capability_cache(state.data_dir(), capability_cache_path(offer.id), entry->cache); !written)
    co_return std::unexpected(written.error());
  auto storing = store_entry(state, offer, std::move(*entry));
  auto stored = co_await std::move(storing);
  co_return stored;
}

// The order matters only when several events are ready at once; the shuffle then keeps one of them
// from always winning.
std::array<RefreshWaitEnd, 3> random_order() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  std::array<RefreshWaitEnd, 3> order{RefreshWaitEnd::shutdown, RefreshWaitEnd::wake, RefreshWaitEnd::elapsed};
  std::shuffle(order.begin(), order.end(), engine);
  return order;
}

// Waits on capability_wake alone and turns shutdown into a raise of it, so a single wait covers
// all three events. A shutdown that came before the call skips the wait and is the only event
// reported.
asio::awaitable<RefreshTiming::Ready> wait_on_runtime(const AppState& state, std::chrono::seconds wait) {
  RefreshTiming::Ready ready;
  if (!state.shutdown.cancelled()) {
    auto wake = state.capability_wake;
    platform::ShutdownToken token = state.shutdown;
    const std::size_t id = token.on_cancel([wake] { wake->raise(); });
    const bool woke = co_await wake->wait_for(wait);
    // Without this, each wait would leave one more callback registered on the token.
    token.remove(id);
    // Shutdown raises the same wake, so a raise counts as a real wake only while the token is not
    // cancelled.
    ready.wake = woke && !state.shutdown.cancelled();
    ready.elapsed = !woke;
  }
  ready.shutdown = state.shutdown.cancelled();
  co_return ready;
}

}  // namespace

RefreshTiming default_refresh_timing() { return RefreshTiming{wait_on_runtime, random_order}; }

// If shutdown and elapsed are both ready and elapsed comes first in the order, the task starts one
// more pass, which stops at the first file model; the following wait then reports shutdown. With
// nothing ready the answer is shutdown, which ends the task.
RefreshWaitEnd first_ready(const RefreshTiming::Ready& ready, const std::array<RefreshWaitEnd, 3>& order) {
  for (RefreshWaitEnd event : order) {
    if (event == RefreshWaitEnd::shutdown && ready.shutdown) return event;
    if (event == RefreshWaitEnd::wake && ready.wake) return event;
    if (event == RefreshWaitEnd::elapsed && ready.elapsed) return event;
  }
  return RefreshWaitEnd::shutdown;
}

asio::awaitable<bool> refresh_capability_knowledge(const AppState& state) {
  std::vector<Offer> installed;
  {
    std::lock_guard lock(state.shared->mutex);
    // Copied, because refreshing a model suspends and the mutex cannot be held that long; an offer
    // added meanwhile waits for the next pass.
    installed = state.shared->value.installed;
  }
  bool passed = true;
  for (const Offer& offer : installed) {
    if (!is_file_model(offer)) continue;
    if (state.shutdown.cancelled()) co_return false;
    auto refreshing = refresh_model(state, offer);
    auto refreshed = co_await std::move(refreshing);
    if (refreshed) continue;
    // The token ended the pass: nothing is recorded for the model in progress.
    if (state.shutdown.cancelled()) co_return false;
    passed = false;
    {
      std::lock_guard lock(state.shared->mutex);
      auto& knowledge = state.shared->value.capabilities;
      // The old entry keeps its root and is only marked as no longer confirmed; a model without an
      // entry gets just the diagnostic event.
      if (const auto found = knowledge.find(offer.id); found != knowledge.end()) {
        found->second.freshness = "unknown";
        found->second.refresh_error = refreshed.error().code;
      }
    }
    write_diagnostic_event(state, "capability_refresh_failed", offer.id, std::nullopt, refreshed.error().code);
  }
  co_return passed;
}

asio::awaitable<void> capability_refresh_task(AppState state, RefreshTiming timing) {
  std::chrono::seconds backoff = refresh_first_backoff;
  for (;;) {
    const bool passed = co_await refresh_capability_knowledge(state);
    std::chrono::seconds wait = refresh_success_wait;
    if (passed) {
      backoff = refresh_first_backoff;
    } else {
      wait = backoff;
      // Failed passes in a row wait 30, 60, 120, 240, 480 and then 900 seconds, since the doubled
      // 480 is cut to the limit. A wake starts a pass early without resetting this; only a pass
      // that succeeds does.
      backoff = std::min(backoff * 2, refresh_longest_backoff);
    }
    const RefreshTiming::Ready ready = co_await timing.wait(state, wait);
    if (first_ready(ready, timing.order()) == RefreshWaitEnd::shutdown) co_return;
  }
}

}  // namespace tavrin::server
