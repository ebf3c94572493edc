/*
 * Fills the shared capability map at startup from the cache files on disk, without using the
 * network. The list of installed offers is copied under the lock, then each matching model is
 * loaded, resolved in cache-only mode and tied to its offer before its entry is stored. A failure
 * affects that one model: it gets no entry, a diagnostic event is written if its file exists, and
 * the loop goes on.
 */
#include "ai-server/capabilities/capability_cache_startup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "ai-core/capabilities/capability_set_validation.hpp"
#include "ai-core/capabilities/json_reading.hpp"
#include "ai-server/capabilities/capability_cache.hpp"
#include "ai-server/capabilities/capability_descriptor.hpp"
#include "ai-server/capabilities/knowledge_subject.hpp"
#include "ai-server/startup/diagnostics.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

using capabilities::invalid_capability_knowledge;
using capabilities::KnowledgeEntry;
using capabilities::member;

asio::awaitable<Result<KnowledgeEntry>> load_one(const AppState& state, const Offer& offer) {
  const std::string relative = capability_cache_path(offer.id);
  struct stat info{};
  if (::stat((state.data_dir() / relative).c_str(), &info) != 0)
    co_return std::unexpected(storage_io_error(std::error_code(errno, std::generic_category())));
  // The size is checked before reading, so an oversized file is never pulled into memory. Exactly
  // 16777216 bytes still pass.
  if (static_cast<std::uint64_t>(info.st_size) > capability_cache_file_limit)
    co_return std::unexpected(invalid_capability_knowledge());
  auto bytes = read_state_bytes(state.data_dir(), relative);
  if (!bytes) co_return std::unexpected(bytes.error());
  // A successful read without bytes means there was nothing to read although stat had found the
  // file, for instance because it was removed in between.
  if (!*bytes) co_return std::unexpected(storage_unavailable_error());
  auto value = json::parse_strict_json(**bytes, capability_cache_file_limit);
  if (!value) co_return std::unexpected(value.error());
  auto cache = capability_cache_from_value(*value);
  if (!cache) co_return std::unexpected(invalid_capability_knowledge());
  // The last argument forbids downloads, so every document needed must already be in the cache
  // file.
  auto entry = co_await resolve_capability_document(state, std::move(*cache), true);
  if (!entry) co_return std::unexpected(entry.error());
  // A cache can be valid in itself and yet belong to another model or version, for example after a
  // file was copied under the wrong name. Both the subject and the manifest digest must therefore
  // match this offer.
  auto expected = expected_knowledge_subject(offer);
  if (!expected) co_return std::unexpected(expected.error());
  const json::Value& subject = member(entry->root, "subject");
  if (knowledge_subject_key(subject) != *expected) co_return std::unexpected(invalid_capability_knowledge());
  const json::Value& digest = member(member(subject, "manifest"), "sha256");
  if (!digest.is_string() || digest.get_string() != offer.sha256)
    co_return std::unexpected(invalid_capability_knowledge());
  co_return std::move(*entry);
}

}  // namespace

asio::awaitable<void> load_capability_cache(const AppState& state) {
  // Loading suspends at co_await, and the mutex must not be held across that, so the loop works on
  // a copy.
  std::vector<Offer> installed;
  {
    std::lock_guard lock(state.shared->mutex);
    installed = state.shared->value.installed;
  }
  for (const Offer& offer : installed) {
    if (offer.kind != "model" || offer.distribution != "keldo-files") continue;
    auto entry = co_await load_one(state, offer);
    if (entry) {
      std::lock_guard lock(state.shared->mutex);
      state.shared->value.capabilities.insert_or_assign(offer.id, std::move(*entry));
      continue;
    }
    // No file, no report: the model simply has no knowledge yet.
    struct stat info{};
    // Asks the disk again because the error alone does not tell a missing file from a rejected
    // one. Any failure of stat counts as no file and stays silent.
    if (::stat((state.data_dir() / capability_cache_path(offer.id)).c_str(), &info) != 0) continue;
    write_diagnostic_event(state, "capability_cache_rejected", offer.id, std::nullopt, entry.error().code);
  }
}

}  // namespace tavrin::server
