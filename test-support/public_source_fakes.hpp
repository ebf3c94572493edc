#pragma once
// The public sources on loopback, over plain HTTP as the server allows for
// loopback: the model hub (its API, and its files, which it answers with a
// redirection to another host as the real hub does) and the release list
// with its assets. They follow the services' documented shapes: the model
// list by downloads with `filter`, `sort`, `direction`, `limit` and `search`;
// trees paged by `Link: rel="next"`; `expand[]=gguf` model information with
// `gated`; files at a revision with `Range`; a repository missing (401 or
// 404 with `X-Error-Code: RepoNotFound`), gated (401 or 403 with
// `GatedRepo`) or a token refused (401 and no code); releases by `latest`
// and `tags/{tag}` with asset digests, an `ETag` and 304 to `If-None-Match`,
// GitHub's rate limit (403, `x-ratelimit-remaining: 0`, `x-ratelimit-reset`)
// and its 401 "Bad credentials" to a revoked token.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test-support/fake_https_service.hpp"

namespace tavrin::test_support {

struct HubFileContent {
  std::string path;
  std::string content;
};

struct HubRepositoryFixture {
  std::string id;
  std::vector<HubFileContent> files;
  // What the model information's `gguf` member says; none: the context is
  // left out and the header's first bytes are all there is to read.
  std::optional<std::uint64_t> context = 4096;
  std::string chat_template = "{% for m in messages %}{{ m.content }}{% endfor %}";
  std::uint64_t downloads = 1000;
  std::string license = "apache-2.0";
  std::size_t page_size = 0;  // tree pages of this many entries; 0: one page
  // "auto" or "manual": its files only to the fakes' token.
  std::optional<std::string> gated;
  std::string architecture = "llama";  // the model information's; empty: not said
  std::string revision = "0123456789abcdef0123456789abcdef01234567";
  std::optional<std::string> pipeline_tag = "text-generation";  // the hub's task for it
  std::vector<std::string> tags{"gguf", "text-generation", "conversational"};
};

struct ReleaseAssetFixture {
  std::string name;
  std::string content;
  bool digest = true;  // whether the release publishes its digest
};

// A GGUF file: a header naming the architecture, the context and the
// template, then `weights` as its tensor data.
std::string gguf_model_file(std::uint32_t context, const std::string& chat_template, const std::string& weights,
                            const std::string& architecture = "llama");

// The stand-in engine as the engine's Linux CPU build is packed: its server
// at build/bin/llama-server beside a library, another program and a licence.
std::string standin_release_archive(bool tar_gz);

class PublicSourceFakes {
 public:
  PublicSourceFakes();

  std::string hub_endpoint() const;  // HF_ENDPOINT
  std::string releases_url() const;  // TAVRIN_ENGINE_RELEASES_URL

  // In the model list (by downloads) unless `listed` is false, with its tree,
  // information and files. A repository put again with another revision
  // keeps the earlier one's files at their revision; `main` is the newest.
  void put_repository(const HubRepositoryFixture& repository, bool listed = true);
  // The release that `latest` and `tags/{tag}` answer.
  void put_release(const std::string& tag, const std::vector<ReleaseAssetFixture>& assets);
  // The release list refuses every request as rate-limited until `reset_at`
  // (Unix seconds), or answers again.
  void limit_releases(std::uint64_t reset_at);
  void unlimit_releases();
  // Asked before the hub's own answers; nothing falls back to them.
  void override_hub(std::function<std::optional<Resource>(const LoggedRequest&)> answer);
  // Where the host the hub redirects to keeps a file's bytes, by their SHA-256.
  static std::string file_path(const std::string& content_sha256);
  // The requests made of the release list so far (304s and refusals included).
  std::size_t release_list_requests() const;
  // The release list answers a request with this token as GitHub answers a
  // revoked one: 401 "Bad credentials", on every route.
  void revoke_release_token(const std::string& token);

  const std::string token = "hf_fakeTokenOfTheTestHub0123456789";
  static constexpr const char* release_path = "/repos/ggml-org/llama.cpp/releases/latest";
  FakeHttpsService hub;
  FakeHttpsService files;  // the other host, where resolve redirects
  FakeHttpsService releases;

 private:
  std::optional<Resource> answer(const LoggedRequest& request);
  std::optional<Resource> answer_release(const LoggedRequest& request);
  const HubRepositoryFixture* revision_of(const std::string& id, const std::string& revision) const;

  mutable std::mutex mutex_;
  std::vector<HubRepositoryFixture> repositories_;  // every revision put, oldest first
  std::vector<std::string> listed_;
  std::string release_body_;
  std::string release_tag_;
  std::optional<std::uint64_t> limited_until_;
  std::vector<std::string> revoked_release_tokens_;
  std::function<std::optional<Resource>(const LoggedRequest&)> hub_override_;
};

}  // namespace tavrin::test_support
