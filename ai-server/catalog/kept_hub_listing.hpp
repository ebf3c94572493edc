#pragma once
// What the model hub last said, kept in the data directory between refreshes
// and starts (`hub-listing.json`): its list for the last search, and each
// repository's information and GGUF files at the revision they were read, so
// that an unchanged revision is not asked again and a hub out of reach still
// lists what it listed; and a limit the hub asked to wait out. A cache: a file
// that cannot be read, or that another hub wrote, is as none.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/catalog/public_listings.hpp"

namespace tavrin::server {

inline constexpr std::string_view kept_hub_file = "hub-listing.json";

struct KeptHubFile {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// One repository as its revision showed it: its offers' files and facts, or
// why that revision offers none (a code that the revision cannot change).
struct KeptRepository {
  std::string id;
  std::string revision;
  std::uint64_t listed_at = 0;
  std::optional<std::string> architecture;  // from its information, else its file's first bytes
  std::optional<std::uint64_t> context_length;
  bool takes_tools = false;  // its chat template renders tools (the template itself is not kept)
  std::optional<std::string> license;
  std::optional<std::string> gated;
  std::optional<std::uint64_t> downloads;
  std::optional<std::uint64_t> likes;
  std::vector<KeptHubFile> files;
  bool files_read = false;  // the tree was read at this revision
  std::optional<std::string> unavailable;
  std::optional<std::string> detail;
};

struct KeptListedModel {
  std::string id;
  std::optional<std::uint64_t> downloads;
  std::optional<std::uint64_t> likes;
  std::optional<std::string> license;
  std::optional<std::string> gated;
  std::optional<std::string> revision;
};

struct KeptHubList {
  std::optional<std::string> search;
  std::uint64_t asked_at = 0;
  std::vector<KeptListedModel> models;
};

struct KeptHub {
  std::string hub;  // the HF_ENDPOINT that said it
  std::optional<KeptHubList> list;
  std::optional<std::string> failure;      // the hub's last refusal that asked to wait
  std::optional<std::uint64_t> retry_at;   // no ask of the hub before
  std::vector<KeptRepository> repositories;
};

// Repositories kept at most: the listed and added ones, and those of a few searches before.
inline constexpr std::size_t max_kept_repositories = 128;

// The kept repository of that id, or none.
const KeptRepository* kept_repository(const KeptHub& kept, std::string_view id);
// In place of the one of its id; the least recently listed go past the bound.
void keep_repository(KeptHub& kept, KeptRepository repository);

std::vector<HubModel> listed_models_of(const KeptHubList& list);
KeptHubList kept_list_of(const std::optional<std::string>& search, const std::vector<HubModel>& models, std::uint64_t now);

std::vector<HubFile> hub_files_of(const KeptRepository& repository);
std::vector<KeptHubFile> kept_files_of(const std::vector<HubFile>& files);

// Blocking. Nothing kept when the file is missing, unreadable or another hub's.
KeptHub load_kept_hub(const std::filesystem::path& data_dir, std::string_view hub);
// Blocking; a failure only costs the next start its asks.
void save_kept_hub(const std::filesystem::path& data_dir, const KeptHub& kept);

}  // namespace tavrin::server
