/*
 * Checks how replies from a public model hub and a release service are read into plain records,
 * and how those records are sorted into usable downloads. The readers follow one pattern: a reply
 * of the wrong shape gives no result, an unusable entry is left out, and an unusable detail is
 * left unset while its entry stays. Small parsers for rate limit headers, page links, quantisation
 * names and split file names are tested with tables of inputs. The last tests group repository
 * files into loadable sets and pick an engine build from a release.
 */
#include "ai-core/catalog/public_listings.hpp"

#include <gtest/gtest.h>

#include "test-support/public_source_fixtures.hpp"

using namespace tavrin;
namespace fixture = tavrin::test_support;

namespace public_listings_test {

// 64 hexadecimal characters is the length of a SHA-256 digest in text. Three different ones let a
// test tell which file a digest came from.
const std::string digest_a(64, 'a');
const std::string digest_b(64, 'b');
const std::string digest_c(64, 'c');

TEST(HubModelList, ReadsRepositoriesAndLeavesOutWhatIsNoRepository) {
  std::string body = fixture::hub_model_list({{"Qwen/Qwen2.5-0.5B-Instruct-GGUF", 91234, 120, "apache-2.0"},
                                              {"../etc", 1, 1, "mit"},
                                              {"bartowski/gemma-3-1b-it-GGUF", 5, 2, "gemma"}});
  // The insertion lands just before the closing bracket of the list, so the extra entries become
  // its last elements.
  body.insert(body.size() - 1, R"(,{"id":7},{"id":"a/b","tags":["license:two words"]})");
  const auto list = read_hub_model_list(body);
  ASSERT_TRUE(list);
  // Five entries go in and three come out. The path-like id and the numeric id are dropped, while
  // a licence tag with a space in it costs that repository its licence only.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "Qwen/Qwen2.5-0.5B-Instruct-GGUF");
  EXPECT_EQ((*list)[0].downloads, 91234u);
  EXPECT_EQ((*list)[0].license, "apache-2.0");
  EXPECT_EQ((*list)[1].license, "gemma");
  EXPECT_EQ((*list)[2].id, "a/b");
  EXPECT_FALSE((*list)[2].license);
  EXPECT_FALSE((*list)[2].downloads);
  // An error object and a cut-off text give no result at all, which a caller can tell apart from a
  // list with no repositories.
  EXPECT_FALSE(read_hub_model_list(R"({"error":"Invalid"})"));
  EXPECT_FALSE(read_hub_model_list("[1,"));
}

// Asked with `expand[]`, the list names each repository's commit and task, as its information does.
TEST(HubModelList, TheCommitAndTaskOfEachWhereAsked) {
  fixture::HubRepository embedding{"Qwen/Qwen3-Embedding-0.6B-GGUF", 5, 2, "apache-2.0"};
  embedding.pipeline_tag = "feature-extraction";
  embedding.tags = {"gguf", "sentence-transformers"};
  fixture::HubRepository bare{"a/b"};
  bare.pipeline_tag.reset();
  // A revision that is not a commit hash is dropped alone: the repository still appears below with
  // its revision unset.
  bare.revision = "not a commit";
  const auto list = read_hub_model_list(
      fixture::hub_model_list({embedding, bare}, std::vector<std::string>{"sha", "pipeline_tag", "tags", "downloads"}));
  ASSERT_TRUE(list && list->size() == 2u);
  EXPECT_EQ((*list)[0].revision, "0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ((*list)[0].pipeline_tag, "feature-extraction");
  // "key:value" tags (the licence, the region) are no tasks.
  EXPECT_EQ((*list)[0].tags, (std::vector<std::string>{"gguf", "sentence-transformers"}));
  EXPECT_FALSE((*list)[0].likes) << "not asked for";
  EXPECT_FALSE((*list)[1].revision);
  EXPECT_FALSE((*list)[1].pipeline_tag);
  // The single-repository reply goes through another reader, which has to give the same task and
  // the same filtered tags as the list reader.
  const auto info = read_hub_model_info(fixture::hub_model_info("a/b", 512, "", std::string(40, 'a'), "bert", std::nullopt,
                                                                "sentence-similarity", {"gguf", "sentence-transformers"}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pipeline_tag, "sentence-similarity");
  EXPECT_EQ(info->tags, (std::vector<std::string>{"gguf", "sentence-transformers"}));
}

TEST(HubRepositoryId, TheHubsOwnRule) {
  for (const char* id : {"Qwen/Qwen2.5-0.5B", "a/b", "unsloth/gpt-oss-20b-GGUF", "x_y/z.w"}) EXPECT_TRUE(is_hub_repository_id(id)) << id;
  // An id needs exactly one slash with a name on both sides. Leading dots or dashes, doubled dots
  // or dashes, spaces and characters with a meaning in addresses, such as ? and %, are refused.
  for (const char* id : {"", "a", "a/b/c", "/b", "a/", "-a/b", "a/.b", "a/b--c", "a/b..c", "a b/c", "a/b?c", "a/%2e"})
    EXPECT_FALSE(is_hub_repository_id(id)) << id;
}

TEST(HubTree, FilesWithTheirDigestsAndFolders) {
  std::string body = fixture::hub_tree({{"README.md", 5123, std::nullopt},
                                        {"Q8_0", 0, std::nullopt, true},
                                        {"model-Q4_K_M.gguf", 397807936, digest_a},
                                        {"Q8_0/model-Q8_0.gguf", 531068736, digest_b, false, false}});
  // Of these three, only odd.gguf survives: the first has a path that climbs out of its folder and
  // the second is neither file nor folder. With the four entries above, that makes the five
  // expected below.
  body.insert(body.size() - 1,
              R"(,{"type":"file","size":1,"path":"../escape.gguf","lfs":{"oid":")" + digest_c + R"(","size":1}})"
              R"(,{"type":"symlink","size":1,"path":"link.gguf"})"
              R"(,{"type":"file","size":9,"path":"odd.gguf","lfs":{"oid":"not hex","size":9}})");
  const auto tree = read_hub_tree(body);
  ASSERT_TRUE(tree);
  ASSERT_EQ(tree->size(), 5u);
  EXPECT_EQ((*tree)[0].path, "README.md");
  EXPECT_FALSE((*tree)[0].sha256);
  // A folder stays in the result, marked as such, so later steps have to skip it themselves.
  EXPECT_TRUE((*tree)[1].directory);
  EXPECT_EQ((*tree)[2].sha256, digest_a);
  EXPECT_EQ((*tree)[2].bytes, 397807936u);
  EXPECT_EQ((*tree)[3].sha256, digest_b);
  EXPECT_EQ((*tree)[4].path, "odd.gguf");
  // A malformed digest leaves the file listed with none, the same state as README.md, for which no
  // digest was given.
  EXPECT_FALSE((*tree)[4].sha256);
  EXPECT_FALSE(read_hub_tree(R"({"error":"Repository not found"})"));
}

TEST(HubModelInformation, TheHeadersValuesAndTheCommit) {
  const auto info = read_hub_model_info(fixture::hub_model_info("a/b", 32768, "{% if tools %}x{% endif %}"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->architecture, "qwen2");
  EXPECT_EQ(info->context_length, 32768u);
  EXPECT_EQ(info->chat_template, "{% if tools %}x{% endif %}");
  EXPECT_EQ(info->revision, "0123456789abcdef0123456789abcdef01234567");
  // A negative context length and a hash that is no commit are each left unset, and the rest of
  // the information is still returned.
  const auto bare = read_hub_model_info(R"({"id":"a/b","gguf":{"context_length":-1},"sha":"xyz"})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->context_length);
  EXPECT_FALSE(bare->revision);
  EXPECT_FALSE(read_hub_model_info("[]"));
}

// What the hub says of a gate, in its list and its model information alike.
TEST(HubGates, FalseOrHowTheTermsAreAccepted) {
  const struct {
    // Raw JSON text, spliced into both replies below, so a string case has to carry its own
    // quotes.
    const char* value;
    std::optional<std::string> gated;
  } cases[] = {
      {"false", std::nullopt}, {R"("auto")", "auto"}, {R"("manual")", "manual"}, {"null", std::nullopt},
      // A gate of a kind not known yet, or the older boolean, is still a gate.
      {R"("review")", "manual"}, {"true", "manual"}, {"0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto list = read_hub_model_list(std::string(R"([{"id":"a/b","gated":)") + c.value + "}]");
    ASSERT_TRUE(list && list->size() == 1u);
    EXPECT_EQ((*list)[0].gated, c.gated);
    const auto info = read_hub_model_info(std::string(R"({"id":"a/b","gated":)") + c.value + "}");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->gated, c.gated);
  }
  EXPECT_EQ(read_hub_model_info(fixture::hub_model_info("a/b", 4096, "", std::string(40, '0'), "flux", "manual"))->gated,
            "manual");
}

TEST(HubRateLimit, TheSecondsUntilTheSpentPolicyResets) {
  // In the header, r is what remains of a policy and t the seconds until it resets. With "pages"
  // at r=10 and "api" at r=0 the answer is 217, from the spent policy and not the first one. If
  // none is spent a reset time is still given, as 40 shows. A missing, negative or overflowing t
  // gives nothing; the long number is beyond 64 bits.
  const struct {
    const char* header;
    std::optional<std::uint64_t> seconds;
  } cases[] = {
      {R"("api";r=0;t=217)", 217},
      {R"("api";r=499;t=40)", 40},
      {R"("pages";r=10;t=5, "api";r=0;t=217)", 217},
      {R"("api"; r=0; t=9)", 9},
      {R"("api";r=0)", std::nullopt},
      {R"("api";t=-3)", std::nullopt},
      {R"("api";t=99999999999999999999)", std::nullopt},
      {"", std::nullopt},
      {",;;=", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hub_rate_limit_reset(c.header), c.seconds) << c.header;
}

TEST(PageLinks, TheNextPageOnly) {
  // A comma inside the angle brackets belongs to the address, so the header cannot simply be split
  // at commas. The rel value may be unquoted or hold several words, and one of them must be
  // exactly "next": "nextish" does not count.
  const struct {
    const char* link;
    std::optional<std::string> next;
  } cases[] = {
      {R"(<https://hub.example/api/models/a/b/tree/main?recursive=true&cursor=ZXlK>; rel="next")",
       "https://hub.example/api/models/a/b/tree/main?recursive=true&cursor=ZXlK"},
      {R"(<https://h/p?page=9>; rel="last", <https://h/p?page=2>; rel="next")", "https://h/p?page=2"},
      {R"(<https://h/p?a=1,2>; rel=next)", "https://h/p?a=1,2"},
      {R"(<https://h/p>; rel="prev next")", "https://h/p"},
      {R"(<https://h/p>; rel="prev")", std::nullopt},
      {R"(<https://h/p>; rel="nextish")", std::nullopt},
      {"", std::nullopt},
      {"<unterminated; rel=\"next\"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(next_page_link(c.link), c.next) << c.link;
}

TEST(Quantisations, NamedInTheFileNameOrItsFolder) {
  // A name must stand apart from the text before it, so "modelq4_k_m" gives nothing. Where two
  // fit, as in "model-f16-Q4_0", the later one wins. The folder supplies the name when the file
  // has none, and the result is in upper case whatever the input. A size such as 128K is no
  // quantisation.
  const struct {
    const char* name;
    std::optional<std::string> quantisation;
  } cases[] = {
      {"qwen2.5-0.5b-instruct-q4_k_m.gguf", "Q4_K_M"},
      {"Llama-3.2-1B-Instruct-IQ2_XXS.gguf", "IQ2_XXS"},
      {"phi-2.Q8_0.gguf", "Q8_0"},
      {"gemma-3-4b-it-BF16.gguf", "BF16"},
      {"gpt-oss-20b-UD-Q3_K_XL.gguf", "Q3_K_XL"},
      {"Meta-Llama-3-70B-Q4_K_M-00001-of-00002.gguf", "Q4_K_M"},
      {"model-f16-Q4_0.gguf", "Q4_0"},
      {"gpt-oss-20b-MXFP4.gguf", "MXFP4"},
      {"Q8_0/Qwen3-32B-00001-of-00002.gguf", "Q8_0"},
      {"tinyllama.gguf", std::nullopt},
      {"Qwen3-8B-128K.gguf", std::nullopt},
      {"modelq4_k_m.gguf", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(quantisation_of(c.name), c.quantisation) << c.name;
}

TEST(SplitParts, PartsOfASplitFile) {
  // The ending is matched without regard to case, and the base keeps its folder, so equal file
  // names in different folders do not mix.
  const auto part = split_part_of("Q8_0/big-00002-of-00003.GGUF");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->base, "Q8_0/big");
  EXPECT_EQ(part->index, 2u);
  EXPECT_EQ(part->count, 3u);
  // Refused in turn: an index past the count, index zero, numbers that are not five digits long,
  // another file ending, and an empty base.
  for (const char* name : {"big-00004-of-00003.gguf", "big-00000-of-00003.gguf", "big-0001-of-0003.gguf",
                           "big-00001-of-00003.bin", "-00001-of-00003.gguf"})
    EXPECT_FALSE(split_part_of(name)) << name;
}

TEST(GgufFileSets, OneSetPerQuantisationWithTheProjector) {
  // Ten entries give two sets. Besides the incomplete split, the file without a digest, the text
  // file, the folder and imatrix.gguf yield no set, and projector files are attached to sets
  // instead of forming their own.
  const std::vector<HubFile> files{
      {"README.md", 10, std::nullopt, false},
      {"model-Q4_K_M.gguf", 400, digest_a, false},
      {"Q8_0", 0, std::nullopt, true},
      {"Q8_0/model-Q8_0-00002-of-00002.gguf", 300, digest_b, false},
      {"Q8_0/model-Q8_0-00001-of-00002.gguf", 300, digest_c, false},
      // A part missing: the set cannot load.
      {"model-Q2_K-00001-of-00003.gguf", 100, digest_a, false},
      {"mmproj-model-Q8_0.gguf", 50, digest_b, false},
      {"mmproj-model-f16.gguf", 90, digest_c, false},
      {"model-Q5_K_M.gguf", 500, std::nullopt, false},
      {"imatrix.gguf", 5, digest_a, false},
  };
  const auto sets = gguf_file_sets(files);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].label, "Q4_K_M");
  ASSERT_EQ(sets[0].weights.size(), 1u);
  EXPECT_EQ(sets[1].label, "Q8_0");
  ASSERT_EQ(sets[1].weights.size(), 2u);
  // The parts were listed second before first, so this shows they are put in order by their index.
  EXPECT_EQ(sets[1].weights[0].path, "Q8_0/model-Q8_0-00001-of-00002.gguf");
  EXPECT_EQ(sets[1].weights[1].path, "Q8_0/model-Q8_0-00002-of-00002.gguf");
  for (const auto& set : sets) {
    ASSERT_TRUE(set.projector);
    // Of the two projectors the f16 one is taken, and every set gets the same one, whatever its
    // own quantisation.
    EXPECT_EQ(set.projector->path, "mmproj-model-f16.gguf");
  }
  // Two sets of one quantisation are told apart by their names.
  const auto twins = gguf_file_sets({{"a-Q4_0.gguf", 1, digest_a, false}, {"b-Q4_0.gguf", 1, digest_b, false}});
  ASSERT_EQ(twins.size(), 2u);
  EXPECT_EQ(twins[0].label, "a-Q4_0");
  EXPECT_EQ(twins[1].label, "b-Q4_0");
  // Only the label changes for twins; the quantisation keeps its plain value.
  EXPECT_EQ(twins[1].quantisation, "Q4_0");
}

TEST(EngineReleases, AssetsWithTheirPublishedDigests) {
  const auto release = read_engine_release(fixture::engine_release(
      "b6500", {{"llama-b6500-bin-ubuntu-x64.tar.gz", 30, digest_a, "https://dl/t"},
                {"llama-b6500-bin-ubuntu-x64.zip", 20, digest_b, "https://dl/z"},
                {"llama-b6500-bin-macos-arm64.zip", 10, std::nullopt, "https://dl/m"}}));
  ASSERT_TRUE(release);
  EXPECT_EQ(release->tag, "b6500");
  ASSERT_EQ(release->assets.size(), 3u);
  EXPECT_FALSE(release->assets[2].sha256);
  // The zip is chosen although the tar archive comes first in the list, so the choice does not
  // depend on the order of assets.
  const ReleaseAsset* asset = cpu_build_asset(*release, "x86_64");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->name, "llama-b6500-bin-ubuntu-x64.zip");
  EXPECT_EQ(asset->sha256, digest_b);
  // The macOS arm64 asset must not answer a request for aarch64: the result is null when no
  // fitting build exists.
  EXPECT_FALSE(cpu_build_asset(*release, "aarch64"));

  // With no zip in the release, the tar archive is accepted.
  const auto tar_only = read_engine_release(
      fixture::engine_release("b7000", {{"llama-b7000-bin-ubuntu-x64.tar.gz", 30, digest_a, "https://dl/t"}}));
  ASSERT_TRUE(tar_only);
  ASSERT_TRUE(cpu_build_asset(*tar_only, "x86_64"));
  EXPECT_EQ(cpu_build_asset(*tar_only, "x86_64")->name, "llama-b7000-bin-ubuntu-x64.tar.gz");

  // A tag that looks like a path is refused, and the whole release with it.
  EXPECT_FALSE(read_engine_release(fixture::engine_release("../b1", {})));
  EXPECT_FALSE(read_engine_release(R"({"message":"Not Found"})"));
  const auto md5 = read_engine_release(R"({"tag_name":"b1","assets":[{"name":"a.zip","size":1,"digest":"md5:00",)"
                                       R"("browser_download_url":"https://dl/a"}]})");
  ASSERT_TRUE(md5);
  // A digest of another kind counts as none, but the asset itself stays in the list.
  EXPECT_FALSE(md5->assets.at(0).sha256);
}

}  // namespace public_listings_test
