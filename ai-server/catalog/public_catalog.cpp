#include "ai-server/catalog/public_catalog.hpp"

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/describe.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/catalog/chat_architectures.hpp"
#include "ai-core/catalog/gguf_metadata.hpp"
#include "ai-core/catalog/public_listings.hpp"
#include "ai-core/catalog/public_offers.hpp"
#include "ai-core/text.hpp"
#include "ai-core/tokens.hpp"
#include "ai-core/unicode.hpp"
#include "ai-platform/blocking_pool.hpp"
#include "ai-server/catalog/installation_capacity.hpp"
#include "ai-server/catalog/outbound_fetch.hpp"
#include "ai-server/startup/program.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

BOOST_DESCRIBE_STRUCT(ListingChoice, (), (search, repositories))
BOOST_DESCRIBE_STRUCT(KeptRelease, (), (url, etag, asked_at, body, failure, retry_at, refused_token))

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t listing_cap = 8 << 20;
constexpr std::size_t header_prefix_bytes = 1 << 20;
constexpr int max_redirects = 5;
constexpr int max_tree_pages = 20;
constexpr std::size_t max_tree_entries = 100'000;
constexpr std::size_t max_search_bytes = 100;
constexpr std::string_view engine_repository = "ggml-org/llama.cpp";
// The longest wait an answer may ask for (retry_after_of's bound).
constexpr std::uint64_t max_source_wait = 86'400;
// What the hub's list is asked to say of each repository: its commit, to know
// whether what is kept of it still stands, and the figures an offer shows.
constexpr std::string_view list_expansions =
    "&expand[]=sha&expand[]=downloads&expand[]=likes&expand[]=tags&expand[]=gated&expand[]=pipeline_tag";

// What one source's failures are called: the hub's, or the release list's.
struct SourceCodes {
  std::string_view unavailable;
  std::string_view refused;
  std::string_view rate_limited;
  std::string_view invalid;
  std::string_view token_refused;
};
constexpr SourceCodes hub_codes{"HUB_UNAVAILABLE", "HUB_REFUSED", "HUB_RATE_LIMITED", "INVALID_HUB_LISTING",
                                "HUB_TOKEN_REFUSED"};
constexpr SourceCodes release_codes{"ENGINE_RELEASES_UNAVAILABLE", "ENGINE_RELEASES_REFUSED",
                                    "ENGINE_RELEASES_RATE_LIMITED", "INVALID_ENGINE_RELEASE",
                                    "ENGINE_RELEASES_TOKEN_REFUSED"};

ApiError address_refused() { return api_error_bad_request("PUBLIC_ADDRESS_REFUSED"); }
ApiError invalid_query() { return api_error_bad_request("INVALID_CATALOG_QUERY"); }

// An IP literal of the loopback network, or the name the system keeps for it.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The parser writes an IPv4 host as four decimal parts; any other host with a letter is a name.
  in_addr address{};
  const std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

