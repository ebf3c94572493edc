/*
 * Converts between the hub's records and their kept form, and loads and saves that form as one
 * state file. A KeptHub is loaded, changed in memory and written back by save_kept_hub;
 * keep_repository alone writes nothing to disk. The functions hold no state of their own, so the
 * caller owns the KeptHub and decides when to save it.
 */
#include "ai-server/catalog/kept_hub_listing.hpp"

#include <boost/describe.hpp>

#include <algorithm>

#include "ai-core/safe_path.hpp"
#include "ai-core/unicode.hpp"
#include "ai-server/startup/storage.hpp"

namespace tavrin::server {

// A member added to one of these structs must be listed here too, or code that walks the
// descriptions will not see it.
BOOST_DESCRIBE_STRUCT(KeptHubFile, (), (path, bytes, sha256))
BOOST_DESCRIBE_STRUCT(KeptRepository, (),
                      (id, revision, listed_at, architecture, context_length, takes_tools, license, gated, downloads,
                       likes, files, files_read, unavailable, detail))
BOOST_DESCRIBE_STRUCT(KeptListedModel, (), (id, downloads, likes, license, gated, revision))
BOOST_DESCRIBE_STRUCT(KeptHubList, (), (search, asked_at, models))
BOOST_DESCRIBE_STRUCT(KeptHub, (), (hub, list, failure, retry_at, repositories))

const KeptRepository* kept_repository(const KeptHub& kept, std::string_view id) {
  // The pointer refers into the vector, so a later keep_repository can leave it dangling.
  for (const auto& repository : kept.repositories)
    if (repository.id == id) return &repository;
  return nullptr;
}

void keep_repository(KeptHub& kept, KeptRepository repository) {
  auto& kept_ones = kept.repositories;
  // Dropping the old entry before the append keeps ids unique.
  std::erase_if(kept_ones, [&](const KeptRepository& known) { return known.id == repository.id; });
  kept_ones.push_back(std::move(repository));
  if (kept_ones.size() <= max_kept_repositories) return;
  // Runs only past 128 entries. The newest listed_at comes first, and ties keep their order, so an
  // entry just appended loses a tie for the last place.
  std::stable_sort(kept_ones.begin(), kept_ones.end(),
                   [](const KeptRepository& a, const KeptRepository& b) { return a.listed_at > b.listed_at; });
  kept_ones.resize(max_kept_repositories);
}

std::vector<HubModel> listed_models_of(const KeptHubList& list) {
  std::vector<HubModel> models;
  for (const auto& model : list.models)
    models.push_back(HubModel{model.id, model.downloads, model.likes, model.license, model.gated, model.revision, {}, {}});
  return models;
}

KeptHubList kept_list_of(const std::optional<std::string>& search, const std::vector<HubModel>& models, std::uint64_t now) {
  KeptHubList list{search, now, {}};
  for (const auto& model : models)
    list.models.push_back({model.id, model.downloads, model.likes, model.license, model.gated, model.revision});
  return list;
}

std::vector<HubFile> hub_files_of(const KeptRepository& repository) {
  std::vector<HubFile> files;
  // The directory flag is false because kept_files_of lets no directory in.
  for (const auto& file : repository.files) files.push_back(HubFile{file.path, file.bytes, file.sha256, false});
  return files;
}

std::vector<KeptHubFile> kept_files_of(const std::vector<HubFile>& files) {
  // What an offer can be made of: a file with its digest, its name a GGUF file's.
  std::vector<KeptHubFile> kept;
  // The length test comes before the substr, whose start would otherwise wrap for short names. It
  // also asks for something ahead of the suffix: "a.GGUF" has 6 characters and passes, a bare
  // ".gguf" has 5 and does not.
  for (const auto& file : files)
    if (const std::string_view name = path_file_name(file.path);
        !file.directory && file.sha256 && file.bytes > 0 && name.size() > 5 && ascii_iequals(name.substr(name.size() - 5), ".gguf"))
      kept.push_back({file.path, file.bytes, *file.sha256});
  return kept;
}

KeptHub load_kept_hub(const std::filesystem::path& data_dir, std::string_view hub) {
  auto stored = load_state_file<KeptHub>(data_dir, kept_hub_file);
  // A failed load, no stored value and another hub's name all give a fresh KeptHub that carries
  // only the hub asked for.
  if (!stored || !*stored || (*stored)->hub != hub) return KeptHub{std::string(hub), {}, {}, {}, {}};
  return std::move(**stored);
}

void save_kept_hub(const std::filesystem::path& data_dir, const KeptHub& kept) {
  (void)save_state_file(data_dir, kept_hub_file, kept);
}

}  // namespace tavrin::server
