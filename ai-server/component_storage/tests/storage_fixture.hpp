/*
 * Builds the disk state that the storage tests start from. make_offer describes a set of files,
 * install_component writes them with their offer.json under a root, and StorageFixture supplies
 * the data directory and the DataPaths pointing at it. The same FileSet should go to both
 * functions, since the offer's sizes and digests are taken from it.
 */
#pragma once
// A data directory with installed components written as an installation
// leaves them: the files, offer.json beside them, and a DataPaths over it.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"
#include "ai-server/component_storage/component_storage.hpp"
#include "ai-server/startup/state.hpp"
#include "ai-server/tests/server_process.hpp"

namespace tavrin::server::storage_testing {

namespace fs = std::filesystem;

using FileSet = std::map<std::string, std::string>;  // relative path to content

// The package digest comes from a made-up text, so a test that needs a matching cache file must
// set sha256 itself before installing.
inline Offer make_offer(const std::string& id, const std::string& kind, const FileSet& files) {
  Offer offer;
  offer.id = id;
  offer.kind = kind;
  offer.name = "Component " + id;
  offer.version = "1";
  offer.sha256 = sha256_hex("package of " + id);
  offer.download_bytes = 4096;
  offer.download_url = "https://downloads.example/" + id;
  offer.license = "test";
  offer.context = 4096;
  for (const auto& [path, content] : files) {
    offer.artifacts.push_back({path, content.size(), sha256_hex(content), {}});
    if (kind == "model" && path.ends_with(".gguf")) offer.weights = path;
    if (kind == "engine" && path.ends_with(".bin")) offer.executable = path;
  }
  // A model names the engine "e1", the id that tests give to their engine.
  if (kind == "model") offer.compatible_engines = {"e1"};
  return offer;
}

// Writes the component under `root` (its models/ or engines/ folder).
inline fs::path install_component(const fs::path& root, const Offer& offer, const FileSet& files) {
  const fs::path folder = root / component_location_key(offer);
  fs::create_directories(folder);
  for (const auto& [path, content] : files) {
    fs::create_directories((folder / path).parent_path());
    tavrin::testing::write_file(folder / path, content);
    ::chmod((folder / path).c_str(), path.ends_with(".bin") ? 0700 : 0600);
  }
  tavrin::testing::write_file(folder / "offer.json", json::to_pretty(offer));
  return folder;
}

// The DataPaths object is shared and updated in place by reload, so holders of the pointer see the
// new layout.
struct StorageFixture {
  fs::path base = tavrin::testing::temp_folder("storage");
  fs::path data = base / "data";
  std::shared_ptr<DataPaths> paths = std::make_shared<DataPaths>();

  StorageFixture() {
    // The empty name creates the data directory itself.
    for (const char* folder : {"", "models", "engines", "downloads", "tls", "operations", "updates"})
      fs::create_directories(data / folder);
    reload();
  }

  // The layout as start-up reads it.
  void reload() {
    auto layout = load_storage_layout(data);
    // gtest's fatal assertions cannot be used in a constructor, so a bad layout is reported by
    // throwing.
    if (!layout) throw std::runtime_error("layout: " + layout.error().code);
    paths->data_dir = data;
    paths->storage = *layout;
  }

  fs::path root() const { return paths->storage.root; }
};

inline const FileSet model_files{{"weights.gguf", std::string(3000, 'w')}, {"sub/template.txt", "hello {{x}}"}};
// The empty file covers an artifact of zero bytes.
inline const FileSet engine_files{{"bin/engine.bin", "#!/bin/sh\necho engine\n"}, {"empty.txt", ""}};

}  // namespace tavrin::server::storage_testing
