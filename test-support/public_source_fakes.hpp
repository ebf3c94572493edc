#pragma once
// The public sources on loopback, over plain HTTP as the server allows for
// loopback: the model hub (its API, and its files, which it answers with a
// redirection to another host as the real hub does) and the release list
// with its assets. They follow the services' documented shapes: the model
// list by downloads with `filter`, `sort`, `direction`, `limit` and `search`;
// trees paged by `Link: rel="next"`; `expand[]=gguf` model information;
// `Range` on files; releases by `latest` and `tags/{tag}` with asset digests.
#include <cstdint>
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
  // What the model information's `gguf` member says; none: the member is left
  // out and the header's first bytes are all there is to read.
  std::optional<std::uint64_t> context = 4096;
  std::string chat_template = "{% for m in messages %}{{ m.content }}{% endfor %}";
  std::uint64_t downloads = 1000;
  std::string license = "apache-2.0";
  std::size_t page_size = 0;  // tree pages of this many entries; 0: one page
  bool gated = false;         // 401 to anyone without the fakes' token
};

struct ReleaseAssetFixture {
  std::string name;
  std::string content;
  bool digest = true;  // whether the release publishes its digest
};

// A GGUF file: a header naming the architecture, the context and the
// template, then `weights` as its tensor data.
std::string gguf_model_file(std::uint32_t context, const std::string& chat_template, const std::string& weights);

// The stand-in engine as the engine's Linux CPU build is packed: its server
// at build/bin/llama-server beside a library, another program and a licence.
std::string standin_release_archive(bool tar_gz);

class PublicSourceFakes {
 public:
  PublicSourceFakes();

  std::string hub_endpoint() const;  // HF_ENDPOINT
  std::string releases_url() const;  // TAVRIN_ENGINE_RELEASES_URL

  // In the model list (by downloads) unless `listed` is false, with its tree,
  // information and files.
  void put_repository(const HubRepositoryFixture& repository, bool listed = true);
  // The release that `latest` and `tags/{tag}` answer.
  void put_release(const std::string& tag, const std::vector<ReleaseAssetFixture>& assets);
  // Where the host the hub redirects to keeps a file's bytes, by their SHA-256.
  static std::string file_path(const std::string& content_sha256);

  const std::string token = "hf_fakeTokenOfTheTestHub0123456789";
  FakeHttpsService hub;
  FakeHttpsService files;  // the other host, where resolve redirects
  FakeHttpsService releases;

 private:
  std::optional<Resource> answer(const LoggedRequest& request);

  std::mutex mutex_;
  std::vector<HubRepositoryFixture> repositories_;
  std::vector<std::string> listed_;
};

}  // namespace tavrin::test_support
