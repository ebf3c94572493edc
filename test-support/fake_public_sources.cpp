// The public sources on loopback for a run of the built server: the model hub
// with a few GGUF repositories (one for vision, one split, one gated, one
// image model) and the release list with the stand-in engine packed as
// llama.cpp's Linux build. Prints HF_ENDPOINT and TAVRIN_ENGINE_RELEASES_URL
// for the server, then PUBLIC_SOURCES_READY, and serves until its standard
// input closes. GET {TAVRIN_ENGINE_RELEASES_URL}/fake/release-list-requests
// answers how many requests the release list has had.
//
//   tavrin-fake-public-sources [--slow] [--held] [--failing N] [--answer-delay MS] [--repositories N]
//                              [--release-rate-limited]
//
// --slow: each model file comes in eight parts a second apart, so that an
// installation shows its pace to a console that polls slowly on a loaded
// machine (its pace needs two looks a second apart while bytes come).
// --held: a download of a model file from its start gets half of it and then its connection is held, a resumed one gets
// nothing, so that an installation stays half done, until a request for
// {TAVRIN_FAKE_HELD_FILES}/fake/release-held, after which every file is
// answered whole; the files' host is printed as TAVRIN_FAKE_HELD_FILES. --failing: the files' host answers the
// first N requests for each model file with 503. --answer-delay: every answer of the hub and
// the release list waits that long. --repositories: N more small chat
// repositories in the hub's list. --release-rate-limited: the release list
// refuses every request as GitHub does once an address has spent its hour.
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <atomic>
#include <string>

#include "ai-core/tokens.hpp"
#include "test-support/public_source_fakes.hpp"

using namespace tavrin::test_support;