bool same_origin(const WebAddress& a, const WebAddress& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string without_final_slash(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

std::string percent_encoded_query(std::string_view text) { return percent_encoded(text, false); }

ApiError source_error(std::string_view code) { return api_error_unavailable(std::string(code)); }

ApiError rate_limited(std::string_view code, const platform::HttpClientHead& head, std::uint64_t now) {
  ApiError limited = source_error(code);
  limited.retry_after = retry_after_of(head, now);
  return limited;
}

// Whether a source that asked to wait until `retry_at` still waits: a clock
// set back does not stretch a wait beyond what an answer may ask.
bool still_waiting(const std::optional<std::uint64_t>& retry_at, std::uint64_t now) {
  return retry_at && now < *retry_at && *retry_at - now <= max_source_wait;
}

// What the hub's refusal of a repository or its files says, as its own
// client reads it: its `X-Error-Code`, a message that names the token, and
// whether a token went with the request. Nothing for other answers.
std::optional<std::string> hub_refusal(const platform::HttpClientHead& head, bool token_sent) {
  const auto code = head.header("x-error-code");
  const auto message = head.header("x-error-message");
  const bool denied = head.status == 401 || head.status == 403;
  if (denied && message && ascii_lower(*message).find("token") != std::string::npos) return "HUB_TOKEN_REFUSED";
  if (code == "RepoNotFound") return "HUB_REPOSITORY_NOT_FOUND";
  if (code == "GatedRepo") return "HUB_REPOSITORY_GATED";
  // The hub refuses a stale or mistyped token on every route, saying nothing more.
  if (head.status == 401 && token_sent && !code) return "HUB_TOKEN_REFUSED";
  if (denied) return "HUB_REPOSITORY_GATED";
  return std::nullopt;
}

std::uint16_t refusal_status(std::string_view code) {
  if (code == "HUB_REPOSITORY_NOT_FOUND") return 404;
  if (code == "HUB_TOKEN_REFUSED") return 401;
  return 403;
}

// One answer, and whether a token went with its last request.
struct Answered {
  FetchedAnswer answer;
  bool token_sent = false;
};

// What a status other than success says as the source's failure: a limit
// with its wait, a refused token named as such; nothing for a success.
std::optional<ApiError> status_failure(const Answered& answered, const SourceCodes& codes, std::uint64_t now) {
  const auto& head = answered.answer.head;
  if (is_rate_limited(head)) return rate_limited(codes.rate_limited, head, now);
  if (head.status >= 200 && head.status <= 299) return std::nullopt;
  const bool token_refused = codes.token_refused == hub_codes.token_refused
                                 ? hub_refusal(head, answered.token_sent) == "HUB_TOKEN_REFUSED"
                                 : head.status == 401 && answered.token_sent;
  return source_error(token_refused ? codes.token_refused : codes.refused);
}

// The answer's body, or what its status and transfer say as the source's failure.
Result<std::string> body_of(Answered answered, const SourceCodes& codes, std::uint64_t now) {
  if (auto failed = status_failure(answered, codes, now)) return std::unexpected(std::move(*failed));
  auto& answer = answered.answer;
  if (answer.over_cap) return std::unexpected(source_error(codes.invalid));
  if (!answer.whole) return std::unexpected(source_error(codes.unavailable));
  return std::move(answer.body);
}

// A repository the hub will not show, by what it says; a 404 without a word
// is a repository that is not there. Nothing for any other answer.
std::optional<std::string> repository_refusal(const platform::HttpClientHead& head, bool token_sent) {
  if (is_rate_limited(head)) return std::nullopt;
  if (auto refused = hub_refusal(head, token_sent)) return refused;
  if (head.status == 404) return "HUB_REPOSITORY_NOT_FOUND";
  return std::nullopt;
}

// A limit of the hub met during a refresh, or kept from an earlier one: the
// hub is not asked again before it ends. Shared by a refresh's tasks.
struct HubWait {
  mutable std::mutex mutex;
  std::optional<std::uint64_t> until;

  std::optional<std::uint64_t> active(std::uint64_t now) const {
    std::lock_guard lock(mutex);
    return still_waiting(until, now) ? until : std::nullopt;
  }
  void extend(std::uint64_t to) {
    std::lock_guard lock(mutex);
    if (!until || *until < to) until = to;
  }
};

struct Context {
  const AppState& state;
  PublicCatalog& source;
  const PublicSourceSettings& settings;
  WebAddress hub;
  WebAddress releases;
  std::shared_ptr<HubWait> hub_wait = std::make_shared<HubWait>();
};

DownloadHeaders common_headers() {
  return {{"User-Agent", "Tavrin-AI-Server/" + std::string(server_version())}};
}

// Each token goes to its own service's origin, never where it redirects to.
DownloadHeaders headers_for(const PublicSourceSettings& settings, const WebAddress& hub, const WebAddress& releases,
                            const WebAddress& to, const DownloadHeaders& extra) {
  DownloadHeaders headers = common_headers();
  headers.insert(headers.end(), extra.begin(), extra.end());
  if (!settings.hub_token.empty() && same_origin(hub, to))
    headers.emplace_back("Authorization", "Bearer " + settings.hub_token);
  else if (!settings.releases_token.empty() && same_origin(releases, to))
    headers.emplace_back("Authorization", "Bearer " + settings.releases_token);
  return headers;
}

bool hub_token_goes(const PublicSourceSettings& settings, const WebAddress& hub, const WebAddress& to) {
  return !settings.hub_token.empty() && same_origin(hub, to);
}

bool token_goes(const Context& context, const WebAddress& to) {
  return hub_token_goes(context.settings, context.hub, to) ||
         (!context.settings.releases_token.empty() && same_origin(context.releases, to));
}

// One GET, its redirections followed within the address policy; the answer
// of whatever status it ends with. The hub itself is not asked while it asks
// to wait, and a limit it answers makes the refresh's other asks wait too.
asio::awaitable<Result<Answered>> get_following(const Context& context, std::string url, DownloadHeaders extra,
                                                std::size_t cap, const SourceCodes& codes) {
  for (int hop = 0; hop <= max_redirects; ++hop) {
    auto address = public_source_address(url);
    if (!address) co_return std::unexpected(address.error());
    const bool hub = same_origin(*address, context.hub);
    if (const auto until = hub ? context.hub_wait->active(context.state.clock()) : std::nullopt) {
      ApiError waiting = source_error(hub_codes.rate_limited);
      waiting.retry_after = *until - context.state.clock();
      co_return std::unexpected(std::move(waiting));
    }
    FetchRequest request{serialize_web_address(*address),
                         headers_for(context.settings, context.hub, context.releases, *address, extra), cap};
    auto fetching = fetch_answer(context.state, std::move(request));
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(api_error_unavailable("SERVER_STOPPING"));
    const unsigned status = fetched->head.status;
    if (status == 0) co_return std::unexpected(source_error(codes.unavailable));
    if (hub && is_rate_limited(fetched->head)) {
      const std::uint64_t now = context.state.clock();
      context.hub_wait->extend(now + retry_after_of(fetched->head, now));
    }
    const auto location = fetched->head.header("location");
    if (status < 300 || status > 399 || status == 304 || !location)
      co_return Answered{std::move(*fetched), token_goes(context, *address)};
    const auto next = resolve_web_address(*address, *location);
    if (!next) co_return std::unexpected(source_error(codes.refused));
    url = serialize_web_address(*next);
  }
  co_return std::unexpected(source_error(codes.refused));
}

asio::awaitable<Result<std::string>> get_body(const Context& context, std::string url, DownloadHeaders extra,
                                              const SourceCodes& codes) {
  auto getting = get_following(context, std::move(url), std::move(extra), listing_cap, codes);
  auto fetched = co_await std::move(getting);
  if (!fetched) co_return std::unexpected(fetched.error());
  co_return body_of(std::move(*fetched), codes, context.state.clock());
}

// Runs `task(i)` for every i below `count`, at most `at_once` at a time, on
// a strand of the calling task's executor. A task's failure stops those not
// begun and is the answer: the tasks fail only when the server stops.
struct Batch {
  std::size_t count = 0;
  std::size_t next = 0;
  std::optional<ApiError> failure;
  std::function<asio::awaitable<Result<void>>(std::size_t)> task;
};

asio::awaitable<void> batch_worker(std::shared_ptr<Batch> batch) {
  while (!batch->failure && batch->next < batch->count) {
    const std::size_t index = batch->next++;
    auto running = batch->task(index);
    auto done = co_await std::move(running);
    if (!done && !batch->failure) batch->failure = std::move(done.error());
  }
}

asio::awaitable<Result<void>> for_each_at_most(std::size_t count, std::size_t at_once,
                                               std::function<asio::awaitable<Result<void>>(std::size_t)> task) {
  auto batch = std::make_shared<Batch>(Batch{count, 0, std::nullopt, std::move(task)});
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  using Worker = decltype(asio::co_spawn(strand, batch_worker(batch), asio::deferred));
  std::vector<Worker> workers;
  for (std::size_t i = 0; i < std::min(count, std::max<std::size_t>(at_once, 1)); ++i)
    workers.push_back(asio::co_spawn(strand, batch_worker(batch), asio::deferred));
  if (!workers.empty()) {
    auto group = asio::experimental::make_parallel_group(std::move(workers));
    auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto [order, exceptions] = co_await std::move(waiting);
    for (const auto& exception : exceptions)
      if (exception) std::rethrow_exception(exception);
  }
  if (batch->failure) co_return std::unexpected(std::move(*batch->failure));
  co_return Result<void>{};
}

// ---------------------------------------------------------------- the engine

// The engine offer the release list gives, or none; what kept it from
// giving one, with when it is asked again.
struct ReleaseListing {
  std::optional<Offer> engine;
  std::vector<Unavailable> unavailable;
};

std::string release_list_url(const Context& context) {
  const std::string which = context.settings.engine_tag ? "tags/" + percent_encoded_query(*context.settings.engine_tag) : "latest";
  return context.settings.releases + "/repos/" + std::string(engine_repository) + "/releases/" + which;
}

// Asks the release list, conditionally when a release is kept, and records
// the outcome in `kept`. SERVER_STOPPING is the only error.
asio::awaitable<Result<void>> ask_release_list(const Context& context, KeptRelease& kept, std::uint64_t now) {
  DownloadHeaders extra{{"Accept", "application/vnd.github+json"}, {"X-GitHub-Api-Version", "2022-11-28"}};
  if (kept.body && kept.etag) extra.emplace_back("If-None-Match", *kept.etag);
  auto getting = get_following(context, kept.url, std::move(extra), listing_cap, release_codes);
  auto fetched = co_await std::move(getting);
  const auto failed = [&](const ApiError& error) {
    kept.failure = error.code;
    kept.retry_at.reset();
    kept.refused_token.reset();
    // A token refused is refused at every ask: the list waits for another token, not for a time.
    if (error.code == release_codes.token_refused) {
      kept.refused_token = sha256_hex(context.settings.releases_token);
      return;
    }
    const std::uint64_t wait = error.retry_after.value_or(static_cast<std::uint64_t>(context.settings.release_list_backoff.count()));
    kept.retry_at = now + wait;
  };
  if (!fetched) {
    if (fetched.error().code == "SERVER_STOPPING") co_return std::unexpected(fetched.error());
    failed(fetched.error());
    co_return Result<void>{};
  }
  if (fetched->answer.head.status == 304 && kept.body) {
    kept.asked_at = now;
    kept.failure.reset();
    kept.retry_at.reset();
    kept.refused_token.reset();
    co_return Result<void>{};
  }
  const auto etag = fetched->answer.head.header("etag").transform([](std::string_view tag) { return std::string(tag); });
  auto body = body_of(std::move(*fetched), release_codes, now);
  if (!body) {
    failed(body.error());
    co_return Result<void>{};
  }
  if (!read_engine_release(*body)) {
    failed(source_error(release_codes.invalid));
    co_return Result<void>{};
  }
  kept.body = std::move(*body);
  kept.etag = etag;
  kept.asked_at = now;
  kept.failure.reset();
  kept.retry_at.reset();
  kept.refused_token.reset();
  co_return Result<void>{};
}

// The release list's engine: the kept answer while it is young or while
// the list asks to wait, else the list asked again. A failure of the list
// never ends the listing; it says when the list is asked again.
asio::awaitable<Result<ReleaseListing>> release_listing(const Context& context) {
  const std::string url = release_list_url(context);
  const std::uint64_t now = context.state.clock();
  KeptRelease kept = context.source.kept_release(context.state).value_or(KeptRelease{});
  if (kept.url != url) kept = KeptRelease{url, {}, 0, {}, {}, {}, {}};
  // A clock set back does not stretch an answer's age beyond what it was.
  const bool waiting = kept.refused_token ? *kept.refused_token == sha256_hex(context.settings.releases_token)
                                          : still_waiting(kept.retry_at, now);
  const auto age = static_cast<std::uint64_t>(context.settings.release_list_age.count());
  const bool young = kept.body && !kept.failure && kept.asked_at <= now && now < kept.asked_at + age;
  if (!waiting && !young) {
    auto asking = ask_release_list(context, kept, now);
    if (auto asked = co_await std::move(asking); !asked) co_return std::unexpected(asked.error());
    context.source.keep_release(context.state, kept);
  }
  ReleaseListing listing;
  if (kept.failure) listing.unavailable.push_back({std::string(engine_repository), *kept.failure, kept.retry_at});
  if (!kept.body) co_return listing;
  const auto release = read_engine_release(*kept.body);
  if (!release) co_return listing;
  auto offer = release_engine_offer(*release, own_architecture());
  if (offer && !public_source_address(offer->download_url)) offer = std::unexpected("INVALID_ENGINE_RELEASE");
  if (offer) {
    listing.engine = std::move(*offer);
  } else {
    listing.unavailable.push_back({std::string(engine_repository), offer.error(), std::nullopt});
  }
  co_return listing;
}

// The release engines installed here: what a hub model installs on while
// the release list gives none.
std::vector<Offer> installed_release_engines(const AppState& state) {
  std::vector<Offer> engines;
  std::lock_guard lock(state.shared->mutex);
  for (const auto& offer : state.shared->value.installed)
    if (offer.kind == "engine" && offer.distribution == release_engine_distribution &&
        (!offer.platform || *offer.platform == own_platform) &&
        (!offer.architecture || *offer.architecture == own_architecture()))
      engines.push_back(offer);
  return engines;
}

// ---------------------------------------------------------------- the hub

constexpr std::string_view not_chat = "MODEL_NOT_CHAT";
constexpr std::string_view unchecked = "MODEL_UNCHECKED";
constexpr std::string_view too_large = "HUB_REPOSITORY_TOO_LARGE";
constexpr std::string_view no_files = "HUB_NO_GGUF_FILES";

std::string repository_api(const Context& context, std::string_view repository) {
  return context.settings.hub + "/api/models/" + std::string(repository);
}

template <class T>
using Refusable = std::expected<T, std::string>;

// A repository's files at a revision, page by page as its Link header leads,
// within the hub. Past the pages or entries read: HUB_REPOSITORY_TOO_LARGE.
asio::awaitable<Result<Refusable<std::vector<HubFile>>>> repository_tree(const Context& context, std::string_view repository,
                                                                         std::string_view revision) {
  std::string url = repository_api(context, repository) + "/tree/" + percent_encoded_query(revision) + "?recursive=true";
  std::vector<HubFile> files;
  for (int page = 0; page < max_tree_pages; ++page) {
    auto getting = get_following(context, url, {}, listing_cap, hub_codes);
    auto fetched = co_await std::move(getting);
    if (!fetched) co_return std::unexpected(fetched.error());
    if (auto refusal = repository_refusal(fetched->answer.head, fetched->token_sent))
      co_return Refusable<std::vector<HubFile>>(std::unexpect, std::move(*refusal));
    const auto next = fetched->answer.head.header("link").transform([](std::string_view link) { return next_page_link(link); });
    auto body = body_of(std::move(*fetched), hub_codes, context.state.clock());
    if (!body) co_return std::unexpected(body.error());
    auto tree = read_hub_tree(*body);
    if (!tree) co_return std::unexpected(source_error(hub_codes.invalid));
    if (files.size() + tree->size() > max_tree_entries)
      co_return Refusable<std::vector<HubFile>>(std::unexpect, std::string(too_large));
    files.insert(files.end(), std::make_move_iterator(tree->begin()), std::make_move_iterator(tree->end()));
    if (!next || !*next) co_return files;
    const auto base = parse_web_address(url);
    const auto following = base ? resolve_web_address(*base, **next) : std::nullopt;
    // Another origin's page is no page of this repository.
    if (!following || !same_origin(*following, context.hub)) co_return std::unexpected(source_error(hub_codes.invalid));
    url = serialize_web_address(*following);
  }
  co_return Refusable<std::vector<HubFile>>(std::unexpect, std::string(too_large));
}

asio::awaitable<Result<Refusable<HubModelInfo>>> repository_info(const Context& context, std::string_view repository) {
  const std::string url = repository_api(context, repository) +
                          "?expand[]=gguf&expand[]=sha&expand[]=downloads&expand[]=likes&expand[]=tags&expand[]=gated"
                          "&expand[]=pipeline_tag";
  auto getting = get_following(context, url, {}, listing_cap, hub_codes);
  auto fetched = co_await std::move(getting);
  if (!fetched) co_return std::unexpected(fetched.error());
  if (auto refusal = repository_refusal(fetched->answer.head, fetched->token_sent))
    co_return Refusable<HubModelInfo>(std::unexpect, std::move(*refusal));
  auto body = body_of(std::move(*fetched), hub_codes, context.state.clock());
  if (!body) co_return std::unexpected(body.error());
  const auto info = read_hub_model_info(*body);
  if (!info) co_return std::unexpected(source_error(hub_codes.invalid));
  co_return *info;
}

// What the first bytes of a weights file said, and whether they came whole
// (else another read may say more).
struct HeaderReading {
  GgufHeader header;
  bool whole = false;
};

// The first bytes of a weights file, for what the hub's information does not
// say: the architecture, context, template and pooling found before the bytes
// end. An answer that is no success is the hub's failure.
asio::awaitable<Result<HeaderReading>> header_prefix(const Context& context, std::string_view repository,
                                                     std::string_view revision, const HubFile& weights) {
  const std::string url = hub_file_address(context.settings.hub, repository, revision, weights.path);
  auto getting = get_following(context, url, {{"Range", "bytes=0-" + std::to_string(header_prefix_bytes - 1)}},
                               header_prefix_bytes, hub_codes);
  auto fetched = co_await std::move(getting);
  if (!fetched) co_return std::unexpected(fetched.error());
  if (auto failed = status_failure(*fetched, hub_codes, context.state.clock())) co_return std::unexpected(std::move(*failed));
  HeaderReading reading;
  GgufBytes bytes(fetched->answer.body, false);
  (void)read_gguf_header(bytes, reading.header);
  reading.whole = fetched->answer.whole || fetched->answer.over_cap;
  co_return reading;
}

bool is_stopping(const ApiError& error) { return error.code == "SERVER_STOPPING"; }

// What one repository gives the listing: its offers, or why none, and what
// is kept of it for the next refresh.
struct RepositoryOutcome {
  std::vector<Offer> offers;
  std::optional<Unavailable> unavailable;
  std::optional<KeptRepository> keep;
};

RepositoryOutcome not_offered(const std::string& id, std::string_view code, std::optional<std::uint64_t> retry_at = {},
                              std::optional<std::string> detail = {}) {
  return RepositoryOutcome{{}, Unavailable{id, std::string(code), retry_at, std::move(detail)}, std::nullopt};
}

// The offers of a repository as kept, or the reason its revision gives none.
RepositoryOutcome offers_of(KeptRepository kept, std::string_view hub, const std::vector<std::string>& engines) {
  RepositoryOutcome outcome;
  if (!kept.unavailable) {
    const HubModel model{kept.id, kept.downloads, kept.likes, kept.license, kept.gated, kept.revision, {}, {}};
    const HubModelFacts facts{kept.context_length, kept.takes_tools,
                              kept.revision.empty() ? std::nullopt : std::optional(kept.revision), kept.gated};
    outcome.offers = hub_model_offers(model, hub_files_of(kept), facts, hub, engines);
    if (outcome.offers.empty()) kept.unavailable = std::string(no_files);
  }
  if (kept.unavailable) outcome.unavailable = Unavailable{kept.id, *kept.unavailable, std::nullopt, kept.detail};
  // What no commit names cannot be known unchanged.
  if (!kept.revision.empty()) outcome.keep = std::move(kept);
  return outcome;
}

// A revision judged for good: its offers, or why it has none.
bool settled(const KeptRepository& kept) { return kept.unavailable || kept.architecture; }

RepositoryOutcome no_chat_model(KeptRepository entry, std::string detail, std::string_view hub,
                                const std::vector<std::string>& engines) {
  entry.unavailable = std::string(not_chat);
  entry.detail = std::move(detail);
  return offers_of(std::move(entry), hub, engines);
}

// One repository: asked only for what its revision does not already answer.
// The list names the revision of the repositories it lists; an added one's
// information is asked for it. An image or embedding model is judged before
// its files are listed, by the hub's information, else by its first file's
// header; a repository whose architecture cannot be read now is not offered
// until it can. A failure of the hub is this repository's alone; under a
// limit the hub asks to wait out, what is kept of it stands meanwhile.
asio::awaitable<Result<RepositoryOutcome>> repository_offers(const Context& context, HubModel model,
                                                             std::optional<KeptRepository> kept,
                                                             const std::vector<std::string>& engines) {
  const std::uint64_t now = context.state.clock();
  const std::string_view hub = context.settings.hub;
  const auto failed = [&](const ApiError& error) -> RepositoryOutcome {
    if (error.code == hub_codes.rate_limited && kept && settled(*kept)) return offers_of(*kept, hub, engines);
    const auto retry_at = error.retry_after.transform([now](std::uint64_t seconds) { return now + seconds; });
    return not_offered(model.id, error.code, retry_at);
  };
  std::optional<HubModelInfo> info;
  const auto ask_info = [&]() -> asio::awaitable<Result<std::optional<RepositoryOutcome>>> {
    auto asking = repository_info(context, model.id);
    auto asked = co_await std::move(asking);
    if (!asked && is_stopping(asked.error())) co_return std::unexpected(asked.error());
    if (!asked) co_return std::optional(failed(asked.error()));
    if (!*asked) co_return std::optional(not_offered(model.id, asked->error()));
    info = std::move(**asked);
    co_return std::optional<RepositoryOutcome>();
  };
  if (!model.revision) {
    auto asking = ask_info();
    auto answered = co_await std::move(asking);
    if (!answered) co_return std::unexpected(answered.error());
    if (*answered) co_return std::move(**answered);
    model.revision = info->revision;
  }
  const auto figures = [&](KeptRepository& entry) {
    entry.listed_at = now;
    if (model.downloads) entry.downloads = model.downloads;
    if (model.likes) entry.likes = model.likes;
    if (model.license) entry.license = model.license;
    if (info) {
      if (!model.downloads) entry.downloads = info->downloads;
      if (!model.likes) entry.likes = info->likes;
      if (!model.license) entry.license = info->license;
      entry.gated = info->gated ? info->gated : model.gated;
    } else {
      // The list is asked for each one's gate: what it says now stands.
      entry.gated = model.gated;
    }
  };
  const bool same_revision = kept && model.revision && kept->revision == *model.revision;
  if (same_revision && settled(*kept)) {
    KeptRepository entry = std::move(*kept);
    figures(entry);
    co_return offers_of(std::move(entry), hub, engines);
  }
  if (!info) {
    auto asking = ask_info();
    auto answered = co_await std::move(asking);
    if (!answered) co_return std::unexpected(answered.error());
    if (*answered) co_return std::move(**answered);
  }
  KeptRepository entry;
  entry.id = model.id;
  entry.revision = info->revision.value_or("");
  entry.architecture = info->architecture;
  entry.context_length = info->context_length;
  std::optional<std::string> chat_template = info->chat_template;
  figures(entry);
  if (entry.architecture && !runs_as_chat_model(*entry.architecture)) {
    std::string architecture = *entry.architecture;
    co_return no_chat_model(std::move(entry), std::move(architecture), hub, engines);
  }
  const auto& pipeline_tag = info->pipeline_tag ? info->pipeline_tag : model.pipeline_tag;
  if (auto task = non_chat_task(pipeline_tag, info->tags.empty() ? model.tags : info->tags))
    co_return no_chat_model(std::move(entry), std::move(*task), hub, engines);

  const std::string revision = info->revision.value_or("main");
  if (kept && !entry.revision.empty() && kept->revision == entry.revision && kept->files_read) {
    entry.files = kept->files;
  } else {
    auto listing = repository_tree(context, model.id, revision);
    auto tree = co_await std::move(listing);
    if (!tree && is_stopping(tree.error())) co_return std::unexpected(tree.error());
    if (!tree) co_return failed(tree.error());
    if (!*tree && tree->error() != too_large) co_return not_offered(model.id, tree->error());
    if (!*tree) {
      entry.unavailable = std::string(too_large);
      co_return offers_of(std::move(entry), hub, engines);
    }
    entry.files = kept_files_of(**tree);
  }
  entry.files_read = true;

  if (!entry.context_length || !entry.architecture) {
    const auto sets = gguf_file_sets(hub_files_of(entry));
    if (!sets.empty()) {
      auto reading = header_prefix(context, model.id, revision, sets.front().weights.front());
      auto read = co_await std::move(reading);
      if (!read && is_stopping(read.error())) co_return std::unexpected(read.error());
      if (read) {
        const GgufHeader& header = read->header;
        if (header.architecture && !runs_as_chat_model(*header.architecture))
          co_return no_chat_model(std::move(entry), *header.architecture, hub, engines);
        if (pools_output(header.pooling_type))
          co_return no_chat_model(std::move(entry), header.architecture.value_or("general") + ".pooling_type", hub, engines);
        if (!entry.architecture) entry.architecture = header.architecture;
        if (!entry.context_length) entry.context_length = header.context_length;
        if (!chat_template) chat_template = header.chat_template;
      }
      if (!entry.architecture) {
        // Offered unchecked, an image model's whole file would come before it is refused.
        if (read && read->whole) {
          entry.unavailable = std::string(unchecked);
          entry.detail = "general.architecture";
          co_return offers_of(std::move(entry), hub, engines);
        }
        if (!read && read.error().code == hub_codes.rate_limited && kept && settled(*kept))
          co_return offers_of(std::move(*kept), hub, engines);
        const auto retry_at = read ? std::nullopt : read.error().retry_after.transform([now](std::uint64_t s) { return now + s; });
        RepositoryOutcome outcome =
            not_offered(model.id, unchecked, retry_at, read ? std::string(hub_codes.unavailable) : read.error().code);
        // Its files stand: the next refresh reads its first bytes again, and no more.
        if (!entry.revision.empty()) outcome.keep = std::move(entry);
        co_return outcome;
      }
    }
  }
  entry.takes_tools = chat_template && chat_template_takes_tools(*chat_template);
  co_return offers_of(std::move(entry), hub, engines);
}

asio::awaitable<Result<std::vector<HubModel>>> listed_models(const Context& context,
                                                             const std::optional<std::string>& search) {
  std::string url = context.settings.hub + "/api/models?filter=gguf&sort=downloads&direction=-1&limit=" +
                    std::to_string(context.settings.listed_models) + std::string(list_expansions);
  if (search) url += "&search=" + percent_encoded_query(*search);
  auto getting = get_body(context, std::move(url), {}, hub_codes);
  auto body = co_await std::move(getting);
  if (!body) co_return std::unexpected(body.error());
  auto list = read_hub_model_list(*body);
  if (!list) co_return std::unexpected(source_error(hub_codes.invalid));
  co_return std::move(*list);
}

// Download files of a listed offer that are none of its files now: its
// repository moved to another revision, and they can never be installed.
// Those of an installation still running stay. Blocking.
void remove_changed_download_files(const fs::path& downloads, const Catalog& catalog, const std::set<std::string>& running) {
  std::map<std::string, std::set<std::string>, std::less<>> digests;
  for (const auto& offer : catalog.offers) {
    if (offer.distribution != hub_files_distribution || running.contains(offer.id)) continue;
    auto& own = digests[offer.id + "-"];
    for (const auto& artifact : offer.artifacts) own.insert(artifact.sha256);
  }
  std::error_code error;
  for (fs::directory_iterator it(downloads, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    constexpr std::size_t digest_and_suffix = 64 + 5;
    if (!name.ends_with(".part") || name.size() <= digest_and_suffix) continue;
    const std::string_view id_part = std::string_view(name).substr(0, name.size() - digest_and_suffix);
    const auto found = digests.find(id_part);
    if (found == digests.end()) continue;
    const std::string digest = name.substr(id_part.size(), 64);
    if (found->second.contains(digest)) continue;
    std::error_code ignored;
    if (it->is_regular_file(ignored) && !it->is_symlink(ignored)) fs::remove(it->path(), ignored);
  }
}

std::set<std::string> running_installations(const AppState& state) {
  std::set<std::string> running;
  std::lock_guard lock(state.shared->mutex);
  for (const auto& [id, operation] : state.shared->value.operations)
    if (operation.kind == "install" && operation.status == "running") running.insert(operation.target);
  return running;
}

// ---------------------------------------------------------------- the query

Result<std::optional<std::string>> checked_search(const std::optional<std::string>& search) {
  if (!search) return std::optional<std::string>();
  const std::string_view text = trim_unicode_whitespace(*search);
  if (text.size() > max_search_bytes || !json::is_valid_utf8(text) ||
      std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return std::unexpected(invalid_query());
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(text));
}

Result<void> check_repositories(const std::vector<std::string>& repositories) {
  if (repositories.size() > max_added_repositories) return std::unexpected(api_error_conflict("CATALOG_REPOSITORY_LIMIT"));
  std::set<std::string> seen;
  for (const auto& repository : repositories)
    if (!is_hub_repository_id(repository) || !seen.insert(repository).second) return std::unexpected(invalid_query());
  return {};
}

}  // namespace

PublicSourceSettings public_source_settings(const std::function<const char*(const char*)>& variable) {
  PublicSourceSettings settings;
  const auto set = [&](const char* name) -> std::optional<std::string> {
    const char* value = variable(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
  };
  if (auto hub = set("HF_ENDPOINT")) settings.hub = without_final_slash(std::move(*hub));
  if (auto token = set("HF_TOKEN")) settings.hub_token = std::string(trim_ascii_whitespace(*token));
  if (auto releases = set("TAVRIN_ENGINE_RELEASES_URL")) settings.releases = without_final_slash(std::move(*releases));
  if (auto token = set("GITHUB_TOKEN")) settings.releases_token = std::string(trim_ascii_whitespace(*token));
  settings.engine_tag = set("TAVRIN_ENGINE_RELEASE_TAG");
  return settings;
}

Result<WebAddress> public_source_address(std::string_view text) {
  auto address = parse_web_address(text);
  if (!address || !address->username.empty() || !address->password.empty() || address->fragment || !address->host)
    return std::unexpected(address_refused());
  if (address->scheme == "https") return std::move(*address);
  if (address->scheme == "http" && is_loopback_host(*address->host)) return std::move(*address);
  return std::unexpected(address_refused());
}

std::optional<KeptRelease> PublicCatalog::kept_release(const AppState& state) {
  {
    std::lock_guard lock(mutex_);
    if (kept_) return *kept_;
  }
  // A file that cannot be read is no release kept: the list is asked and the file written anew.
  auto stored = load_state_file<KeptRelease>(state.data_dir(), kept_release_file);
  std::optional<KeptRelease> kept = stored ? std::move(*stored) : std::nullopt;
  std::lock_guard lock(mutex_);
  kept_ = kept;
  return kept;
}

void PublicCatalog::keep_release(const AppState& state, KeptRelease kept) {
  // Kept in memory whatever the disk says; the file only spares the next start an ask.
  (void)save_state_file(state.data_dir(), kept_release_file, kept);
  std::lock_guard lock(mutex_);
  kept_ = std::move(kept);
}

Result<ListingChoice> PublicCatalog::stored_choice(const AppState& state) {
  {
    std::lock_guard lock(mutex_);
    if (choice_) return *choice_;
  }
  auto stored = load_state_file<ListingChoice>(state.data_dir(), listing_choice_file);
  if (!stored) return std::unexpected(stored.error());
  ListingChoice choice = stored->value_or(ListingChoice{});
  // A file edited by hand gives what its words allow.
  std::erase_if(choice.repositories, [](const std::string& id) { return !is_hub_repository_id(id); });
  if (auto search = checked_search(choice.search); search) {
    choice.search = std::move(*search);
  } else {
    choice.search.reset();
  }
  std::lock_guard lock(mutex_);
  choice_ = choice;
  return choice;
}

KeptHub PublicCatalog::kept_hub(const AppState& state) {
  {
    std::lock_guard lock(mutex_);
    if (hub_) return *hub_;
  }
  KeptHub kept = load_kept_hub(state.data_dir(), settings_.hub);
  std::lock_guard lock(mutex_);
  hub_ = kept;
  return kept;
}

void PublicCatalog::keep_hub(const AppState& state, KeptHub kept) {
  save_kept_hub(state.data_dir(), kept);
  std::lock_guard lock(mutex_);
  hub_ = std::move(kept);
}

asio::awaitable<Result<Catalog>> PublicCatalog::load(const AppState& state, CatalogQuery query) {
  if (!query.fresh) {
    std::lock_guard lock(mutex_);
    if (listed_) co_return *listed_;
  }
  if (!public_source_address(settings_.hub) || !public_source_address(settings_.releases))
    co_return std::unexpected(address_refused());
  auto stored = stored_choice(state);
  if (!stored) co_return std::unexpected(stored.error());
  ListingChoice choice = std::move(*stored);
  // What the query leaves out stays as it was: a refresh keeps what was searched.
  if (query.search) {
    auto search = checked_search(query.search);
    if (!search) co_return std::unexpected(search.error());
    choice.search = std::move(*search);
  }
  if (query.repositories) {
    if (auto checked = check_repositories(*query.repositories); !checked) co_return std::unexpected(checked.error());
    choice.repositories = std::move(*query.repositories);
  }
  if (query.search || query.repositories) {
    // Kept before anything is asked: a source out of reach loses nothing of it.
    if (auto saved = save_state_file(state.data_dir(), listing_choice_file, choice); !saved)
      co_return std::unexpected(saved.error());
    std::lock_guard lock(mutex_);
    choice_ = choice;
  }
  // One refresh at a time. The refreshes of one listing that meet, running or
  // waiting, are one flight: the first to run it answers them all.
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(flights_, [](const std::weak_ptr<Flight>& known) { return known.expired(); });
    for (const auto& known : flights_)
      if (auto live = known.lock(); live && live->choice == choice && !live->result) flight = live;
    if (!flight) {
      flight = std::make_shared<Flight>(Flight{choice, std::nullopt});
      flights_.push_back(flight);
    }
  }
  auto lock = refresh_lock_;
  auto locking = lock->lock();
  auto guard = co_await std::move(locking);
  {
    std::lock_guard lock_copies(mutex_);
    if (flight->result) co_return *flight->result;
  }
  auto refreshing = refresh(state, std::move(choice));
  auto refreshed = co_await std::move(refreshing);
  std::lock_guard lock_copies(mutex_);
  flight->result = refreshed;
  co_return refreshed;
}

asio::awaitable<Result<Catalog>> PublicCatalog::refresh(const AppState& state, ListingChoice choice) {
  const Context context{state, *this, settings_, *public_source_address(settings_.hub),
                        *public_source_address(settings_.releases)};
  const std::optional<std::string>& search = choice.search;
  const std::vector<std::string>& repositories = choice.repositories;
  CatalogListing listing{"public", search, repositories, {}, {}};
  KeptHub kept = kept_hub(state);
  const std::uint64_t now = state.clock();
  if (still_waiting(kept.retry_at, now)) context.hub_wait->extend(*kept.retry_at);

  // The release list and the hub's list at once; then the repositories, a few at a time.
  auto releasing = release_listing(context);
  auto listing_models = listed_models(context, search);
  auto both = std::move(releasing) && std::move(listing_models);
  auto [engine, listed] = co_await std::move(both);
  if (!engine) co_return std::unexpected(engine.error());
  // The hub's list out of reach: the last one for this search is listed from what is kept of it,
  // and nothing more is asked of the hub. A refused token or address is no outage: it is answered.
  const bool offline = !listed;
  if (offline) {
    const ApiError& error = listed.error();
    const bool outage = error.code == hub_codes.unavailable || error.code == hub_codes.refused ||
                        error.code == hub_codes.invalid || error.code == hub_codes.rate_limited;
    if (!outage || !kept.list || kept.list->search != search) co_return std::unexpected(error);
    const auto retry_at = error.retry_after.transform([now](std::uint64_t seconds) { return now + seconds; });
    listing.hub_list = ListFailure{error.code, retry_at, kept.list->asked_at};
  }
  Catalog catalog{1, "AI-Server", {}};
  std::vector<std::string> engines;
  listing.unavailable = std::move(engine->unavailable);
  if (engine->engine) {
    engines.push_back(engine->engine->id);
    catalog.offers.push_back(std::move(*engine->engine));
  } else {
    // No release to install from: the models install on an engine already here.
    for (auto& installed : installed_release_engines(state)) {
      engines.push_back(installed.id);
      catalog.offers.push_back(std::move(installed));
    }
  }

  // The added repositories first, whatever the search (the administrator asked for each by its
  // name), then the hub's, each once.
  std::vector<HubModel> models;
  std::set<std::string> ids;
  for (const auto& repository : repositories)
    if (ids.insert(repository).second) models.push_back(HubModel{repository, {}, {}, {}, {}, {}, {}, {}});
  const std::size_t added = models.size();
  for (auto& model : offline ? listed_models_of(*kept.list) : *listed)
    if (ids.insert(model.id).second) models.push_back(std::move(model));

  std::vector<RepositoryOutcome> made(models.size());
  auto each = [&](std::size_t i) -> asio::awaitable<Result<void>> {
    const KeptRepository* known = kept_repository(kept, models[i].id);
    std::optional<KeptRepository> own = known ? std::optional(*known) : std::nullopt;
    if (offline) {
      made[i] = own && settled(*own) ? offers_of(std::move(*own), settings_.hub, engines)
                                     : not_offered(models[i].id, listing.hub_list->code, listing.hub_list->retry_at);
      co_return Result<void>{};
    }
    auto making = repository_offers(context, models[i], std::move(own), engines);
    auto outcome = co_await std::move(making);
    if (!outcome) co_return std::unexpected(outcome.error());
    made[i] = std::move(*outcome);
    co_return Result<void>{};
  };
  auto reading = for_each_at_most(models.size(), settings_.requests_at_once, each);
  if (auto read = co_await std::move(reading); !read) co_return std::unexpected(read.error());

  std::set<std::string> offer_ids;
  for (std::size_t i = 0; i < models.size(); ++i) {
    auto& outcome = made[i];
    // A listed repository without a file to offer is left out unsaid: the hub's filter lists such.
    if (outcome.unavailable && (i < added || outcome.unavailable->code != no_files))
      listing.unavailable.push_back(std::move(*outcome.unavailable));
    for (auto& offer : outcome.offers)
      if (offer_ids.insert(offer.id).second) catalog.offers.push_back(std::move(offer));
    if (outcome.keep) keep_repository(kept, std::move(*outcome.keep));
  }
  if (auto verdict = validate_catalog(catalog); !verdict)
    co_return std::unexpected(api_error_from_validation(std::move(verdict.error())));

  if (!offline) kept.list = kept_list_of(search, *listed, now);
  const auto wait = context.hub_wait->active(now);
  kept.failure = wait ? std::optional<std::string>(hub_codes.rate_limited) : std::nullopt;
  kept.retry_at = wait;
  auto keeping = [this, &state, kept = std::move(kept), downloads = downloads_dir(*state.paths), catalog,
                  running = running_installations(state)]() mutable {
    remove_changed_download_files(downloads, catalog, running);
    keep_hub(state, std::move(kept));
  };
  auto kept_now = platform::run_blocking(std::move(keeping));
  co_await std::move(kept_now);
  {
    std::lock_guard lock(mutex_);
    listed_ = catalog;
    listing_ = std::move(listing);
  }
  co_return catalog;
}

CatalogListing PublicCatalog::listing() const {
  std::lock_guard lock(mutex_);
  return listing_;
}

Result<DownloadRoute> PublicCatalog::package_route(const AppState&, const Offer& offer) const {
  auto address = public_source_address(offer.download_url);
  if (!address) return std::unexpected(address.error());
  DownloadRoute route{serialize_web_address(*address), common_headers(), {}, {}};
  route.redirect = [](std::string_view to) -> Result<DownloadRoute> {
    auto next = public_source_address(to);
    if (!next) return std::unexpected(next.error());
    return DownloadRoute{serialize_web_address(*next), common_headers(), {}, {}};
  };
  return route;
}

Result<DownloadRoute> PublicCatalog::artifact_route(const AppState& state, const Offer& offer, const Artifact& artifact) const {
  auto hub = public_source_address(settings_.hub);
  auto releases = public_source_address(settings_.releases);
  auto address = public_source_address(offer.download_url + percent_encoded(artifact.path));
  if (!hub || !releases || !address) return std::unexpected(address_refused());
  // The hub itself says a repository is gated or gone, a token refused or a
  // limit reached; the host it sends the bytes from says nothing of that.
  const auto route_to = [settings = settings_, hub = *hub, releases = *releases, clock = state.clock](const WebAddress& to) {
    DownloadRoute route{serialize_web_address(to), headers_for(settings, hub, releases, to, {}), {}, {}};
    if (same_origin(hub, to))
      route.refusal = [token_sent = hub_token_goes(settings, hub, to), clock](const platform::HttpClientHead& head) -> std::optional<ApiError> {
        if (is_rate_limited(head)) return rate_limited("HUB_RATE_LIMITED", head, clock());
        if (auto code = hub_refusal(head, token_sent)) return ApiError{*code, refusal_status(*code)};
        return std::nullopt;
      };
    return route;
  };
  DownloadRoute route = route_to(*address);
  route.redirect = [route_to](std::string_view to) -> Result<DownloadRoute> {
    auto next = public_source_address(to);
    if (!next) return std::unexpected(next.error());
    return route_to(*next);
  };
  return route;
}

asio::awaitable<Result<void>> PublicCatalog::check_access(const AppState& state, const Offer& offer) const {
  if (!offer.gated || offer.distribution != hub_files_distribution || offer.artifacts.empty()) co_return Result<void>{};
  // One byte of the first file asked of the hub itself: its answer says whether the files may be read.
  auto route = artifact_route(state, offer, offer.artifacts.front());
  if (!route) co_return std::unexpected(route.error());
  DownloadHeaders headers = route->headers;
  headers.emplace_back("Range", "bytes=0-0");
  auto fetching = fetch_answer(state, FetchRequest{route->url, std::move(headers), 1});
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(api_error_unavailable("SERVER_STOPPING"));
  const auto& head = fetched->head;
  if (head.status == 0) co_return std::unexpected(source_error(hub_codes.unavailable));
  if (head.status >= 200 && head.status <= 399) co_return Result<void>{};
  if (route->refusal)
    if (auto refused = route->refusal(head)) co_return std::unexpected(std::move(*refused));
  co_return std::unexpected(source_error(hub_codes.refused));
}

std::shared_ptr<CatalogSource> make_public_catalog() {
  return std::make_shared<PublicCatalog>(public_source_settings([](const char* name) { return std::getenv(name); }));
}

}  // namespace tavrin::server
