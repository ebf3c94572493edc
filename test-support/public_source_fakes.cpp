#include "test-support/public_source_fakes.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include "ai-core/tokens.hpp"
#include "ai-platform/tests/platform_test_support.hpp"
#include "test-support/gguf_fixture.hpp"
#include "test-support/public_source_fixtures.hpp"
#include "test-support/tar_fixture.hpp"
#include "test-support/test_paths.hpp"
#include "test-support/zip_fixture.hpp"

namespace tavrin::test_support {

namespace {

std::string folded(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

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

std::multimap<std::string, std::string> fake_query_of(std::string_view target) {
  std::multimap<std::string, std::string> query;
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return query;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto equals = pair.find('=');
    query.emplace(percent_decoded(pair.substr(0, equals)), equals == std::string_view::npos ? "" : percent_decoded(pair.substr(equals + 1)));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return query;
}

std::string target_path(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

std::string query_value(const std::multimap<std::string, std::string>& query, const std::string& key) {
  const auto found = query.find(key);
  return found == query.end() ? "" : found->second;
}

}  // namespace

std::string standin_archive_made(bool tar_gz);

std::string gguf_model_file(std::uint32_t context, const std::string& chat_template, const std::string& weights) {
  namespace gguf = testing::gguf;
  return gguf::header({{"general.architecture", gguf::str("llama")},
                       {"general.name", gguf::str("tiny")},
                       {"llama.context_length", gguf::u32(context)},
                       {"tokenizer.ggml.tokens", gguf::strings({"<s>", "</s>", "hello"})},
                       {"tokenizer.chat_template", gguf::str(chat_template)}}) +
         weights;
}

std::string standin_release_archive(bool tar_gz) {
  // Made once per test program: compressing the engine is the dear part.
  static const std::string zip = standin_archive_made(false);
  static const std::string tar = standin_archive_made(true);
  return tar_gz ? tar : zip;
}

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

PublicSourceFakes::PublicSourceFakes() {
  hub.respond_with([this](const LoggedRequest& request) { return answer(request); });
}

std::string PublicSourceFakes::hub_endpoint() const { return "http://127.0.0.1:" + std::to_string(hub.port()); }
std::string PublicSourceFakes::releases_url() const { return "http://127.0.0.1:" + std::to_string(releases.port()); }
std::string PublicSourceFakes::file_path(const std::string& content_sha256) { return "/cdn/" + content_sha256; }

void PublicSourceFakes::put_repository(const HubRepositoryFixture& repository, bool listed) {
  for (const auto& file : repository.files)
    files.put(file_path(sha256_hex(file.content)), Resource{200, file.content, {{"accept-ranges", "bytes"}}});
  std::lock_guard lock(mutex_);
  std::erase_if(repositories_, [&](const auto& known) { return known.id == repository.id; });
  repositories_.push_back(repository);
  if (listed && std::find(listed_.begin(), listed_.end(), repository.id) == listed_.end()) listed_.push_back(repository.id);
}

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
  const std::string body = engine_release(tag, entries);
  releases.put("/repos/ggml-org/llama.cpp/releases/latest", Resource{200, body, {{"content-type", "application/json"}}});
  releases.put("/repos/ggml-org/llama.cpp/releases/tags/" + tag, Resource{200, body});
}

std::optional<Resource> PublicSourceFakes::answer(const LoggedRequest& request) {
  std::lock_guard lock(mutex_);
  const std::string path = target_path(request.target);
  const auto query = fake_query_of(request.target);
  const auto json = [](std::string body) { return Resource{200, std::move(body), {{"content-type", "application/json"}}}; };
  if (path == "/api/models") {
    if (query_value(query, "filter") != "gguf" || query_value(query, "sort") != "downloads" ||
        query_value(query, "direction") != "-1" || query_value(query, "limit").empty())
      return Resource{400, R"({"error":"Invalid query"})"};
    const std::string search = folded(query_value(query, "search"));
    std::vector<const HubRepositoryFixture*> found;
    for (const auto& id : listed_)
      for (const auto& repository : repositories_)
        if (repository.id == id && folded(id).find(search) != std::string::npos) found.push_back(&repository);
    std::stable_sort(found.begin(), found.end(), [](auto a, auto b) { return a->downloads > b->downloads; });
    found.resize(std::min<std::size_t>(found.size(), std::stoul(query_value(query, "limit"))));
    std::vector<HubRepository> list;
    for (const auto* repository : found) list.push_back({repository->id, repository->downloads, 7, repository->license});
    return json(hub_model_list(list));
  }
  for (const auto& repository : repositories_) {
    const std::string api = "/api/models/" + repository.id;
    const std::string resolve = "/" + repository.id + "/resolve/main/";
    if (path != api && path != api + "/tree/main" && !path.starts_with(resolve)) continue;
    if (repository.gated && request.header("authorization") != "Bearer " + token)
      return Resource{401, R"({"error":"Access to model )" + repository.id + R"( is restricted. You must have access to it and be authenticated to access it. Please log in."})"};
    if (path == api) {
      std::optional<std::uint64_t> context = repository.context;
      return json(hub_model_info(repository.id, context, repository.chat_template));
    }
    if (path.starts_with(resolve)) {
      const std::string wanted = percent_decoded(path.substr(resolve.size()));
      for (const auto& file : repository.files)
        if (file.path == wanted)
          return Resource{302, "", {{"location", "http://127.0.0.1:" + std::to_string(files.port()) + file_path(sha256_hex(file.content))},
                                    {"x-repo-commit", "0123456789abcdef0123456789abcdef01234567"}}};
      return Resource{404, R"({"error":"Entry not found"})"};
    }
    // The tree, with the folders its files lie in, page by page.
    std::vector<TreeEntry> entries;
    std::vector<std::string> folders;
    for (const auto& file : repository.files) {
      const auto slash = file.path.rfind('/');
      if (slash != std::string::npos && std::find(folders.begin(), folders.end(), file.path.substr(0, slash)) == folders.end()) {
        folders.push_back(file.path.substr(0, slash));
        entries.push_back({folders.back(), 0, std::nullopt, true});
      }
      const bool large = file.path.ends_with(".gguf");
      entries.push_back({file.path, file.content.size(), large ? std::optional(sha256_hex(file.content)) : std::nullopt});
    }
    const std::size_t size = repository.page_size ? repository.page_size : std::max<std::size_t>(entries.size(), 1);
    const std::size_t page = query_value(query, "cursor").empty() ? 0 : std::stoul(query_value(query, "cursor"));
    const std::size_t from = std::min(entries.size(), page * size);
    const std::vector<TreeEntry> shown(entries.begin() + from, entries.begin() + std::min(entries.size(), from + size));
    Resource tree = json(hub_tree(shown));
    if (from + size < entries.size())
      tree.headers.emplace_back("link", "<" + hub_endpoint() + api + "/tree/main?recursive=true&cursor=" +
                                            std::to_string(page + 1) + ">; rel=\"next\"");
    return tree;
  }
  return std::nullopt;
}

}  // namespace tavrin::test_support