namespace {

int usage() {
  std::cerr << "usage: tavrin-fake-public-sources [--slow] [--held] [--failing N] [--answer-delay MS] [--repositories N] "
               "[--release-rate-limited]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool slow = false;
  bool held = false;
  bool rate_limited = false;
  long delay = 0;
  long more = 0;
  long failing = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--slow") {
      slow = true;
    } else if (arg == "--held") {
      held = true;
    } else if (arg == "--release-rate-limited") {
      rate_limited = true;
    } else if ((arg == "--answer-delay" || arg == "--repositories" || arg == "--failing") && i + 1 < argc) {
      (arg == "--answer-delay" ? delay : arg == "--failing" ? failing : more) = std::strtol(argv[++i], nullptr, 10);
    } else {
      return usage();
    }
  }
  PublicSourceFakes fakes;
  fakes.put_release("b6500", {{"llama-b6500-bin-ubuntu-x64.zip", standin_release_archive(false)},
                              {"llama-b6500-bin-macos-arm64.zip", "another system's build"}});
  if (rate_limited) fakes.limit_releases(static_cast<std::uint64_t>(std::time(nullptr)) + 3000);
  const std::string tools = "{%- if tools %}<tools>{{ tools | tojson }}</tools>{%- endif %}";
  std::vector<HubRepositoryFixture> repositories{
      {"Qwen/Qwen2.5-0.5B-Instruct-GGUF",
       {{"README.md", "# Qwen2.5 0.5B Instruct"},
        {"qwen2.5-0.5b-instruct-q4_k_m.gguf", gguf_model_file(32768, tools, std::string(4 << 20, 'q'))},
        {"qwen2.5-0.5b-instruct-q8_0.gguf", gguf_model_file(32768, tools, std::string(6 << 20, 'e'))}},
       32768, tools, 91234},
      {"ggml-org/gemma-3-4b-it-GGUF",
       {{"gemma-3-4b-it-Q4_K_M.gguf", gguf_model_file(131072, "{{ messages }}", std::string(3 << 20, 'g'))},
        {"mmproj-model-f16.gguf", gguf_model_file(131072, "", std::string(1 << 20, 'p'))}},
       131072, "{{ messages }}", 45678, "gemma"},
      {"bartowski/Llama-3.3-70B-Instruct-GGUF",
       {{"Llama-3.3-70B-Instruct-Q8_0/Llama-3.3-70B-Instruct-Q8_0-00001-of-00002.gguf",
         gguf_model_file(131072, tools, std::string(2 << 20, 'a'))},
        {"Llama-3.3-70B-Instruct-Q8_0/Llama-3.3-70B-Instruct-Q8_0-00002-of-00002.gguf", std::string(2 << 20, 'b')}},
       131072, tools, 23456, "llama3.3"},
  };
  // An image model packed as GGUF, as the hub lists it among the others.
  HubRepositoryFixture image{"city96/FLUX.1-dev-gguf", {{"flux1-dev-Q4_0.gguf", gguf_model_file(0, "", std::string(1 << 20, 'f'), "flux")}},
                             std::nullopt, "", 12345, "other"};
  image.architecture = "flux";
  repositories.push_back(image);
  for (long i = 0; i < more; ++i) {
    const std::string name = "tiny-" + std::to_string(i);
    repositories.push_back({"fake/" + name + "-GGUF", {{name + "-Q4_K_M.gguf", gguf_model_file(4096, tools, name)}}, 4096, tools,
                            static_cast<std::uint64_t>(100 - i)});
  }
  auto contents = std::make_shared<std::map<std::string, std::string>>();
  for (const auto& repository : repositories) {
    fakes.put_repository(repository);
    for (const auto& file : repository.files) (*contents)[PublicSourceFakes::file_path(tavrin::sha256_hex(file.content))] = file.content;
    if (!slow) continue;
    for (const auto& file : repository.files) {
      Resource paced{200, file.content, {{"accept-ranges", "bytes"}}};
      for (int part = 1; part < 8; ++part) paced.pauses.emplace_back(file.content.size() * part / 8, std::chrono::seconds(1));
      fakes.files.put(PublicSourceFakes::file_path(tavrin::sha256_hex(file.content)), paced);
    }
  }
  HubRepositoryFixture gated{"meta-llama/Llama-3.2-1B-Instruct-GGUF",
                             {{"Llama-3.2-1B-Instruct-Q4_K_M.gguf", gguf_model_file(131072, tools, "w")}}, 131072};
  gated.gated = "manual";
  fakes.put_repository(gated, false);
  if (held || failing > 0) {
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto failed = std::make_shared<std::map<std::string, long>>();  // by path, on the fake's one thread
    fakes.files.respond_with([=](const LoggedRequest& request) -> std::optional<Resource> {
      const std::string path = request.target.substr(0, request.target.find('?'));
      if (path == "/fake/release-held") {
        released->store(true);
        return Resource{200, "{}"};
      }
      const auto found = contents->find(path);
      const auto range = request.header("range");
      // The server's look at whether a file may be read asks for its first byte alone.
      if (found == contents->end() || range == "bytes=0-0") return std::nullopt;
      if ((*failed)[path] < failing) {
        ++(*failed)[path];
        return Resource{503, "unavailable"};
      }
      if (!held || released->load()) return std::nullopt;
      // A download from the start gets half of the file, a resumed one nothing, until released.
      Resource held_part{200, found->second, {{"accept-ranges", "bytes"}}};
      held_part.cut_after = !range || *range == "bytes=0-" ? found->second.size() / 2 : 0;
      held_part.stall = true;
      return held_part;
    });
  }
  fakes.hub.delay_answers(std::chrono::milliseconds(delay));
  fakes.releases.delay_answers(std::chrono::milliseconds(delay));

  std::cout << "HF_ENDPOINT=" << fakes.hub_endpoint() << "\n"
            << "TAVRIN_ENGINE_RELEASES_URL=" << fakes.releases_url() << "\n";
  if (held) std::cout << "TAVRIN_FAKE_HELD_FILES=http://127.0.0.1:" << fakes.files.port() << "\n";
  std::cout << "PUBLIC_SOURCES_READY" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
