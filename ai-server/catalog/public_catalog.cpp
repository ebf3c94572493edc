#include "ai-server/catalog/public_catalog.hpp"

#include <boost/describe.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/catalog/gguf_metadata.hpp"
#include "ai-core/catalog/public_listings.hpp"
#include "ai-core/catalog/public_offers.hpp"
#include "ai-core/unicode.hpp"
#include "ai-server/catalog/outbound_fetch.hpp"
#include "ai-server/startup/program.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

BOOST_DESCRIBE_STRUCT(ListingChoice, (), (search, repositories))

namespace asio = boost::asio;

namespace {

constexpr std::size_t listing_cap = 8 << 20;
constexpr std::size_t header_prefix_bytes = 1 << 20;
constexpr int max_redirects = 5;
constexpr int max_tree_pages = 20;
constexpr std::size_t max_tree_entries = 100'000;
constexpr std::size_t max_added_repositories = 32;
constexpr std::size_t max_search_bytes = 100;
constexpr std::uint64_t default_retry_after = 60;
constexpr std::uint64_t max_retry_after = 86'400;
constexpr std::string_view engine_repository = "ggml-org/llama.cpp";

// What one source's failures are called: the hub's, or the release list's.
struct SourceCodes {
  std::string_view unavailable;
  std::string_view refused;
  std::string_view rate_limited;
  std::string_view invalid;
};
constexpr SourceCodes hub_codes{"HUB_UNAVAILABLE", "HUB_REFUSED", "HUB_RATE_LIMITED", "INVALID_HUB_LISTING"};
constexpr SourceCodes release_codes{"ENGINE_RELEASES_UNAVAILABLE", "ENGINE_RELEASES_REFUSED",
                                    "ENGINE_RELEASES_RATE_LIMITED", "INVALID_ENGINE_RELEASE"};

ApiError address_refused() { return api_error_bad_request("PUBLIC_ADDRESS_REFUSED"); }
ApiError invalid_query() { return api_error_bad_request("INVALID_CATALOG_QUERY"); }

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

bool same_origin(const WebAddress& a, const WebAddress& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string without_final_slash(std::string text) {
  while (text.ends_with('/')) text.pop_back();
  return text;
}

std::string percent_encoded_query(std::string_view text) { return percent_encoded(text, false); }

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// When to ask again: the answer's Retry-After in seconds, else the moment its
// rate limit's window resets.
std::uint64_t retry_after_of(const platform::HttpClientHead& head, std::uint64_t now) {
  if (const auto after = head.header("retry-after"))
    if (const auto seconds = decimal(trim_ascii_whitespace(*after))) return std::min(*seconds, max_retry_after);
  if (const auto reset = head.header("x-ratelimit-reset"))
    if (const auto at = decimal(trim_ascii_whitespace(*reset)); at && *at > now) return std::min(*at - now, max_retry_after);
  return default_retry_after;
}

bool is_rate_limited(const platform::HttpClientHead& head) {
  const auto remaining = head.header("x-ratelimit-remaining");
  return head.status == 429 || (head.status == 403 && remaining && trim_ascii_whitespace(*remaining) == "0");
}

ApiError source_error(std::string_view code) { return api_error_unavailable(std::string(code)); }

// The answer's body, or what its status and transfer say as the source's failure.
Result<std::string> body_of(FetchedAnswer answer, const SourceCodes& codes, std::uint64_t now) {
  const auto& head = answer.head;
  if (is_rate_limited(head)) {
    ApiError limited = source_error(codes.rate_limited);
    limited.retry_after = retry_after_of(head, now);
    return std::unexpected(std::move(limited));
  }
  if (head.status < 200 || head.status > 299) return std::unexpected(source_error(codes.refused));
  if (answer.over_cap) return std::unexpected(source_error(codes.invalid));
  if (!answer.whole) return std::unexpected(source_error(codes.unavailable));
  return std::move(answer.body);
}

// A repository the hub will not show: gated or private (the token is the
// way in), or not there. Nothing for any other answer.
std::optional<std::string> repository_refusal(const platform::HttpClientHead& head) {
  if (is_rate_limited(head)) return std::nullopt;
  if (head.status == 401 || head.status == 403) return "HUB_REPOSITORY_GATED";
  if (head.status == 404) return "HUB_REPOSITORY_NOT_FOUND";
  return std::nullopt;
}

struct Context {
  const AppState& state;
  const PublicSourceSettings& settings;
  WebAddress hub;
};

DownloadHeaders common_headers() {
  return {{"User-Agent", "Tavrin-AI-Server/" + std::string(server_version())}};
}

// The token goes to the hub's own origin, never where it redirects to.
DownloadHeaders headers_for(const PublicSourceSettings& settings, const WebAddress& hub, const WebAddress& to,
                            DownloadHeaders extra) {
  DownloadHeaders headers = common_headers();
  headers.insert(headers.end(), extra.begin(), extra.end());
  if (!settings.hub_token.empty() && same_origin(hub, to))
    headers.emplace_back("Authorization", "Bearer " + settings.hub_token);
  return headers;
}

// One GET, its redirections followed within the address policy; the answer
// of whatever status it ends with.
asio::awaitable<Result<FetchedAnswer>> get_following(const Context& context, std::string url, DownloadHeaders extra,
                                                     std::size_t cap, const SourceCodes& codes) {
  for (int hop = 0; hop <= max_redirects; ++hop) {
    auto address = public_source_address(url);
    if (!address) co_return std::unexpected(address.error());
    FetchRequest request{serialize_web_address(*address), headers_for(context.settings, context.hub, *address, extra), cap};
    auto fetching = fetch_answer(context.state, std::move(request));
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(api_error_unavailable("SERVER_STOPPING"));
    const unsigned status = fetched->head.status;
    if (status == 0) co_return std::unexpected(source_error(codes.unavailable));
    const auto location = fetched->head.header("location");
    if (status < 300 || status > 399 || !location) co_return std::move(*fetched);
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

// ---------------------------------------------------------------- the engine

// The engine offer of the release, or why there is none: an answer of the
// release list that is not a release ends the listing, a release without a
// CPU build for this machine or without its digest only leaves the engine out.
asio::awaitable<Result<std::expected<Offer, std::string>>> release_engine(const Context& context) {
  const std::string which = context.settings.engine_tag ? "tags/" + percent_encoded_query(*context.settings.engine_tag) : "latest";
  const std::string url = context.settings.releases + "/repos/" + std::string(engine_repository) + "/releases/" + which;
  auto getting = get_body(context, url, {{"Accept", "application/vnd.github+json"}}, release_codes);
  auto body = co_await std::move(getting);
  if (!body) co_return std::unexpected(body.error());
  const auto release = read_engine_release(*body);
  if (!release) co_return std::unexpected(source_error(release_codes.invalid));
  auto offer = release_engine_offer(*release, own_architecture());
  if (offer && !public_source_address(offer->download_url)) co_return std::unexpected(source_error(release_codes.invalid));
  co_return offer;
}

// ---------------------------------------------------------------- the hub

std::string repository_api(const Context& context, std::string_view repository) {
  return context.settings.hub + "/api/models/" + std::string(repository);
}

// A repository's files, page by page as its Link header leads, within the hub.
asio::awaitable<Result<std::expected<std::vector<HubFile>, std::string>>> repository_tree(const Context& context,
                                                                                          std::string_view repository) {
  std::string url = repository_api(context, repository) + "/tree/main?recursive=true";
  std::vector<HubFile> files;
  for (int page = 0; page < max_tree_pages; ++page) {
    auto getting = get_following(context, url, {}, listing_cap, hub_codes);
    auto fetched = co_await std::move(getting);
    if (!fetched) co_return std::unexpected(fetched.error());
    if (auto refusal = repository_refusal(fetched->head))
      co_return std::expected<std::vector<HubFile>, std::string>(std::unexpect, std::move(*refusal));
    const auto next = fetched->head.header("link").transform([](std::string_view link) { return next_page_link(link); });
    auto body = body_of(std::move(*fetched), hub_codes, context.state.clock());
    if (!body) co_return std::unexpected(body.error());
    auto tree = read_hub_tree(*body);
    if (!tree || files.size() + tree->size() > max_tree_entries) co_return std::unexpected(source_error(hub_codes.invalid));
    files.insert(files.end(), std::make_move_iterator(tree->begin()), std::make_move_iterator(tree->end()));
    if (!next || !*next) co_return files;
    const auto base = parse_web_address(url);
    const auto following = base ? resolve_web_address(*base, **next) : std::nullopt;
    // Another origin's page is no page of this repository.
    if (!following || !same_origin(*following, context.hub)) co_return std::unexpected(source_error(hub_codes.invalid));
    url = serialize_web_address(*following);
  }
  co_return std::unexpected(source_error(hub_codes.invalid));
}

asio::awaitable<Result<std::expected<HubModelInfo, std::string>>> repository_info(const Context& context,
                                                                                 std::string_view repository) {
  const std::string url = repository_api(context, repository) +
                          "?expand[]=gguf&expand[]=sha&expand[]=downloads&expand[]=likes&expand[]=tags";
  auto getting = get_following(context, url, {}, listing_cap, hub_codes);
  auto fetched = co_await std::move(getting);
  if (!fetched) co_return std::unexpected(fetched.error());
  if (auto refusal = repository_refusal(fetched->head))
    co_return std::expected<HubModelInfo, std::string>(std::unexpect, std::move(*refusal));
  auto body = body_of(std::move(*fetched), hub_codes, context.state.clock());
  if (!body) co_return std::unexpected(body.error());
  const auto info = read_hub_model_info(*body);
  if (!info) co_return std::unexpected(source_error(hub_codes.invalid));
  co_return *info;
}

// What the first bytes of a weights file say, when the hub's information does
// not: the context and template found before the bytes end; nothing on any failure.
asio::awaitable<GgufHeader> header_prefix(const Context& context, std::string_view repository, std::string_view path) {
  const std::string url = hub_file_address(context.settings.hub, repository, path);
  auto getting = get_following(context, url, {{"Range", "bytes=0-" + std::to_string(header_prefix_bytes - 1)}},
                               header_prefix_bytes, hub_codes);
  auto fetched = co_await std::move(getting);
  GgufHeader header;
  if (!fetched || (fetched->head.status != 200 && fetched->head.status != 206)) co_return header;
  GgufBytes bytes(fetched->body, false);
  (void)read_gguf_header(bytes, header);
  co_return header;
}

struct RepositoryOffers {
  std::vector<Offer> offers;
  std::optional<std::string> unavailable;  // why none, where the hub said
};

asio::awaitable<Result<RepositoryOffers>> repository_offers(const Context& context, HubModel model,
                                                            std::vector<std::string> engines) {
  auto listing = repository_tree(context, model.id);
  auto tree = co_await std::move(listing);
  if (!tree) co_return std::unexpected(tree.error());
  if (!*tree) co_return RepositoryOffers{{}, tree->error()};
  auto asking = repository_info(context, model.id);
  auto info = co_await std::move(asking);
  if (!info) co_return std::unexpected(info.error());
  if (!*info) co_return RepositoryOffers{{}, info->error()};
  const HubModelInfo& read = **info;
  model.downloads = model.downloads ? model.downloads : read.downloads;
  model.likes = model.likes ? model.likes : read.likes;
  model.license = model.license ? model.license : read.license;
  HubModelFacts facts{read.context_length, read.chat_template, read.revision};
  if (!facts.context_length) {
    const auto sets = gguf_file_sets(**tree);
    if (!sets.empty()) {
      auto reading = header_prefix(context, model.id, sets.front().weights.front().path);
      GgufHeader header = co_await std::move(reading);
      facts.context_length = header.context_length;
      if (!facts.chat_template) facts.chat_template = header.chat_template;
    }
  }
  auto offers = hub_model_offers(model, **tree, facts, context.settings.hub, engines);
  std::optional<std::string> none;
  if (offers.empty()) none = "HUB_NO_GGUF_FILES";
  co_return RepositoryOffers{std::move(offers), std::move(none)};
}

asio::awaitable<Result<std::vector<HubModel>>> listed_models(const Context& context,
                                                             const std::optional<std::string>& search) {
  std::string url = context.settings.hub + "/api/models?filter=gguf&sort=downloads&direction=-1&limit=" +
                    std::to_string(context.settings.listed_models);
  if (search) url += "&search=" + percent_encoded_query(*search);
  auto getting = get_body(context, std::move(url), {}, hub_codes);
  auto body = co_await std::move(getting);
  if (!body) co_return std::unexpected(body.error());
  auto list = read_hub_model_list(*body);
  if (!list) co_return std::unexpected(source_error(hub_codes.invalid));
  co_return std::move(*list);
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
  if (repositories.size() > max_added_repositories) return std::unexpected(invalid_query());
  std::set<std::string> seen;
  for (const auto& repository : repositories)
    if (!is_hub_repository_id(repository) || !seen.insert(repository).second) return std::unexpected(invalid_query());
  return {};
}

bool matches_search(std::string_view repository, const std::optional<std::string>& search) {
  if (!search) return true;
  const auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  return lower(repository).find(lower(*search)) != std::string::npos;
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

asio::awaitable<Result<Catalog>> PublicCatalog::load(const AppState& state, CatalogQuery query) {
  if (!query.fresh) {
    std::lock_guard lock(mutex_);
    if (listed_) co_return *listed_;
  }
  auto hub = public_source_address(settings_.hub);
  if (!hub || !public_source_address(settings_.releases)) co_return std::unexpected(address_refused());
  auto stored = stored_choice(state);
  if (!stored) co_return std::unexpected(stored.error());
  ListingChoice choice = std::move(*stored);
  // What the query leaves out stays as it was: the console's timed refresh keeps what was searched.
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
  const std::optional<std::string>& search = choice.search;
  const std::vector<std::string>& repositories = choice.repositories;
  const Context context{state, settings_, std::move(*hub)};
  CatalogListing listing{"public", search, repositories, {}};

  auto releasing = release_engine(context);
  auto engine = co_await std::move(releasing);
  if (!engine) co_return std::unexpected(engine.error());
  Catalog catalog{1, "AI-Server", {}};
  std::vector<std::string> engines;
  if (*engine) {
    engines.push_back((*engine)->id);
    catalog.offers.push_back(std::move(**engine));
  } else {
    listing.unavailable.emplace_back(engine_repository, engine->error());
  }

  auto listing_models = listed_models(context, search);
  auto listed = co_await std::move(listing_models);
  if (!listed) co_return std::unexpected(listed.error());
  // The added repositories first, then the hub's, each once.
  std::vector<HubModel> models;
  std::set<std::string> ids;
  for (const auto& repository : repositories)
    if (matches_search(repository, search) && ids.insert(repository).second) models.push_back(HubModel{repository, {}, {}, {}});
  const std::size_t added = models.size();
  for (auto& model : *listed)
    if (ids.insert(model.id).second) models.push_back(std::move(model));

  std::set<std::string> offer_ids;
  for (std::size_t i = 0; i < models.size(); ++i) {
    auto making = repository_offers(context, models[i], engines);
    auto made = co_await std::move(making);
    if (!made) co_return std::unexpected(made.error());
    if (made->unavailable && i < added) listing.unavailable.emplace_back(models[i].id, *made->unavailable);
    for (auto& offer : made->offers)
      if (offer_ids.insert(offer.id).second) catalog.offers.push_back(std::move(offer));
  }
  if (auto verdict = validate_catalog(catalog); !verdict)
    co_return std::unexpected(api_error_from_validation(std::move(verdict.error())));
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

Result<DownloadRoute> PublicCatalog::artifact_route(const AppState&, const Offer& offer, const Artifact& artifact) const {
  auto hub = public_source_address(settings_.hub);
  auto address = public_source_address(offer.download_url + percent_encoded(artifact.path));
  if (!hub || !address) return std::unexpected(address_refused());
  // The hub itself says a repository is gated; the host it sends the bytes from says nothing of that.
  const auto route_to = [settings = settings_, hub = *hub](const WebAddress& to) {
    DownloadRoute route{serialize_web_address(to), headers_for(settings, hub, to, {}), {}, {}};
    if (same_origin(hub, to))
      route.refusal = [](unsigned status) -> std::optional<ApiError> {
        if (status == 401 || status == 403) return ApiError{"HUB_REPOSITORY_GATED", 403};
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

std::shared_ptr<CatalogSource> make_public_catalog() {
  return std::make_shared<PublicCatalog>(public_source_settings([](const char* name) { return std::getenv(name); }));
}

}  // namespace tavrin::server
