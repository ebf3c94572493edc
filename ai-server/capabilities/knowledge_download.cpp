/*
 * Delivers the exact bytes of one document that a root names, whichever place they come from. The
 * reference is first matched to an entry of the descriptor's list; then the bytes are taken from
 * the documents already collected, from the previous cache or from a download, and in each case
 * checked against the reference's size and digest before they join the collected map as base64.
 */
#include "ai-server/capabilities/knowledge_download.hpp"

#include "ai-core/capabilities/capability_set_validation.hpp"
#include "ai-core/capabilities/json_reading.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/catalog/keldo.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

using capabilities::invalid_capability_knowledge;
using capabilities::member;

}  // namespace

asio::awaitable<Result<std::string>> fetch_knowledge_reference(const AppState& state, const json::Value& descriptor,
                                                               const json::Value& reference,
                                                               const ReferenceMap& previous, ReferenceMap& collected,
                                                               bool cache_only) {
  const json::Value& digest = member(reference, "sha256");
  if (!digest.is_string()) co_return std::unexpected(invalid_capability_knowledge());
  const std::string wanted(digest.get_string());
  const auto listed = capabilities::elements(member(descriptor, "references"));
  if (listed.empty()) co_return std::unexpected(invalid_capability_knowledge());
  const json::Value* entry = nullptr;
  for (const json::Value& candidate : listed) {
    // Digest, size and media type must all match. The url for a download is read from this entry,
    // not from the reference.
    if (member(candidate, "sha256") == digest && member(candidate, "sizeBytes") == member(reference, "sizeBytes") &&
        member(candidate, "mediaType") == member(reference, "mediaType")) {
      entry = &candidate;
      break;
    }
  }
  if (!entry) co_return std::unexpected(invalid_capability_knowledge());

  std::string bytes;
  const auto from_collected = collected.find(wanted);
  const auto from_previous = previous.find(wanted);
  if (from_collected != collected.end() || from_previous != previous.end()) {
    const std::string& text = from_collected != collected.end() ? from_collected->second : from_previous->second;
    // Text that fails to decode, or decoded bytes that fail the checks below, end in an error;
    // there is no fall-back to a download.
    auto decoded = base64_decode_strict(text);
    if (!decoded) co_return std::unexpected(invalid_capability_knowledge());
    bytes = std::move(*decoded);
  } else {
    if (cache_only) co_return std::unexpected(invalid_capability_knowledge());
    const json::Value& url = member(*entry, "url");
    if (!url.is_string()) co_return std::unexpected(invalid_capability_knowledge());
    auto downloaded = co_await keldo_bounded_get(state, std::string(url.get_string()), knowledge_document_cap);
    if (!downloaded) co_return std::unexpected(downloaded.error());
    bytes = std::move(*downloaded);
  }

  const auto size = capabilities::nonnegative_integer(member(reference, "sizeBytes"));
  if (bytes.size() > knowledge_document_cap || !size || *size != bytes.size() || sha256_hex(bytes) != wanted)
    co_return std::unexpected(invalid_capability_knowledge());
  // Added before the limits are checked, so a call that fails on them leaves the document in the
  // map; the 128th entry fails. A document of the full 2,097,152 bytes takes about 2.8 million
  // characters, so three fit and a fourth goes past the limit.
  collected.insert_or_assign(wanted, base64_encode(bytes));
  if (collected.size() >= knowledge_map_entries) co_return std::unexpected(invalid_capability_knowledge());
  std::size_t characters = 0;
  for (const auto& [name, text] : collected) characters += text.size();
  if (characters > knowledge_map_characters) co_return std::unexpected(invalid_capability_knowledge());
  co_return bytes;
}

}  // namespace tavrin::server
