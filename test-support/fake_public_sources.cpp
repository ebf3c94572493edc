// The public sources on loopback for a run of the built server: the model hub
// with a few GGUF repositories (one for vision, one split, one gated) and the
// release list with the stand-in engine packed as llama.cpp's Linux build.
// Prints HF_ENDPOINT and TAVRIN_ENGINE_RELEASES_URL for the server, then
// PUBLIC_SOURCES_READY, and serves until its standard input closes. With
// --slow, each model file comes in four parts a second apart, so that an
// installation shows its pace.
//
//   tavrin-fake-public-sources [--slow]
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

#include "ai-core/tokens.hpp"
#include "test-support/public_source_fakes.hpp"

using namespace tavrin::test_support;

int main(int argc, char** argv) {
  const bool slow = argc == 2 && std::strcmp(argv[1], "--slow") == 0;
  if (argc > 2 || (argc == 2 && !slow)) {
    std::cerr << "usage: tavrin-fake-public-sources [--slow]\n";
    return 2;
  }
  PublicSourceFakes fakes;
  fakes.put_release("b6500", {{"llama-b6500-bin-ubuntu-x64.zip", standin_release_archive(false)},
                              {"llama-b6500-bin-macos-arm64.zip", "another system's build"}});
  const std::string tools = "{%- if tools %}<tools>{{ tools | tojson }}</tools>{%- endif %}";
  const std::vector<HubRepositoryFixture> repositories{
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
  for (const auto& repository : repositories) {
    fakes.put_repository(repository);
    if (!slow) continue;
    for (const auto& file : repository.files) {
      Resource paced{200, file.content, {{"accept-ranges", "bytes"}}};
      for (int part = 1; part < 4; ++part) paced.pauses.emplace_back(file.content.size() * part / 4, std::chrono::seconds(1));
      fakes.files.put(PublicSourceFakes::file_path(tavrin::sha256_hex(file.content)), paced);
    }
  }
  HubRepositoryFixture gated{"meta-llama/Llama-3.2-1B-Instruct-GGUF",
                             {{"Llama-3.2-1B-Instruct-Q4_K_M.gguf", gguf_model_file(131072, tools, "w")}}, 131072};
  gated.gated = true;
  fakes.put_repository(gated, false);

  std::cout << "HF_ENDPOINT=" << fakes.hub_endpoint() << "\n"
            << "TAVRIN_ENGINE_RELEASES_URL=" << fakes.releases_url() << "\n"
            << "PUBLIC_SOURCES_READY" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
