#include "ai-server/capabilities/knowledge_download.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include "ai-core/capabilities/capability_set_validation.hpp"
#include "ai-core/capabilities/json_reading.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/web_address.hpp"
#include "ai-platform/blocking_pool.hpp"
#include "ai-server/catalog/keldo.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

using capabilities::invalid_capability_knowledge;
using capabilities::member;

constexpr std::chrono::seconds request_limit{30};

ApiError unavailable() { return api_error_unavailable("KELDO_UNAVAILABLE"); }
ApiError too_large() { return api_error_bad_request("KELDO_RESPONSE_TOO_LARGE"); }

// What the transfer saw, filled on the pool thread.
struct Transfer {
  platform::HttpClientHead head;
  std::string body;
  bool over_cap = false;
};

// Removes the shutdown callback however the request ends.
struct CancelLink {
  platform::ShutdownToken token;
  std::size_t id = 0;
  ~CancelLink() { token.remove(id); }
};

}  // namespace

ApiError capability_request_stopped() { return api_error_unavailable("SERVER_STOPPING"); }

asio::awaitable<Result<KeldoResponse>> keldo_capability_get(const AppState& state, std::string url,
                                                            std::vector<std::pair<std::string, std::string>> headers,
                                                            std::size_t cap) {
  if (state.shutdown.cancelled()) co_return std::unexpected(capability_request_stopped());
  auto abandon = std::make_shared<std::atomic<bool>>(false);
  platform::ShutdownToken token = state.shutdown;
  CancelLink link{token, token.on_cancel([abandon] { abandon->store(true); })};
  auto transfer = std::make_shared<Transfer>();
  platform::HttpStreamRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.idle_limit = request_limit;
  request.timeout = request_limit;
  request.abandon = abandon;
  request.on_head = [transfer](const platform::HttpClientHead& head) {
    transfer->head = head;
    // Only a 2xx body is read.
    return head.status >= 200 && head.status <= 299;
  };
  request.on_piece = [transfer, cap](std::string_view piece) {
    if (piece.size() > cap - transfer->body.size()) {
      transfer->over_cap = true;
      return false;
    }
    transfer->body.append(piece);
    return true;
  };
  auto client = state.http_client;
  auto run = [client, request = std::move(request)] { return client->stream(request); };
  auto pending = platform::run_blocking(std::move(run));
  auto outcome = co_await std::move(pending);
  if (abandon->load()) co_return std::unexpected(capability_request_stopped());
  if (!outcome) co_return std::unexpected(unavailable());
  const unsigned status = transfer->head.status;
  if (status == 304) {
    KeldoResponse response{304, std::nullopt, {}};
    if (auto tag = transfer->head.header("etag")) response.etag = std::string(*tag);
    co_return response;
  }
  if (status < 200 || status > 299) co_return std::unexpected(unavailable());
  if (transfer->over_cap) co_return std::unexpected(too_large());
  if (!*outcome) co_return std::unexpected(unavailable());
  KeldoResponse response{status, std::nullopt, std::move(transfer->body)};
  if (auto tag = transfer->head.header("etag")) response.etag = std::string(*tag);
  co_return response;
}

asio::awaitable<Result<std::string>> knowledge_bounded_get(const AppState& state, std::string url, std::size_t cap) {
  auto address = validate_keldo_url(*state.keldo, url);
  if (!address) co_return std::unexpected(address.error());
  auto response = co_await keldo_capability_get(state, serialize_web_address(*address), {}, cap);
  if (!response) co_return std::unexpected(response.error());
  if (response->status == 304) co_return std::unexpected(unavailable());
  co_return std::move(response->body);
}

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
    auto decoded = base64_decode_strict(text);
    if (!decoded) co_return std::unexpected(invalid_capability_knowledge());
    bytes = std::move(*decoded);
  } else {
    if (cache_only) co_return std::unexpected(invalid_capability_knowledge());
    const json::Value& url = member(*entry, "url");
    if (!url.is_string()) co_return std::unexpected(invalid_capability_knowledge());
    auto downloaded = co_await knowledge_bounded_get(state, std::string(url.get_string()), knowledge_document_cap);
    if (!downloaded) co_return std::unexpected(downloaded.error());
    bytes = std::move(*downloaded);
  }

  const auto size = capabilities::nonnegative_integer(member(reference, "sizeBytes"));
  if (bytes.size() > knowledge_document_cap || !size || *size != bytes.size() || sha256_hex(bytes) != wanted)
    co_return std::unexpected(invalid_capability_knowledge());
  collected.insert_or_assign(wanted, base64_encode(bytes));
  if (collected.size() >= knowledge_map_entries) co_return std::unexpected(invalid_capability_knowledge());
  std::size_t characters = 0;
  for (const auto& [name, text] : collected) characters += text.size();
  if (characters > knowledge_map_characters) co_return std::unexpected(invalid_capability_knowledge());
  co_return bytes;
}

}  // namespace tavrin::server
