#pragma once
// The public sources' documents as they write them: the model hub's model
// list, a repository's tree and its model information, and the release list's
// release with its assets. Members the server does not read are there too,
// as the services send them.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai-core/json/json.hpp"

namespace tavrin::test_support {

struct HubRepository {
  std::string id;
  std::uint64_t downloads = 1000;
  std::uint64_t likes = 10;
  std::string license = "apache-2.0";
  std::optional<std::string> gated;  // "auto" or "manual"; none: false
  std::string revision = "0123456789abcdef0123456789abcdef01234567";
  std::optional<std::string> pipeline_tag = "text-generation";
  std::vector<std::string> tags{"gguf", "text-generation", "endpoints_compatible"};
};

inline json::Value gated_value(const std::optional<std::string>& gated) {
  return gated ? json::Value(*gated) : json::Value(false);
}

inline json::Array tags_value(const std::vector<std::string>& tags, const std::string& license) {
  json::Array all;
  for (const auto& tag : tags) all.emplace_back(tag);
  all.push_back(json::Value("license:" + license));
  all.emplace_back("region:us");
  return all;
}

// The hub's model list. With `expand` (the members `expand[]` asked for), as
// the hub answers it: those members alone beside `_id` and `id`.
inline std::string hub_model_list(const std::vector<HubRepository>& repositories,
                                  const std::optional<std::vector<std::string>>& expand = std::nullopt) {
  json::Array list;
  for (const auto& repository : repositories) {
    json::Object entry;
    entry["_id"] = "66" + std::to_string(repository.id.size()) + "e0c1a2b3";
    entry["id"] = repository.id;
    json::Object members;
    members["likes"] = repository.likes;
    members["trendingScore"] = 3;
    members["private"] = false;
    members["gated"] = gated_value(repository.gated);
    members["downloads"] = repository.downloads;
    members["tags"] = tags_value(repository.tags, repository.license);
    members["pipeline_tag"] = repository.pipeline_tag ? json::Value(*repository.pipeline_tag) : json::Value(nullptr);
    members["library_name"] = "gguf";
    members["createdAt"] = "2025-04-29T08:12:01.000Z";
    members["sha"] = repository.revision;
    for (auto& [key, value] : members) {
      const bool asked = expand ? std::find(expand->begin(), expand->end(), std::string(key)) != expand->end() : key != "sha";
      // A missing pipeline_tag is a member left out, as the hub writes it.
      if (asked && !(key == "pipeline_tag" && value.is_null())) entry[key] = value;
    }
    if (!expand) entry["modelId"] = repository.id;
    list.push_back(std::move(entry));
  }
  return json::write_compact(list);
}

struct TreeEntry {
  std::string path;
  std::uint64_t bytes = 0;
  std::optional<std::string> sha256;  // a large file's lfs.oid
  bool directory = false;
  bool xet = true;  // a content-block hash beside lfs, as newer uploads carry
};

inline std::string hub_tree(const std::vector<TreeEntry>& entries) {
  json::Array tree;
  for (const auto& entry : entries) {
    json::Object item;
    item["type"] = entry.directory ? "directory" : "file";
    item["oid"] = "9d1c2c4a7f0e3b5d6a8c9e0f1a2b3c4d5e6f7a8b";
    item["size"] = entry.directory ? 0 : entry.bytes;
    if (entry.sha256) {
      item["lfs"] = json::Object{{"oid", *entry.sha256}, {"size", entry.bytes}, {"pointerSize", 135}};
      if (entry.xet) item["xetHash"] = "c0ffee" + entry.sha256->substr(0, 58);
    }
    item["path"] = entry.path;
    tree.push_back(std::move(item));
  }
  return json::write_compact(tree);
}

// `?expand[]=gguf` (and `expand[]=sha`, `expand[]=gated`, the figures, tags and task) of a repository.
inline std::string hub_model_info(const std::string& id, std::optional<std::uint64_t> context,
                                  const std::string& chat_template = "{{ messages }}",
                                  const std::string& revision = "0123456789abcdef0123456789abcdef01234567",
                                  const std::string& architecture = "qwen2",
                                  const std::optional<std::string>& gated = std::nullopt,
                                  const std::optional<std::string>& pipeline_tag = "text-generation",
                                  const std::vector<std::string>& tags = {"gguf", "text-generation"},
                                  std::uint64_t downloads = 1000, const std::string& license = "apache-2.0") {
  json::Object gguf;
  gguf["total"] = 494032768;
  if (!architecture.empty()) gguf["architecture"] = architecture;
  if (context) gguf["context_length"] = *context;
  gguf["chat_template"] = chat_template;
  gguf["bos_token"] = "<|endoftext|>";
  gguf["eos_token"] = "<|im_end|>";
  json::Object info;
  info["_id"] = "66a1b2c3d4e5f6a7b8c9d0e1";
  info["id"] = id;
  // A repository whose files the hub could not read as GGUF has no `gguf` member at all.
  if (!architecture.empty() || context) info["gguf"] = std::move(gguf);
  info["sha"] = revision;
  info["gated"] = gated_value(gated);
  info["downloads"] = downloads;
  info["likes"] = 7;
  info["tags"] = tags_value(tags, license);
  if (pipeline_tag) info["pipeline_tag"] = *pipeline_tag;
  return json::write_compact(info);
}

struct ReleaseAssetEntry {
  std::string name;
  std::uint64_t bytes = 0;
  std::optional<std::string> sha256;  // written "sha256:<hex>"; none: no digest member's value
  std::string url;
};

inline std::string engine_release(const std::string& tag, const std::vector<ReleaseAssetEntry>& assets) {
  json::Array list;
  for (const auto& asset : assets) {
    json::Object item;
    item["url"] = "https://api.example/repos/ggml-org/llama.cpp/releases/assets/1";
    item["id"] = 1;
    item["name"] = asset.name;
    item["label"] = "";
    item["content_type"] = asset.name.ends_with(".zip") ? "application/zip" : "application/gzip";
    item["state"] = "uploaded";
    item["size"] = asset.bytes;
    item["digest"] = asset.sha256 ? json::Value("sha256:" + *asset.sha256) : json::Value(nullptr);
    item["download_count"] = 42;
    item["browser_download_url"] = asset.url;
    list.push_back(std::move(item));
  }
  json::Object release;
  release["url"] = "https://api.example/repos/ggml-org/llama.cpp/releases/1";
  release["tag_name"] = tag;
  release["name"] = tag;
  release["draft"] = false;
  release["prerelease"] = false;
  release["published_at"] = "2025-09-01T10:00:00Z";
  release["assets"] = std::move(list);
  release["body"] = "Release notes";
  return json::write_compact(release);
}

}  // namespace tavrin::test_support
