/*
 * Turns the Keldo service's model and engine lists into one validated catalog of offers. A refresh
 * fetches the two lists at the same time, builds the engine offers first because model offers name
 * the engine ids, and then adds the models. Both kinds of offer start from a manifest whose digest
 * and signature are checked before it is parsed, and a model's report and evidence are held to the
 * lengths and digests of its release's artifacts. Once the whole catalog validates, installed
 * model offers are brought up to date from it, in their files and in the shared data. Errors
 * travel back as results, and one failing entry fails the whole refresh.
 */
#include "ai-server/catalog/keldo.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/unicode.hpp"
#include "ai-platform/blocking_pool.hpp"
#include "ai-platform/data_paths.hpp"
#include "ai-server/catalog/keldo_contracts.hpp"
#include "ai-server/catalog/keldo_signatures.hpp"
#include "ai-server/catalog/outbound_fetch.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

namespace asio = boost::asio;

namespace {

// Given to each request on its own, both to the list exchanges and to keldo_get, so a refresh that
// fetches many documents may take far longer than this in total.
constexpr std::chrono::seconds keldo_timeout{30};
// Goes into the list query, the check of an engine release and the engine's catalog id, so the
// three agree on the platform.
constexpr std::string_view list_platform = own_platform;
constexpr std::string_view list_architecture = "x86_64";

// Shared answer for a missing head, an unusable status and a body cut short; callers can't tell
// these apart by the code.
ApiError unavailable() { return api_error_unavailable("KELDO_UNAVAILABLE"); }
ApiError too_large() { return api_error_bad_request("KELDO_RESPONSE_TOO_LARGE"); }
ApiError manifest_integrity_failed() { return api_error_bad_request("MANIFEST_INTEGRITY_FAILED"); }

using json::is_text;

// Each segment gets its own leading slash: segments "api" and "x" give "/api/x", and an empty path
// gives "", which matches none of the prefixes in validate_keldo_url.
std::string path_text(const WebAddress& url) {
  std::string path;
  for (const auto& segment : url.path) path += "/" + segment;
  return path;
}

// A JSON integer may be held as signed or unsigned, so both forms are read. 5 passes in either;
// -1, 5.0 and "5" give no value.
std::optional<std::uint64_t> unsigned_value(const json::Value& value) {
  if (value.is_uint64()) return value.as_uint64();
  if (value.is_int64() && value.as_int64() >= 0) return static_cast<std::uint64_t>(value.as_int64());
  return std::nullopt;
}

// ---------------------------------------------------------------- offers

bool is_offered_path(std::string_view path) {
  // Picks which artifacts of a model release go into the offer and so count towards its download.
  // The engine's own notices are left out: "notices/other/a.txt" is offered,
  // "notices/llama-engine/a.txt" is not.
  if (path == "qualification.json" || path == "measurements.json" || path == "provenance.json") return true;
  if (path.starts_with("model/") || path.starts_with("templates/") || path.starts_with("licenses/")) return true;
  return path.starts_with("notices/") && !path.starts_with("notices/llama-engine/");
}

// Weights and projector share folder and extension, and "mmproj" anywhere in the path tells them
// apart: "model/q4.gguf" is weights, "model/mmproj-q4.gguf" a projector. The two tests must stay
// exact opposites on that word, or a file could count as both or as neither.
bool is_weights(std::string_view path) {
  return path.starts_with("model/") && path.ends_with(".gguf") && path.find("mmproj") == std::string_view::npos;
}

bool is_projector(std::string_view path) {
  return path.starts_with("model/") && path.ends_with(".gguf") && path.find("mmproj") != std::string_view::npos;
}

// Other model names are still offered; model_offer_from_release just leaves their tier unset.
bool is_tier(std::string_view model) {
  return model == "mini" || model == "basic" || model == "medium" || model == "advanced";
}

// A memory figure: a non-negative integer, or absent for null and absence.
Result<std::optional<std::uint64_t>> memory_figure(const json::Value& entry, std::string_view key) {
  const auto& value = json_at(entry, {"artifact", "memory", key});
  if (value.is_null()) return std::optional<std::uint64_t>();
  // A figure that is present but unusable, such as -1 or a string, is an error and fails the
  // offer; it does not pass as unknown.
  auto figure = unsigned_value(value);
  if (!figure) return std::unexpected(invalid_keldo_catalog_error());
  return figure;
}

// The pointer leads into the given vector, so that vector must outlive it and stay unchanged while
// it is in use.
const Artifact* find_artifact(const std::vector<Artifact>& artifacts, std::string_view path) {
  for (const auto& artifact : artifacts)
    if (artifact.path == path) return &artifact;
  return nullptr;
}

asio::awaitable<Result<json::Value>> fetch_artifact_document(const AppState& state, const WebAddress& folder,
                                                             const Artifact& artifact) {
  // The artifact path is resolved against the release folder, and the result still goes through
  // validate_keldo_url inside keldo_bounded_get, so a path that leads to another host is refused
  // there.
  auto address = resolve_web_address(folder, artifact.path);
  if (!address) co_return std::unexpected(invalid_keldo_catalog_error());
  DocumentReference reference{serialize_web_address(*address), artifact.sha256, artifact.bytes};
  co_return co_await fetch_release_document(state, std::move(reference));
}

// ---------------------------------------------------------------- engines

asio::awaitable<Result<Offer>> engine_offer_from_entry(const AppState& state, const json::Value& entry) {
  // The list entry by itself proves nothing: the manifest it refers to is fetched and verified
  // first, and the entry is then compared with it.
  auto manifest = co_await fetch_signed_manifest(state, json::member_or_null(entry, "manifest"));
  if (!manifest) co_return std::unexpected(manifest.error());
  auto artifacts = validate_engine_release(*manifest, entry, list_platform);
  if (!artifacts) co_return std::unexpected(artifacts.error());
  auto size = unsigned_value(json_at(entry, {"archive", "sizeBytes"}));
  auto digest = require_digest(json::member_or_null(entry, "archive"), "sha256");
  if (!size || !digest) co_return std::unexpected(invalid_keldo_catalog_error());
  auto manifest_size = unsigned_value(json_at(*manifest, {"archive", "sizeBytes"}));
  auto manifest_digest = require_digest(json::member_or_null(*manifest, "archive"), "sha256");
  // The archive's size and digest must be the same in the list entry and in the signed manifest.
  // The sizes are compared as optionals: `size` is known to hold a value here, so a manifest
  // without a size also counts as a mismatch.
  if (manifest_size != size || !manifest_digest || *manifest_digest != *digest)
    co_return std::unexpected(invalid_keldo_catalog_error());
  auto engine = require_text(entry, "engine");
  auto version = require_text(entry, "version");
  if (!engine || !version) co_return std::unexpected(invalid_keldo_catalog_error());
  auto id = require_catalog_id({*engine, *version, list_platform, list_architecture});
  if (!id) co_return std::unexpected(id.error());
  auto url = require_text(json::member_or_null(entry, "archive"), "url");
  if (!url) co_return std::unexpected(url.error());

  Offer offer;
  offer.id = std::move(*id);
  offer.kind = "engine";
  offer.name = std::string(*engine);
  offer.version = std::string(*version);
  offer.platform = std::string(list_platform);
  offer.architecture = std::string(list_architecture);
  offer.backend = "cpu";
  offer.download_url = std::string(*url);
  offer.download_bytes = *size;
  offer.sha256 = std::move(*digest);
  offer.artifacts = std::move(*artifacts);
  offer.executable = std::string(engine_executable_path);
  offer.license = "MIT";
  offer.distribution = std::string(engine_distribution);
  // Replaces the "cpu" set above. The function is handed the offer itself, so it must run after
  // the fields above are filled; a field set later would be missing from what it sees.
  offer.backend = engine_package_backend(offer);
  if (auto verdict = validate_offer(offer); !verdict)
    co_return std::unexpected(api_error_from_validation(std::move(verdict.error())));
  // The archive isn't fetched here, so its address is checked now; otherwise an address outside
  // the permitted host and paths would enter the catalog.
  if (auto address = validate_keldo_url(*state.keldo, offer.download_url); !address)
    co_return std::unexpected(address.error());
  co_return offer;
}

// ---------------------------------------------------------------- installed models

// The installed offer brought up to date with its catalog offer; whether it changed.
bool update_installed_model(Offer& installed, const Offer& fresh, const std::vector<std::string>& engine_ids) {
  // Tells the caller whether the offer's file has to be rewritten; without a change the file is
  // left alone.
  bool changed = false;
  // The catalog's engines come first, followed by engines the offer already named that are still
  // installed though no longer listed. With fresh [B], installed offer [A, B] and A installed, the
  // result is [B, A]. An id that is neither listed nor installed is dropped.
  std::vector<std::string> engines = fresh.compatible_engines;
  for (const auto& id : installed.compatible_engines) {
    const bool installed_engine = std::find(engine_ids.begin(), engine_ids.end(), id) != engine_ids.end();
    if (installed_engine && std::find(engines.begin(), engines.end(), id) == engines.end()) engines.push_back(id);
  }
  // Order counts as a difference, so [A, B] becoming [B, A] is one rewrite. The next pass builds
  // [B, A] again and finds nothing to change.
  if (engines != installed.compatible_engines) changed = true;
  installed.compatible_engines = std::move(engines);

  // Fills in a maximum context the installed offer lacks; one that is already there is never
  // overwritten.
  if (fresh.model_info && fresh.model_info->maximum_context &&
      (!installed.model_info || !installed.model_info->maximum_context)) {
    if (!installed.model_info) {
      installed.model_info = fresh.model_info;
      // The report belongs to the context it was made for. An offer installed with 8192 and listed
      // now with 32768 takes over the model facts but not the report or evidence, which would
      // vouch for a context it doesn't run with.
      if (installed.context != fresh.context) {
        installed.model_info->qualification = nullptr;
        installed.model_info->evidence_documents.clear();
      }
    } else {
      // Existing model info keeps its other fields; just the missing maximum is added.
      installed.model_info->maximum_context = fresh.model_info->maximum_context;
    }
    changed = true;
  }
  // A missing report is filled in only when both contexts are equal, the same rule as above. An
  // installed report that isn't null stays, even if the catalog's differs.
  if (installed.context == fresh.context && installed.model_info && fresh.model_info &&
      installed.model_info->qualification.is_null()) {
    installed.model_info->qualification = fresh.model_info->qualification;
    installed.model_info->evidence_documents = fresh.model_info->evidence_documents;
    changed = true;
  }
  return changed;
}

// Under the shared-data lock for the whole pass. An offer changes in memory
// only once its file holds the change.
Result<void> update_installed_models(const AppState& state, const Catalog& catalog) {
  // This is a plain function, not a coroutine, so the mutex is never held across a suspension. It
  // is held during the file writes, though, and other users of the shared data wait for them.
  std::lock_guard lock(state.shared->mutex);
  SharedData& shared = state.shared->value;
  // Busy storage skips the whole pass and still reports success, so the refresh delivers its
  // catalog and the installed offers stay as they are until a later refresh.
  if (shared.storage_busy) return {};
  const auto engine_ids = installed_engine_ids(shared.installed);
  for (auto& installed : shared.installed) {
    // Only offers distributed as files, which is how model_offer_from_release marks its models,
    // are updated; engine packages are left alone.
    if (installed.distribution != files_distribution) continue;
    const Offer* fresh = nullptr;
    for (const auto& offer : catalog.offers)
      if (offer.id == installed.id && offer.sha256 == installed.sha256) {
        fresh = &offer;
        break;
      }
    if (!fresh) continue;
    // The work is done on a copy, so a failed write leaves the offer in memory equal to its file.
    Offer updated = installed;
    if (!update_installed_model(updated, *fresh, engine_ids)) continue;
    const auto file = installed_component_dir(*state.paths, updated) / "offer.json";
    // A failed write ends the pass at once. Offers updated earlier in the loop keep their change
    // in file and memory, so the pass as a whole is not all or nothing.
    if (auto written = platform::write_file_atomically(file, offer_file_text(updated)); !written)
      return std::unexpected(storage_io_error(written.error()));
    installed = std::move(updated);
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- transport

Result<WebAddress> validate_keldo_url(const KeldoSettings& settings, std::string_view text) {
  // One error for all reasons; the caller doesn't learn which rule refused the address.
  const auto refused = std::unexpected(api_error_bad_request("INVALID_KELDO_URL"));
  auto url = parse_web_address(text);
  if (!url || !url->username.empty() || !url->password.empty() || url->fragment) return refused;
  // The host must equal the configured one exactly, so a subdomain is refused, as is an address
  // whose parsed form carries a port.
  if (url->scheme != "https" || !url->host || *url->host != settings.host || url->port) return refused;
  const std::string path = path_text(*url);
  // The prefixes end in a slash so that they match whole segments: "/api/x" passes, while "/apix"
  // and a bare "/api" do not.
  for (std::string_view prefix : {"/api/", "/downloads/ai-server/", "/local-ai/", "/local-ai-metadata/capability-sets/"})
    if (path.starts_with(prefix)) return std::move(*url);
  return refused;
}

Result<std::string> keldo_credential_header(const KeldoSettings& settings) {
  // A credential of nothing but whitespace counts as missing, so get_list stops with this error
  // before it sends a request.
  if (trim_unicode_whitespace(settings.credential).empty())
    return std::unexpected(api_error_unavailable("KELDO_CREDENTIAL_MISSING"));
  return settings.credential;
}

namespace {

// The `data` entries of one list ("models" or "engines") for the platform;
// setting `abandon` ends its request where it stands.
asio::awaitable<Result<std::vector<json::Value>>> get_list(const AppState& state, std::string route,
                                                           std::string platform,
                                                           std::shared_ptr<std::atomic<bool>> abandon) {
  const std::string url = "https://" + state.keldo->host + "/api/local-ai/" + route + "?platform=" + platform +
                          "&architecture=" + std::string(list_architecture);
  auto credential = keldo_credential_header(*state.keldo);
  if (!credential) co_return std::unexpected(credential.error());
  // The status decides first: an error answer is that error, whatever its
  // body and however long; only a 2xx body is read, within the cap.
  struct Received {
    unsigned status = 0;
    std::string body;
    bool over_cap = false;
  };
  // Shared between this coroutine and the two callbacks, which run in the blocking pool during the
  // exchange. Shared ownership keeps it alive for as long as either side still holds it.
  auto received = std::make_shared<Received>();
  platform::HttpExchangeRequest request;
  request.url = url;
  request.headers = {{"X-Server-AI", std::move(*credential)}};
  request.timeout = keldo_timeout;
  request.abandon = std::move(abandon);
  request.on_head = [received](const platform::HttpClientHead& head) {
    // The status is stored before the answer is judged, so the code after the exchange can still
    // see a 401 whose body was refused.
    received->status = head.status;
    return head.status >= 200 && head.status <= 299;
  };
  request.on_piece = [received](std::string_view piece) {
    // The body never grows past the cap, so the subtraction can't wrap. With 10 bytes of room
    // left, a piece of 10 is taken and one of 11 is refused whole. Writing the test as a sum
    // instead would risk overflow.
    if (piece.size() > keldo_list_cap - received->body.size()) {
      received->over_cap = true;
      return false;
    }
    received->body.append(piece);
    return true;
  };
  auto client = state.http_client;
  // The closure owns its client and request and keeps no reference to `state`, since it runs on
  // another thread.
  auto exchange = [client, request = std::move(request)] { return client->exchange(request); };
  auto pending = platform::run_blocking(std::move(exchange));
  auto outcome = co_await std::move(pending);
  // Tested ahead of the general non-2xx case, because a refused credential needs an error of its
  // own.
  if (received->status == 401) co_return std::unexpected(api_error_unavailable("KELDO_AUTHENTICATION_FAILED"));
  const bool answered = received->status != 0;
  if (answered && (received->status < 200 || received->status > 299)) co_return std::unexpected(unavailable());
  // Must come before the test of the outcome: the callback broke off the body itself, and a
  // resulting exchange failure would otherwise be reported as unavailable instead of too large.
  if (received->over_cap) co_return std::unexpected(too_large());
  // A head without its whole body is a broken answer; no head, no catalog.
  if (!outcome || !*outcome) {
    if (answered) co_return std::unexpected(unavailable());
    co_return std::unexpected(api_error_unavailable("CATALOG_UNAVAILABLE"));
  }
  const auto* reply = received.get();
  auto document = json::parse_value(reply->body);
  if (!document || !document->is_object()) co_return std::unexpected(invalid_keldo_catalog_error());
  const auto& data = json::member_or_null(*document, "data");
  // A list of 100 entries is accepted and one of 101 refuses the whole answer; nothing is cut off
  // silently.
  if (!is_text(json::member_or_null(*document, "schemaVersion"), "1.0") || !data.is_array() || data.as_array().size() > 100)
    co_return std::unexpected(invalid_keldo_catalog_error());
  co_return std::vector<json::Value>(data.as_array().begin(), data.as_array().end());
}

// What the two fetches and the waiting join share. An empty optional means that fetch is still
// running. The timer never runs out in practice and serves as a signal: cancelling it wakes the
// join. There is no lock, so all use of the optionals and the timer has to stay on the one thread.
struct Join {
  explicit Join(asio::any_io_executor executor) : wake(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  std::shared_ptr<std::atomic<bool>> abandon = std::make_shared<std::atomic<bool>>(false);
  std::optional<Result<std::vector<json::Value>>> models;
  std::optional<Result<std::vector<json::Value>>> engines;
};

// State and strings are taken by value because the coroutine is spawned detached, so its frame has
// to own what it uses.
asio::awaitable<void> fetch_into(AppState state, std::string route, std::string platform, std::shared_ptr<Join> join,
                                 bool models) {
  auto result = co_await get_list(state, route, platform, join->abandon);
  (models ? join->models : join->engines) = std::move(result);
  // The result is stored before the wake-up, so the join finds it when it looks again. If the join
  // isn't waiting yet, the cancel does nothing and no harm follows, because the join checks the
  // optionals before it waits.
  join->wake.cancel();
}

// The two fetches and the join run on the caller's executor, one thread of
// the runtime, so they take turns without a strand. (A strand would outlive
// its context in the blocking pool's hands once the join has returned.)
asio::awaitable<Result<CatalogLists>> join_fetches(AppState state, std::string platform) {
  auto executor = co_await asio::this_coro::executor;
  auto join = std::make_shared<Join>(executor);
  auto models = fetch_into(state, "models", platform, join, true);
  asio::co_spawn(executor, std::move(models), asio::detached);
  auto engines = fetch_into(state, "engines", platform, join, false);
  asio::co_spawn(executor, std::move(engines), asio::detached);
  // The first failure abandons the other request; the join still waits for
  // it to end, so that no fetch outlives the refresh that started it.
  std::optional<ApiError> failure;
  // Each wake-up may mean one or both results, so both are looked at every time. No suspension
  // lies between this check and the wait below, so a fetch can't finish unnoticed in between.
  for (;;) {
    // The first failure found is kept. The abandoned request then ends with an error of its own,
    // which must not replace the real cause. If both have failed by the time the loop looks, the
    // models' error wins.
    for (auto* fetched : {&join->models, &join->engines})
      if (!failure && *fetched && !**fetched) {
        failure = (*fetched)->error();
        join->abandon->store(true);
      }
    if (join->models && join->engines) {
      if (failure) co_return std::unexpected(std::move(*failure));
      co_return CatalogLists{std::move(**join->models), std::move(**join->engines)};
    }
    boost::system::error_code ignored;
    join->wake.expires_at(asio::steady_timer::time_point::max());
    // A cancelled wait completes with an error code, and here that is the normal wake-up; without
    // the redirect it would be thrown as an exception.
    co_await join->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

asio::awaitable<Result<CatalogLists>> join_catalog_fetches(const AppState& state, std::string platform) {
  auto joined = join_fetches(state, std::move(platform));
  co_return co_await std::move(joined);
}

namespace {

std::optional<std::string> etag_of(const platform::HttpClientHead& head) {
  if (auto tag = head.header("etag")) return std::string(*tag);
  return std::nullopt;
}

}  // namespace

ApiError keldo_request_stopped() { return api_error_unavailable("SERVER_STOPPING"); }

asio::awaitable<Result<KeldoResponse>> keldo_get(const AppState& state, std::string url,
                                                 std::vector<std::pair<std::string, std::string>> headers,
                                                 std::size_t cap) {
  auto fetching = fetch_answer(state, FetchRequest{std::move(url), std::move(headers), cap, keldo_timeout});
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(keldo_request_stopped());
  const unsigned status = fetched->head.status;
  // Status 0 means that no head arrived. The order of the tests below matters: an error status is
  // reported as such even if its body was also too long or incomplete.
  if (status == 0) co_return std::unexpected(unavailable());
  // An answer of its own for callers that send conditional headers: it has the tag and an empty
  // body, and must not be taken for an empty document.
  if (status == 304) co_return KeldoResponse{304, etag_of(fetched->head), {}};
  if (status < 200 || status > 299) co_return std::unexpected(unavailable());
  if (fetched->over_cap) co_return std::unexpected(too_large());
  if (!fetched->whole) co_return std::unexpected(unavailable());
  co_return KeldoResponse{status, etag_of(fetched->head), std::move(fetched->body)};
}

asio::awaitable<Result<std::string>> keldo_bounded_get(const AppState& state, std::string url, std::size_t cap) {
  auto address = validate_keldo_url(*state.keldo, url);
  if (!address) co_return std::unexpected(address.error());
  // The request uses the parsed address written out again, not the text passed in, so what is
  // requested is exactly what was checked. No headers are handed on, so the list credential is not
  // among them.
  auto response = co_await keldo_get(state, serialize_web_address(*address), {}, cap);
  if (!response) co_return std::unexpected(response.error());
  // Nothing conditional was asked: a 304 is as unusable as any other non-2xx.
  if (response->status == 304) co_return std::unexpected(unavailable());
  co_return std::move(response->body);
}

// ---------------------------------------------------------------- manifests

asio::awaitable<Result<json::Value>> fetch_signed_manifest(const AppState& state, json::Value reference) {
  // The key and the reference are checked before any download, so an unusable reference costs no
  // request.
  auto key = trusted_keldo_key(*state.keldo);
  if (!key) co_return std::unexpected(key.error());
  if (auto checked = check_signature_reference(*key, reference); !checked) co_return std::unexpected(checked.error());
  json::Value document;
  const auto* object = reference.is_object() ? &reference.as_object() : nullptr;
  // An inline signature takes precedence over a signature address. A "signature" member that is
  // present but not a string, null included, is an error and does not fall back to "signatureUrl".
  if (const auto* signature = object ? object->if_contains("signature") : nullptr) {
    if (!signature->is_string()) co_return std::unexpected(manifest_signature_invalid());
    // The inline value is wrapped in a signature document, so that verify_manifest_signature is
    // called the same way for both sources.
    document = json::Object{{"algorithm", "ed25519"}, {"keyId", json::member_or_null(reference, "keyId")}, {"value", *signature}};
  } else if (const auto& url = json::member_or_null(reference, "signatureUrl"); url.is_string() && !url.as_string().empty()) {
    auto body = co_await keldo_bounded_get(state, std::string(url.as_string()), keldo_signature_cap);
    if (!body) co_return std::unexpected(body.error());
    auto parsed = json::parse_value(*body);
    if (!parsed) co_return std::unexpected(manifest_signature_invalid());
    document = std::move(*parsed);
  } else {
    co_return std::unexpected(api_error_bad_request("MANIFEST_SIGNATURE_MISSING"));
  }
  auto url = require_text(reference, "url");
  if (!url) co_return std::unexpected(url.error());
  auto bytes = co_await keldo_bounded_get(state, std::string(*url), keldo_manifest_cap);
  if (!bytes) co_return std::unexpected(bytes.error());
  auto digest = require_digest(reference, "sha256");
  if (!digest) co_return std::unexpected(digest.error());
  // Digest and signature are both computed over the raw bytes as received. Parsing waits until
  // both have passed, and the bytes must not be parsed and written out again before that, as a
  // changed space would break both.
  if (sha256_hex(*bytes) != *digest) co_return std::unexpected(manifest_integrity_failed());
  if (auto verified = verify_manifest_signature(*key, *bytes, reference, document); !verified)
    co_return std::unexpected(verified.error());
  auto manifest = json::parse_value(*bytes);
  if (!manifest) co_return std::unexpected(invalid_keldo_catalog_error());
  co_return std::move(*manifest);
}

asio::awaitable<Result<json::Value>> fetch_release_document(const AppState& state, DocumentReference reference) {
  // The announced length is tested first, so a document that could never fit under the cap is
  // refused without a request.
  if (reference.bytes > keldo_document_cap) co_return std::unexpected(invalid_keldo_catalog_error());
  auto address = parse_web_address(reference.url);
  if (!address) co_return std::unexpected(invalid_keldo_catalog_error());
  auto body = co_await keldo_bounded_get(state, serialize_web_address(*address), keldo_document_cap);
  if (!body) co_return std::unexpected(body.error());
  // No signature is checked here; length and digest are all that bind the body to its reference.
  // model_offer_from_release takes them from the artifacts that validate_model_release returned
  // for a verified manifest.
  if (body->size() != reference.bytes || sha256_hex(*body) != reference.sha256)
    co_return std::unexpected(manifest_integrity_failed());
  auto document = json::parse_value(*body);
  if (!document) co_return std::unexpected(invalid_keldo_catalog_error());
  co_return std::move(*document);
}

// ---------------------------------------------------------------- model offers

asio::awaitable<Result<Offer>> model_offer_from_release(const AppState& state, std::vector<Offer> engines,
                                                        json::Value entry) {
  // Refers into `entry`, which this coroutine holds by value, so it stays valid across the awaits
  // below.
  const auto& reference = json_at(entry, {"artifact", "manifest"});
  auto manifest_url_text = require_text(reference, "url");
  if (!manifest_url_text) co_return std::unexpected(manifest_url_text.error());
  auto manifest_url = validate_keldo_url(*state.keldo, *manifest_url_text);
  if (!manifest_url) co_return std::unexpected(manifest_url.error());
  auto manifest = co_await fetch_signed_manifest(state, reference);
  if (!manifest) co_return std::unexpected(manifest.error());
  auto model = require_text(entry, "model");
  auto version = require_count(entry, "version", 1);
  if (!model || !version) co_return std::unexpected(invalid_keldo_catalog_error());
  const std::string version_text = std::to_string(*version);
  auto artifacts = validate_model_release(*manifest, entry);
  if (!artifacts) co_return std::unexpected(artifacts.error());
  // Artifact paths are relative to the manifest's folder: a manifest at ".../m/3/manifest.json"
  // gives ".../m/3/". The same folder later becomes the offer's download address.
  auto folder = resolve_web_address(*manifest_url, "./");
  if (!folder) co_return std::unexpected(invalid_keldo_catalog_error());

  // A release without a qualification report is refused, whereas the measurements and provenance
  // below may be absent. Any of the three that is present must validate against the manifest.
  const Artifact* report_artifact = find_artifact(*artifacts, "qualification.json");
  if (!report_artifact) co_return std::unexpected(invalid_keldo_catalog_error());
  auto report = co_await fetch_artifact_document(state, *folder, *report_artifact);
  if (!report) co_return std::unexpected(report.error());
  if (auto verdict = validate_qualification_report(*report, *manifest); !verdict)
    co_return std::unexpected(verdict.error());
  std::map<std::string, json::Value> evidence;
  for (std::string kind : {"measurements", "provenance"}) {
    const Artifact* artifact = find_artifact(*artifacts, kind + ".json");
    if (!artifact) continue;
    auto document = co_await fetch_artifact_document(state, *folder, *artifact);
    if (!document) co_return std::unexpected(document.error());
    if (auto verdict = validate_evidence_document(*document, kind, *manifest); !verdict)
      co_return std::unexpected(verdict.error());
    evidence.emplace(kind, std::move(*document));
  }

  Offer offer;
  for (const auto& artifact : *artifacts)
    if (is_offered_path(artifact.path)) offer.artifacts.push_back(artifact);
  // Exactly one weights file is required. A model split into two .gguf files counts 2 and is
  // refused, as is one with none, so the path stored in the loop is used only when it is the sole
  // candidate.
  std::size_t weights = 0;
  for (const auto& artifact : offer.artifacts)
    if (is_weights(artifact.path)) {
      ++weights;
      offer.weights = artifact.path;
    }
  if (weights != 1) co_return std::unexpected(api_error_unavailable("MODEL_LAYOUT_UNSUPPORTED"));
  // Several projectors are no error: the first in artifact order is the one named, though all of
  // them stay among the offer's artifacts.
  for (const auto& artifact : offer.artifacts)
    if (is_projector(artifact.path)) {
      offer.projector = artifact.path;
      break;
    }
  if (find_artifact(offer.artifacts, "templates/chat_template.jinja"))
    offer.chat_template = "templates/chat_template.jinja";
  // A model is listed as compatible with each engine offered in this refresh; nothing in the entry
  // narrows that down.
  for (const auto& engine : engines) offer.compatible_engines.push_back(engine.id);

  // The context offered must be the one the report was made for: an entry with 32768 and a report
  // with 16384 is refused.
  auto context = require_count(json_at(entry, {"artifact", "qualification"}), "contextLength", 512);
  auto tested = require_count(json::member_or_null(*report, "capabilities"), "contextLength", 0);
  if (!context || *context > 262144 || !tested || *tested != *context)
    co_return std::unexpected(invalid_keldo_catalog_error());
  auto id = require_catalog_id({*model, version_text});
  if (!id) co_return std::unexpected(id.error());
  auto name = require_text(entry, "name");
  const auto& llm = json::member_or_null(*manifest, "llm");
  auto llm_id = require_text(llm, "id");
  if (!name || !llm_id) co_return std::unexpected(invalid_keldo_catalog_error());
  offer.id = std::move(*id);
  offer.kind = "model";
  offer.name = std::string(*name) + " \u00b7 " + std::string(*llm_id);
  offer.version = version_text;
  offer.download_url = serialize_web_address(*folder);
  // Sums the offered artifacts alone, so files of the release that is_offered_path left out don't
  // count: 4000, 10 and 5 bytes give 4015.
  for (const auto& artifact : offer.artifacts) offer.download_bytes += artifact.bytes;
  // A model has no single archive, so the manifest's digest stands for the release.
  // update_installed_models relies on it to recognise an installed copy of the same release.
  auto digest = require_digest(reference, "sha256");
  if (!digest) co_return std::unexpected(digest.error());
  offer.sha256 = std::move(*digest);
  auto license = require_text(llm, "license");
  if (!license) co_return std::unexpected(license.error());
  offer.license = std::string(*license);
  offer.context = static_cast<std::uint32_t>(*context);
  offer.distribution = std::string(files_distribution);

  ModelInfo info;
  // Unlike the context above, a maximum that is missing or outside 512 to 262144 does not fail the
  // offer; it just stays unset.
  if (auto maximum = unsigned_value(json::member_or_null(llm, "contextLength")); maximum && *maximum >= 512 && *maximum <= 262144)
    info.maximum_context = static_cast<std::uint32_t>(*maximum);
  if (is_tier(*model)) info.tier = std::string(*model);
  info.model_id = std::string(*llm_id);
  if (const auto& quantization = json::member_or_null(llm, "quantization"); quantization.is_string())
    info.quantization = std::string(quantization.as_string());
  auto ram = memory_figure(entry, "minimumRamBytes");
  if (!ram) co_return std::unexpected(ram.error());
  auto vram = memory_figure(entry, "minimumVramBytes");
  if (!vram) co_return std::unexpected(vram.error());
  info.minimum_ram_bytes = *ram;
  info.minimum_vram_bytes = *vram;
  // The report is moved from here, so it must not be read after this point; its context was taken
  // out further up.
  info.qualification = std::move(*report);
  info.evidence_documents = std::move(evidence);
  offer.model_info = std::move(info);
  if (auto verdict = validate_offer(offer); !verdict)
    co_return std::unexpected(api_error_from_validation(std::move(verdict.error())));
  co_return offer;
}

// ---------------------------------------------------------------- refresh

std::vector<std::string> installed_engine_ids(const std::vector<Offer>& installed) {
  std::vector<std::string> ids;
  for (const auto& offer : installed)
    if (offer.kind == "engine") ids.push_back(offer.id);
  return ids;
}

// Nothing is returned or updated until every list entry has been handled. Entries that aren't
// ready are skipped, but one that claims to be and then fails a check ends the refresh with its
// error.
asio::awaitable<Result<Catalog>> refresh_keldo_catalog(const AppState& state) {
  auto lists = co_await join_catalog_fetches(state, std::string(list_platform));
  if (!lists) co_return std::unexpected(lists.error());
  std::vector<Offer> engines;
  for (const auto& entry : lists->engines) {
    if (!is_text(json_at(entry, {"qualification", "status"}), "qualified")) continue;
    auto offer = co_await engine_offer_from_entry(state, entry);
    if (!offer) co_return std::unexpected(offer.error());
    engines.push_back(std::move(*offer));
  }
  // The engines are copied, not moved, because the loop below still passes them to each model
  // offer.
  Catalog catalog{1, "AI-Server", engines};
  for (const auto& entry : lists->models) {
    const auto& archived = json::member_or_null(entry, "archived");
    // `archived` must be present and false. An entry without it, or with a value that isn't a
    // boolean, is skipped like an archived one.
    if (!is_text(json::member_or_null(entry, "status"), "available") ||
        !is_text(json::member_or_null(entry, "storageStatus"), "available") || !archived.is_bool() || archived.as_bool())
      continue;
    auto offer = co_await model_offer_from_release(state, engines, entry);
    if (!offer) co_return std::unexpected(offer.error());
    catalog.offers.push_back(std::move(*offer));
  }
  if (auto verdict = validate_catalog(catalog); !verdict)
    co_return std::unexpected(api_error_from_validation(std::move(verdict.error())));
  // Runs last, after the catalog as a whole has passed, so that a refresh refused earlier leaves
  // the installed offers untouched. A failed write here withholds the catalog too.
  if (auto updated = update_installed_models(state, catalog); !updated) co_return std::unexpected(updated.error());
  co_return catalog;
}

}  // namespace tavrin::server
