#include "ai-updater/helper/stage_task.hpp"

#include "ai-updater/contract/cached_release.hpp"
#include "ai-updater/contract/catalog_client.hpp"
#include "ai-updater/contract/release_rules.hpp"
#include "ai-updater/platform/journal.hpp"
#include "ai-updater/platform/journal_transitions.hpp"
#include "ai-updater/platform/storage_layout.hpp"
#include "ai-updater/platform/updater_settings.hpp"

namespace tavrin::updater {

CodeResult<void> stage_steps(const std::string& id, const AbortFlag& abort) {
  auto journal = read_journal();
  if (!journal) return std::unexpected(journal.error());
  if (!*journal || (*journal)->id != id) return code("UPDATE_TRANSACTION_UNKNOWN");
  const Transaction transaction = **journal;
  const UpdaterSettings& settings = updater_settings();

  auto client = build_updater_catalog_client();
  if (!client) return std::unexpected(client.error());
  auto offer = fetch_release_offer(*client, settings.catalog, transaction.channel, linux_target,
                                   transaction.previous_version);
  if (!offer) return std::unexpected(offer.error());
  if (!*offer) return code("UPDATE_RELEASE_UNAVAILABLE");
  if (abort->load()) return code("UPDATE_CANCELLED");
  const VerifiedRelease offered = std::move((*offer)->verified);
  if (offered.release.version != transaction.version) return code("UPDATE_OFFER_CHANGED");
  if (auto acceptable = check_release_offer(offered.release, transaction.previous_version, transaction.channel);
      !acceptable)
    return acceptable;

  if (auto pruned = prune_update_storage("cache", {transaction.previous_version, transaction.version}, false); !pruned)
    return pruned;
  if (auto pruned = prune_update_storage("snapshots", {transaction.id}, false); !pruned) return pruned;
  (void)prune_update_storage("workers", {transaction.id}, true);

  if (!verify_cached_release(transaction.previous_version, settings.catalog.release_key)) {
    auto rollback = fetch_signed_release(*client, settings.catalog, transaction.previous_version, linux_target);
    if (!rollback) return code("UPDATE_ROLLBACK_UNAVAILABLE");
    if (abort->load()) return code("UPDATE_CANCELLED");
    if (!download_package(id, rollback->release, rollback->signed_release, abort))
      return code(abort->load() ? "UPDATE_CANCELLED" : "UPDATE_ROLLBACK_UNAVAILABLE");
  }
  if (auto downloaded = download_package(id, offered.release, offered.signed_release, abort); !downloaded)
    return downloaded;
  if (abort->load()) return code("UPDATE_CANCELLED");
  if (auto ready = mark_ready(id, offered.release.size); !ready) return std::unexpected(ready.error());
  return {};
}

void stage_transaction(const std::string& id, const AbortFlag& abort) {
  auto staged = stage_steps(id, abort);
  if (staged || abort->load()) return;
  (void)fail_transaction(id, staged.error());
}

}  // namespace tavrin::updater
