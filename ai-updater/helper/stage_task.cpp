/*
 * Takes one update transaction from its journal record to ready: it confirms the offer, prunes
 * storage, secures the package to roll back to, then downloads and checks the new one. The steps
 * note what is under way in a shared record, so that the caller can name it in the log when a code
 * comes back. The outermost function then writes that code to the journal. The abort flag is read
 * between steps, and once it is set neither the log line nor the failure is written here.
 */
#include "ai-updater/helper/stage_task.hpp"

#include "ai-updater/chat/release_bundle.hpp"
#include "ai-updater/contract/cached_release.hpp"
#include "ai-updater/contract/catalog_client.hpp"
#include "ai-updater/contract/release_rules.hpp"
#include "ai-updater/contract/updater_config.hpp"
#include "ai-updater/platform/failure_cause.hpp"
#include "ai-updater/platform/journal.hpp"
#include "ai-updater/platform/journal_transitions.hpp"
#include "ai-updater/platform/service_log.hpp"
#include "ai-updater/platform/storage_layout.hpp"
#include "ai-updater/platform/updater_settings.hpp"

namespace tavrin::updater {
namespace fs = std::filesystem;

namespace {

// What the steps reached: the step under way, and the version staged.
struct Staging {
  // Read after "failed while" in the log, so each value must fit those words. It is set to string
  // literals only, which outlive the view.
  std::string_view step = "reading the journal";
  std::string version;
};

CodeResult<void> run_steps(const std::string& id, const AbortFlag& abort, Staging& staging) {
  auto journal = read_journal();
  if (!journal) return std::unexpected(journal.error());
  // A journal that holds another transaction is treated like an empty one.
  if (!*journal || (*journal)->id != id) return code("UPDATE_TRANSACTION_UNKNOWN");
  const Transaction transaction = **journal;
  // Noted as soon as it is known; a failure before this is logged without a version.
  staging.version = transaction.version;
  const UpdaterSettings& settings = updater_settings();

  staging.step = "reaching the release catalog";
  auto client = build_updater_catalog_client();
  if (!client) return std::unexpected(client.error());
  staging.step = "reading the offered release";
  auto offer = fetch_release_offer(*client, settings.catalog, transaction.channel, linux_target,
                                   transaction.previous_version);
  if (!offer) return std::unexpected(offer.error());
  // The request can succeed and still bring no offer.
  if (!*offer) return code("UPDATE_RELEASE_UNAVAILABLE");
  if (abort->load()) return code("UPDATE_CANCELLED");
  const VerifiedRelease offered = std::move((*offer)->verified);
  // The transaction stands for one version. If it says 1.0.5 and the catalog now offers 1.0.6,
  // staging ends instead of switching.
  if (offered.release.version != transaction.version) return code("UPDATE_OFFER_CHANGED");
  if (auto acceptable = check_release_offer(offered.release, transaction.previous_version, transaction.channel);
      !acceptable)
    return acceptable;

  staging.step = "pruning the cache";
  if (auto pruned = prune_update_storage("cache", {transaction.previous_version, transaction.version}, false); !pruned)
    return pruned;
  staging.step = "pruning the snapshots";
  // This and the cache must succeed; the workers' pruning after it is only tried, and its result
  // is dropped.
  if (auto pruned = prune_update_storage("snapshots", {transaction.id}, false); !pruned) return pruned;
  (void)prune_update_storage("workers", {transaction.id}, true);

  // The way back is secured before the new package is downloaded. A cached release that verifies
  // is used as it is, without a request.
  if (!verify_cached_release(transaction.previous_version, settings.catalog.release_key)) {
    staging.step = "reading the release to roll back to";
    auto rollback = fetch_signed_release(*client, settings.catalog, transaction.previous_version, linux_target);
    if (!rollback) return code("UPDATE_ROLLBACK_UNAVAILABLE");
    if (abort->load()) return code("UPDATE_CANCELLED");
    // Its own code: a cache that takes no file is no release missing.
    staging.step = "caching the release to roll back to";
    // A download that fails once the flag is set is reported as cancelled, whatever its own code.
    if (auto cached = download_package(id, rollback->release, rollback->signed_release, abort); !cached)
      return code(abort->load() ? "UPDATE_CANCELLED" : cached.error());
  }
  staging.step = "caching the new release";
  if (auto downloaded = download_package(id, offered.release, offered.signed_release, abort); !downloaded)
    return downloaded;
  if (abort->load()) return code("UPDATE_CANCELLED");
  // Before anything is installed: the package holds each program its bundle
  // names, as the check after the installation will want it.
  staging.step = "checking the new release against its bundle";
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  if (auto checked = verify_release_bundle(cached_package_path(transaction.version),
                                           fs::path(config->server_executable).parent_path(), transaction.version);
      !checked)
    return checked;
  if (abort->load()) return code("UPDATE_CANCELLED");
  staging.step = "marking the update ready";
  // Comes last, so "ready" in the journal means that every check above has passed.
  if (auto ready = mark_ready(id, offered.release.size); !ready) return std::unexpected(ready.error());
  return {};
}

}  // namespace

CodeResult<void> stage_steps(const std::string& id, const AbortFlag& abort) {
  Staging staging;
  auto staged = run_steps(id, abort, staging);
  if (staged || abort->load()) return staged;
  // The step, and the file and the system's error where a file failed.
  const std::string cause = take_failure_cause();
  // An update to 1.0.5 that cannot reach the catalog gives "Staging the update to 1.0.5 failed
  // while reaching the release catalog", then the cause if one was noted, then the code in
  // brackets.
  log_line("Staging the update" + (staging.version.empty() ? std::string() : " to " + staging.version) +
           " failed while " + std::string(staging.step) + (cause.empty() ? "" : ": " + cause) + " (" + staged.error() +
           ").");
  return staged;
}

void stage_transaction(const std::string& id, const AbortFlag& abort) {
  auto staged = stage_steps(id, abort);
  // After an abort the journal stays as it stands, even when the steps ended with
  // UPDATE_CANCELLED.
  if (staged || abort->load()) return;
  (void)fail_transaction(id, staged.error());
}

}  // namespace tavrin::updater
