// A downloaded package read as an archive: any bytes give a verdict, and
// whatever is unpacked stays inside the staging folder. The first byte
// chooses an engine package or a signed one with its package.json.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "ai-core/tokens.hpp"
#include "ai-server/catalog/package_verification.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin;

Artifact artifact(std::string path, std::string_view content, std::uint32_t mode) {
  return Artifact{std::move(path), content.size(), sha256_hex(content), mode};
}

Offer offer_for(bool engine, std::size_t size, const std::string& digest) {
  Offer offer;
  offer.kind = engine ? "engine" : "model";
  offer.id = engine ? "llama-engine-1.2.0-linux-x86_64" : "basic-7";
  offer.name = "Fuzzed";
  offer.version = "7";
  offer.download_url = "https://catalog.test/downloads/ai-server/p.zip";
  offer.download_bytes = size == 0 ? 1 : size;
  offer.sha256 = digest;
  offer.license = "MIT";
  if (engine) {
    offer.platform = "linux";
    offer.distribution = "keldo-engine";
    offer.executable = "runtime/llama-server";
    offer.artifacts = {artifact("runtime/llama-server", "#!/bin/sh\n", 493), artifact("a/b.txt", "x", 420)};
  } else {
    offer.weights = "model/weights.gguf";
    offer.compatible_engines = {"llama-engine-1.2.0-linux-x86_64"};
    offer.context = 8192;
    offer.artifacts = {artifact("model/weights.gguf", "GGUF", 420)};
  }
  return offer;
}

const fs::path& scratch() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "fuzz-package-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool engine = (data[0] & 1) != 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fs::path package = scratch() / "package.part";
  const fs::path staging = scratch() / "install-fuzzed";
  std::ofstream(package, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fs::create_directories(staging);
  (void)server::verify_package(package, staging, offer_for(engine, bytes.size(), sha256_hex(bytes)));
  // Nothing may have been made beside the package and the staging folder.
  for (const auto& entry : fs::directory_iterator(scratch()))
    if (entry.path() != package && entry.path() != staging) std::abort();
  fs::remove_all(staging);
  return 0;
}
