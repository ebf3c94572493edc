/*
 * Answers requests as a model hub and a release list would, from fixtures that tests put in.
 * Metadata is computed for each request from the stored repositories and release, while file
 * contents lie on a third service under their SHA-256; resolve and asset download routes redirect
 * there with a 302. Handlers and setters share their state under one mutex, so a test can change
 * it while requests arrive. A hub request passes the override first, then the token check, then
 * its route; a handler returns nothing for a path it does not know.
 */
#include "test-support/public_source_fakes.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include "ai-core/text.hpp"
#include "ai-core/tokens.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "test-support/gguf_fixture.hpp"
#include "test-support/public_source_fixtures.hpp"
#include "test-support/tar_fixture.hpp"
#include "test-support/test_paths.hpp"
#include "test-support/zip_fixture.hpp"

namespace tavrin::test_support {

namespace {

// Decodes as for a form: "a%2Fb+c" becomes "a/b c". A '%' with fewer than two characters after it
// is copied as it stands; two that follow must be hexadecimal, as stoi throws when it finds no
// digit.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A multimap, because a name may repeat: "?expand[]=gguf&expand[]=tags" keeps both values under
// "expand[]". A pair without '=' gets an empty value, and a target without '?' gives an empty map.
std::multimap<std::string, std::string> fake_query_of(std::string_view target) {
  std::multimap<std::string, std::string> query;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto equals = pair.find('=');
    // Splitting comes before decoding, so an encoded "%26" or "%3D" inside a value does not cut
    // it.
    query.emplace(percent_decoded(pair.substr(0, equals)), equals == std::string_view::npos ? "" : percent_decoded(pair.substr(equals + 1)));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return query;
}

std::string target_path(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// An absent parameter and an empty one both read as "", so callers cannot tell them apart.
std::string query_value(const std::multimap<std::string, std::string>& query, const std::string& key) {
  const auto found = query.find(key);
  return found == query.end() ? "" : found->second;
}

}  // namespace

std::string standin_archive_made(bool tar_gz);

std::string gguf_model_file(std::uint32_t context, const std::string& chat_template, const std::string& weights,
                            const std::string& architecture) {
  namespace gguf = testing::gguf;
  // The context key carries the architecture as its prefix, such as "llama.context_length", so a
  // reader has to take the architecture first to find it.
  return gguf::header({{"general.architecture", gguf::str(architecture)},
                       {"general.name", gguf::str("tiny")},
                       {architecture + ".context_length", gguf::u32(context)},
                       {"tokenizer.ggml.tokens", gguf::strings({"<s>", "</s>", "hello"})},
                       {"tokenizer.chat_template", gguf::str(chat_template)}}) +
         weights;
}

std::string standin_release_archive(bool tar_gz) {
  // Made once per test program: compressing the engine is the dear part.
  static const std::string zip = standin_archive_made(false);
  // Both archives are made on the first call, whichever is asked for; later calls copy the
  // finished one.
  static const std::string tar = standin_archive_made(true);
  return tar_gz ? tar : zip;
}

// Both forms hold the same four files. Type '5' marks a directory in the tar, and the zip's modes
// carry the regular-file bits as well: 0100755 is 0100000 with 0755. Without the executable bits
// an unpacked server could not be run.
std::string standin_archive_made(bool tar_gz) {
  const std::string server = platform::testing::read_file(TAVRIN_STANDIN_ENGINE);
  if (tar_gz)
    return gzip(make_tar({{"build/", "", 0755, '5'},
                          {"build/bin/", "", 0755, '5'},
                          {"build/bin/llama-server", server, 0755},
                          {"build/bin/libggml-base.so", "a library beside it"},
                          {"build/bin/llama-cli", "#!/bin/sh\n", 0755},
                          {"LICENSE", "MIT"}}));
  return make_zip({unix_entry("build/bin/llama-server", server, 0100755),
                   unix_entry("build/bin/libggml-base.so", "a library beside it", 0100644),
                   unix_entry("build/bin/llama-cli", "#!/bin/sh\n", 0100755), unix_entry("LICENSE", "MIT", 0100644)});
}

// The handlers capture `this`, so the object must stay at its address while they are installed;
// its mutex already rules out copying and moving.
PublicSourceFakes::PublicSourceFakes() {
  hub.respond_with([this](const LoggedRequest& request) { return answer(request); });
  releases.respond_with([this](const LoggedRequest& request) { return answer_release(request); });
}

std::string PublicSourceFakes::hub_endpoint() const { return "http://127.0.0.1:" + std::to_string(hub.port()); }
std::string PublicSourceFakes::releases_url() const { return "http://127.0.0.1:" + std::to_string(releases.port()); }
std::string PublicSourceFakes::file_path(const std::string& content_sha256) { return "/cdn/" + content_sha256; }

// Contents are stored before the repository becomes visible, so a redirect to a file does not
// precede its bytes. Equal contents share one path, and files of earlier revisions stay available.
void PublicSourceFakes::put_repository(const HubRepositoryFixture& repository, bool listed) {
  for (const auto& file : repository.files)
    files.put(file_path(sha256_hex(file.content)), Resource{200, file.content, {{"accept-ranges", "bytes"}}});
  std::lock_guard lock(mutex_);
  // The same id and revision put again replaces the old entry and goes to the end, which makes it
  // what "main" means. Other revisions of the id stay.
  std::erase_if(repositories_, [&](const auto& known) { return known.id == repository.id && known.revision == repository.revision; });
  repositories_.push_back(repository);
  // An id is listed once however often it is put. Passing false later does not take it off the
  // list.
  if (listed && std::find(listed_.begin(), listed_.end(), repository.id) == listed_.end()) listed_.push_back(repository.id);
}

// Publishes each asset in two steps: the download path on the release host redirects to the file
// host, where the bytes lie under their digest. One release is held at a time, so a second call
// replaces what the release routes answer, though earlier download paths remain.
void PublicSourceFakes::put_release(const std::string& tag, const std::vector<ReleaseAssetFixture>& assets) {
  std::vector<ReleaseAssetEntry> entries;
  for (const auto& asset : assets) {
    const std::string digest = sha256_hex(asset.content);
    const std::string download = "/download/" + tag + "/" + asset.name;
    entries.push_back({asset.name, asset.content.size(), asset.digest ? std::optional(digest) : std::nullopt,
                       releases_url() + download});
    files.put(file_path(digest), Resource{200, asset.content});
    releases.put(download, Resource{302, "", {{"location", "http://127.0.0.1:" + std::to_string(files.port()) + file_path(digest)}}});
  }
  std::lock_guard lock(mutex_);
  // Body and tag change under one lock, so a request does not meet the new body with the old tag.
  release_body_ = engine_release(tag, entries);
  release_tag_ = tag;
}

void PublicSourceFakes::limit_releases(std::uint64_t reset_at) {
  std::lock_guard lock(mutex_);
  limited_until_ = reset_at;
}

void PublicSourceFakes::unlimit_releases() {
  std::lock_guard lock(mutex_);
  limited_until_.reset();
}

void PublicSourceFakes::revoke_release_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  revoked_release_tokens_.push_back(token);
}

// Counts from the service's own request log and takes no lock on mutex_. The prefix ends in a
// slash, so it covers `latest` and `tags/`, while asset downloads and the counter route below stay
// out.
std::size_t PublicSourceFakes::release_list_requests() const {
  std::size_t count = 0;
  for (const auto& request : releases.requests())
    if (request.target.starts_with("/repos/ggml-org/llama.cpp/releases/")) ++count;
  return count;
}

std::optional<Resource> PublicSourceFakes::answer_release(const LoggedRequest& request) {
  const std::string path = target_path(request.target);
  // For a test that runs these fakes as a program of their own.
  if (path == "/fake/release-list-requests")
    return Resource{200, R"({"count":)" + std::to_string(release_list_requests() ) + "}", {{"content-type", "application/json"}}};
  // The order of checks decides the answer: a revoked token gets 401 on any path from here on, an
  // unknown path gets nothing, and the rate limit comes before the ETag, so a conditional request
  // is refused as well.
  std::lock_guard lock(mutex_);
  if (const auto authorization = request.header("authorization"))
    for (const auto& revoked : revoked_release_tokens_)
      if (*authorization == "Bearer " + revoked)
        return Resource{401, R"({"message":"Bad credentials","documentation_url":"https://docs.github.com/rest","status":"401"})",
                        {{"content-type", "application/json"}}};
  if (release_body_.empty() || (path != release_path && path != "/repos/ggml-org/llama.cpp/releases/tags/" + release_tag_))
    return std::nullopt;
  // No clock is read: the reset time is just reported, and the refusals go on past it until
  // unlimit_releases() is called.
  if (limited_until_)
    return Resource{403,
                    R"json({"message":"API rate limit exceeded for 127.0.0.1. (But here's the good news: Authenticated requests get a higher rate limit.)","documentation_url":"https://docs.github.com/rest/overview/rate-limits-for-the-rest-api"})json",
                    {{"content-type", "application/json"},
                     {"x-ratelimit-limit", "60"},
                     {"x-ratelimit-remaining", "0"},
                     {"x-ratelimit-reset", std::to_string(*limited_until_)},
                     {"x-ratelimit-resource", "core"}}};
  // The tag is weak and derived from the body, 32 hexadecimal digits of its SHA-256, so it changes
  // when another release is put. The request's header has to equal it as a whole, W/ and quotes
  // included, to get the 304.
  const std::string etag = "W/\"" + sha256_hex(release_body_).substr(0, 32) + "\"";
  if (request.header("if-none-match") == etag) return Resource{304, "", {{"etag", etag}}};
  return Resource{200, release_body_, {{"content-type", "application/json"}, {"etag", etag}, {"x-ratelimit-remaining", "59"}}};
}

// Call with mutex_ held and drop the pointer before releasing it: it points into repositories_,
// which put_repository() rearranges. The loop runs on after a match, so the latest one wins; for
// "main", any revision of the id matches, and that gives the newest.
const HubRepositoryFixture* PublicSourceFakes::revision_of(const std::string& id, const std::string& revision) const {
  const HubRepositoryFixture* found = nullptr;
  for (const auto& repository : repositories_)
    if (repository.id == id && (revision == "main" || repository.revision == revision)) found = &repository;
  return found;
}

void PublicSourceFakes::override_hub(std::function<std::optional<Resource>(const LoggedRequest&)> answer) {
  std::lock_guard lock(mutex_);
  hub_override_ = std::move(answer);
}

std::optional<Resource> PublicSourceFakes::answer(const LoggedRequest& request) {
  std::function<std::optional<Resource>(const LoggedRequest&)> first;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called outside it, so an override may itself call put_repository()
    // or another setter without blocking on a mutex this thread holds.
    first = hub_override_;
  }
  if (first)
    if (auto answered = first(request)) return answered;
  std::lock_guard lock(mutex_);
  const std::string path = target_path(request.target);
  const auto query = fake_query_of(request.target);
  const auto json = [](std::string body) { return Resource{200, std::move(body), {{"content-type", "application/json"}}}; };
  const auto authorization = request.header("authorization");
  // A missing header compares unequal, so `granted` is false for an anonymous request too, but
  // just a header that is present and wrong is refused below.
  const bool granted = authorization == "Bearer " + token;
  // A token the hub does not know is refused on every route, with no code.
  if (authorization && !granted)
    return Resource{401, R"({"error":"Invalid credentials in Authorization header"})",
                    {{"x-error-message", "Invalid credentials in Authorization header"}}};
  if (path == "/api/models") {
    // Stricter than a plain listing needs: a client that leaves out the filter, the order or the
    // limit gets a 400, which shows a wrong query in the test.
    if (query_value(query, "filter") != "gguf" || query_value(query, "sort") != "downloads" ||
        query_value(query, "direction") != "-1" || query_value(query, "limit").empty())
      return Resource{400, R"({"error":"Invalid query"})"};
    // The search ignores ASCII case and looks within the whole id, owner included. An empty search
    // is found in each id, so it lists them all.
    const std::string search = ascii_lower(query_value(query, "search"));
    std::vector<const HubRepositoryFixture*> found;
    for (const auto& id : listed_)
      if (const auto* repository = revision_of(id, "main");
          repository && ascii_lower(id).find(search) != std::string::npos)
        found.push_back(repository);
    // The stable sort keeps repositories with equal downloads in the order they were first listed.
    // Cutting to the limit comes after it, so limit=2 keeps the two most downloaded.
    std::stable_sort(found.begin(), found.end(), [](auto a, auto b) { return a->downloads > b->downloads; });
    found.resize(std::min<std::size_t>(found.size(), std::stoul(query_value(query, "limit"))));
    std::vector<HubRepository> list;
    for (const auto* repository : found)
      list.push_back({repository->id, repository->downloads, 7, repository->license, repository->gated, repository->revision,
                      repository->pipeline_tag, repository->tags});
    // Stays unset when the query has no "expand[]", which hub_model_list() can then tell from a
    // list of requested members.
    std::optional<std::vector<std::string>> expand;
    for (auto [at, end] = query.equal_range("expand[]"); at != end; ++at) {
      if (!expand) expand.emplace();
      expand->push_back(at->second);
    }
    return json(hub_model_list(list, expand));
  }

  // The repository a route names: "/api/models/{owner}/{name}[/tree/{revision}]" or
  // "/{owner}/{name}/resolve/{revision}/{path}".
  std::vector<std::string> segments;
  // Starts at 1 to pass the leading slash: "/a/b" gives "a" and "b". The end of the path counts as
  // a slash, and `<=` lets a trailing one give an empty last segment.
  for (std::size_t at = 1; at <= path.size();) {
    const auto slash = std::min(path.find('/', at), path.size());
    segments.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  const bool api = segments.size() >= 4 && segments[0] == "api" && segments[1] == "models";
  const bool resolve = segments.size() >= 5 && segments[2] == "resolve";
  if (!api && !resolve) return std::nullopt;
  const std::string id = api ? segments[2] + "/" + segments[3] : segments[0] + "/" + segments[1];
  const bool tree = api && segments.size() >= 6 && segments[4] == "tree";
  // Four segments are the model information and six or more with "tree" the listing; other API
  // routes get no answer here.
  if (api && segments.size() != 4 && !tree) return std::nullopt;
  // Decoded after the split, so a revision containing a slash, sent as "refs%2Fpr%2F1", stays one
  // segment and is compared as "refs/pr/1".
  const std::string revision = tree ? percent_decoded(segments[5]) : resolve ? percent_decoded(segments[3]) : "main";
  // Looked up as "main" first, which finds any revision of the id: this separates an unknown
  // repository from a known one without the wanted revision, which have different error codes.
  const HubRepositoryFixture* repository = revision_of(id, "main");
  // As the hub answers a repository it does not have: without a token it does not say whether it exists.
  if (!repository)
    return Resource{granted ? 404u : 401u, R"({"error":"Repository not found"})",
                    {{"x-error-code", "RepoNotFound"}, {"x-error-message", "Repository not found"}}};
  repository = revision_of(id, revision);
  if (!repository)
    return Resource{404, R"({"error":"Invalid rev id"})", {{"x-error-code", "RevisionNotFound"}, {"x-error-message", "Invalid rev id: " + revision}}};
  if (api && !tree)
    return json(hub_model_info(repository->id, repository->context, repository->chat_template, repository->revision,
                               repository->architecture, repository->gated, repository->pipeline_tag, repository->tags,
                               repository->downloads, repository->license));
  if (resolve) {
    // The gate stands before the file lookup, so a path that does not exist in a gated repository
    // is answered as gated too. The information and the tree are not gated.
    if (repository->gated && !granted)
      return Resource{granted ? 403u : 401u,
                      R"({"error":"Access to model )" + id + R"( is restricted. You must have access to it and be authenticated to access it. Please log in."})",
                      {{"x-error-code", "GatedRepo"},
                       {"x-error-message", "Access to model " + id + " is restricted. You must have access to it and be authenticated to access it. Please log in."}}};
    std::string wanted;
    // The file path is what follows the revision, joined again: "sub" and "m.gguf" make
    // "sub/m.gguf", the form in which the fixture names it.
    for (std::size_t i = 4; i < segments.size(); ++i) wanted += (i > 4 ? "/" : "") + percent_decoded(segments[i]);
    for (const auto& file : repository->files)
      if (file.path == wanted)
        return Resource{302, "", {{"location", "http://127.0.0.1:" + std::to_string(files.port()) + file_path(sha256_hex(file.content))},
                                  {"x-repo-commit", repository->revision}}};
    return Resource{404, R"({"error":"Entry not found"})", {{"x-error-code", "EntryNotFound"}}};
  }
  // The tree, with the folders its files lie in, page by page.
  std::vector<TreeEntry> entries;
  std::vector<std::string> folders;
  for (const auto& file : repository->files) {
    const auto slash = file.path.rfind('/');
    // The folder is the file's direct parent, entered once and ahead of its first file. These
    // entries count towards the page size like files.
    if (slash != std::string::npos && std::find(folders.begin(), folders.end(), file.path.substr(0, slash)) == folders.end()) {
      folders.push_back(file.path.substr(0, slash));
      entries.push_back({folders.back(), 0, std::nullopt, true});
    }
    // The name decides, not the size: files ending in .gguf carry a SHA-256 in the tree, others
    // are listed without one.
    const bool large = file.path.ends_with(".gguf");
    entries.push_back({file.path, file.content.size(), large ? std::optional(sha256_hex(file.content)) : std::nullopt});
  }
  const std::size_t size = repository->page_size ? repository->page_size : std::max<std::size_t>(entries.size(), 1);
  // The cursor is a page number from 0. With five entries and a page size of 2, cursor 2 starts at
  // entry 4 and shows one. A cursor past the end is clamped and shows an empty page.
  const std::size_t page = query_value(query, "cursor").empty() ? 0 : std::stoul(query_value(query, "cursor"));
  const std::size_t from = std::min(entries.size(), page * size);
  const std::vector<TreeEntry> shown(entries.begin() + from, entries.begin() + std::min(entries.size(), from + size));
  Resource listing = json(hub_tree(shown));
  // A next link is added just while entries remain: 2 + 2 < 5 gives one, 4 + 2 < 5 does not, which
  // ends the client's paging. The revision goes in as it was received, still encoded, so the link
  // can be requested as it is.
  if (from + size < entries.size())
    listing.headers.emplace_back("link", "<" + hub_endpoint() + "/api/models/" + id + "/tree/" + segments[5] +
                                             "?recursive=true&cursor=" + std::to_string(page + 1) + ">; rel=\"next\"");
  return listing;
}

}  // namespace tavrin::test_support
