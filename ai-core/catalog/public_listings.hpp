#pragma once
// What the public sources' listings say, read from their JSON: the model
// hub's list of repositories, a repository's file tree and its model
// information, the pages of a listing, and the engine's release with its
// assets. Pure readers of outside input: a body of another shape is nothing,
// and an entry that breaks its rules is left out rather than believed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// One repository of the hub's model list.
struct HubModel {
  std::string id;  // "owner/name"
  std::optional<std::uint64_t> downloads;
  std::optional<std::uint64_t> likes;
  std::optional<std::string> license;  // the "license:..." tag
  std::optional<std::string> gated;    // "auto" or "manual": terms to accept before its files are read
  std::optional<std::string> revision;      // its commit (`sha`), 40 hex digits, where the list names it
  std::optional<std::string> pipeline_tag;  // the hub's task for it
  std::vector<std::string> tags;            // its plain tags (no "key:value" ones)
};

// One entry of a repository's file tree; a file carries its SHA-256 when the
// hub stores it as a large file (`lfs.oid`).
struct HubFile {
  std::string path;
  std::uint64_t bytes = 0;
  std::optional<std::string> sha256;  // 64 lower-case hex digits
  bool directory = false;
};

// What the hub read of a repository's GGUF header (`expand[]=gguf`), and the
// repository's commit and figures, as its model information gives them.
struct HubModelInfo {
  std::optional<std::string> architecture;
  std::optional<std::uint64_t> context_length;
  std::optional<std::string> chat_template;
  std::optional<std::string> revision;  // 40 hex digits
  std::optional<std::uint64_t> downloads;
  std::optional<std::uint64_t> likes;
  std::optional<std::string> license;
  std::optional<std::string> gated;
  std::optional<std::string> pipeline_tag;
  std::vector<std::string> tags;
};

// "owner/name", each part 1 to 96 letters, digits, '-', '_' or '.', not
// beginning with '-' or '.', without "--" or "..": the hub's own rule.
bool is_hub_repository_id(std::string_view id);

std::optional<std::vector<HubModel>> read_hub_model_list(std::string_view body);
std::optional<std::vector<HubFile>> read_hub_tree(std::string_view body);
std::optional<HubModelInfo> read_hub_model_info(std::string_view body);

// The address of the next page in a `Link` header: its `rel="next"` member.
std::optional<std::string> next_page_link(std::string_view link);

// The seconds until the hub's limit resets, from its `RateLimit` header
// (`"api";r=0;t=217`): the `t` of the first policy spent (`r=0`), else of the first.
std::optional<std::uint64_t> hub_rate_limit_reset(std::string_view header);

// The quantisation a GGUF file's name names ("Q4_K_M", "IQ3_XXS", "BF16", ...),
// in upper case, the last one named when several are; else the one its
// folder names.
std::optional<std::string> quantisation_of(std::string_view path);

// "<base>-00002-of-00003.gguf": one part of a split GGUF file.
struct SplitPart {
  std::string base;
  unsigned index = 0;
  unsigned count = 0;
};
std::optional<SplitPart> split_part_of(std::string_view file_name);

// What one offer of a repository installs: the weights of one quantisation,
// a single file or every part of a split one in order, and the projector of
// a vision repository.
struct HubFileSet {
  std::string label;  // the quantisation, else the weights' name without ".gguf"
  std::optional<std::string> quantisation;
  std::vector<HubFile> weights;
  std::optional<HubFile> projector;
};

// The GGUF files of a tree, grouped: files without a SHA-256 and split sets
// that miss a part are left out; one projector serves every set.
std::vector<HubFileSet> gguf_file_sets(const std::vector<HubFile>& files);

// One asset of a release, its digest as published ("sha256:<hex>").
struct ReleaseAsset {
  std::string name;
  std::uint64_t bytes = 0;
  std::optional<std::string> sha256;  // 64 lower-case hex digits
  std::string url;
};

struct EngineRelease {
  std::string tag;
  std::vector<ReleaseAsset> assets;
};

std::optional<EngineRelease> read_engine_release(std::string_view body);

// The CPU build for Linux on this architecture: "llama-<tag>-bin-ubuntu-x64"
// as ".zip" or ".tar.gz". Nothing for another architecture.
const ReleaseAsset* cpu_build_asset(const EngineRelease& release, std::string_view architecture);

}  // namespace tavrin
