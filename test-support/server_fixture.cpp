// Prepares a data directory for a test that runs the built server: the
// stand-in engine and the named models installed as the server finds them,
// client keys required, and one new client key with the inference scope,
// whose text is printed on standard output. Each --capability is listed by
// every model's offer (vision, tools, ...); without one a model lists none.
// With --gpu-runtimes yes the engine also carries the CUDA and Vulkan
// runtime libraries, so that its GPU backends count as available.
//
//   tavrin-server-fixture --data-dir DIR --engine STANDIN [--model ID]... [--capability NAME]... [--gpu-runtimes yes]
//
// The stand-in reads its scenario from engines/standin/runtime/standin-scenario.json.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>


#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/config/security_record.hpp"
#include "ai-core/config/settings.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"

namespace fs = std::filesystem;
using namespace tavrin;

namespace {

struct Options {
  fs::path data_dir;
  fs::path engine;
  std::vector<std::string> models;
  std::vector<std::string> capabilities;
  bool gpu_runtimes = false;
};

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string word = argv[i];
    if (word == "--data-dir") {
      options.data_dir = argv[i + 1];
    } else if (word == "--engine") {
      options.engine = argv[i + 1];
    } else if (word == "--model") {
      options.models.emplace_back(argv[i + 1]);
    } else if (word == "--capability") {
      options.capabilities.emplace_back(argv[i + 1]);
    } else if (word == "--gpu-runtimes") {
      options.gpu_runtimes = std::string(argv[i + 1]) == "yes";
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !options.data_dir.empty() && !options.engine.empty();
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The component's files described in its offer.json, as an installation leaves them.
void install_component(const fs::path& folder, Offer offer, const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    const std::string bytes = file_bytes(folder / file);
    offer.artifacts.push_back(Artifact{file, bytes.size(), sha256_hex(bytes), std::nullopt});
  }
  offer.download_bytes = 1;
  offer.sha256 = std::string(64, '0');
  offer.version = "1.0.0";
  write_file(folder / "offer.json", json::to_pretty(offer));
}

void install_engine(const fs::path& data_dir, const fs::path& standin, bool gpu_runtimes) {
  const fs::path folder = data_dir / "engines" / "standin";
  fs::create_directories(folder / "runtime");
  fs::copy_file(standin, folder / "runtime" / "llama-server", fs::copy_options::overwrite_existing);
  fs::permissions(folder / "runtime" / "llama-server", fs::perms::owner_all);
  Offer engine;
  engine.id = "standin";
  engine.kind = "engine";
  engine.name = "Stand-in engine";
  engine.platform = "linux";
  engine.distribution = std::string(engine_distribution);
  engine.executable = "runtime/llama-server";
  std::vector<std::string> files{"runtime/llama-server"};
  if (gpu_runtimes) {
    for (const char* library : {"runtime/libggml-cuda.so", "runtime/libggml-vulkan.so"}) {
      write_file(folder / library, "runtime");
      files.emplace_back(library);
    }
  }
  install_component(folder, engine, files);
}

void install_model(const fs::path& data_dir, const std::string& id, const std::vector<std::string>& capabilities) {
  const fs::path folder = data_dir / "models" / id;
  write_file(folder / "model.gguf", "GGUF stand-in weights of " + id);
  Offer model;
  model.id = id;
  model.kind = "model";
  model.name = id;
  model.weights = "model.gguf";
  model.compatible_engines = {"standin"};
  model.context = 8192;
  model.capabilities = capabilities;
  install_component(folder, model, {"model.gguf"});
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr, "usage: tavrin-server-fixture --data-dir DIR --engine STANDIN [--model ID]... [--capability NAME]... [--gpu-runtimes yes]\n");
    return 2;
  }
  try {
    install_engine(options.data_dir, options.engine, options.gpu_runtimes);
    for (const std::string& id : options.models) install_model(options.data_dir, id, options.capabilities);
    Settings settings = default_settings();
    settings.require_client_keys = true;
    write_file(options.data_dir / "settings.json", json::to_pretty(settings));
    const std::string key_text = random_token();
    Security security = fresh_security(random_token());
    if (!insert_client_key(security, make_client_key(new_uuid_v4(), "openai-client", key_text, {"inference"}, 1))) {
      std::fprintf(stderr, "CLIENT_LIMIT\n");
      return 1;
    }
    write_file(options.data_dir / "security.json", json::to_pretty(security));
    std::fputs((key_text + "\n").c_str(), stdout);
  } catch (const std::exception& error) {
    // A test fixture: any failure to lay out the folder ends it with the reason.
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
