/*
 * Checks how repository files and release assets become offers that the catalog can list and
 * install. A hub model, its file tree and the facts from its header go in together, and one offer
 * per quantisation comes out, with its address, digest, size class and capabilities derived from
 * them. Facts that are absent must stay visibly unknown, while a context outside the supported
 * range is refused or capped. Further tests cover the encoding of addresses, the forming of ids
 * and the engine offer, which is refused when its build or digest is missing.
 */
#include "ai-core/catalog/public_offers.hpp"

#include <gtest/gtest.h>

#include "ai-core/catalog/catalog_rules.hpp"

using namespace tavrin;

namespace public_offers_test {

const std::string digest_a(64, 'a');
const std::string digest_b(64, 'b');
const std::string digest_c(64, 'c');
constexpr std::uint64_t gib = 1ull << 30;

const HubModel qwen{"Qwen/Qwen2.5-0.5B-Instruct-GGUF", 91234, 120, "apache-2.0"};
// One single-file quantisation, one split in two and a projector shared by both, which is enough
// to make two offers with different sizes.
const std::vector<HubFile> vision_tree{
    {"qwen2.5-0.5b-instruct-q4_k_m.gguf", 400'000'000, digest_a, false},
    {"Q8_0/qwen-Q8_0-00001-of-00002.gguf", 3 * gib, digest_b, false},
    {"Q8_0/qwen-Q8_0-00002-of-00002.gguf", 3 * gib, digest_c, false},
    {"mmproj-qwen-f16.gguf", 200'000'000, digest_c, false},
};
// The commit is given in full because two values come from it: the download address uses all of it
// and the version its first 12 characters.
const HubModelFacts facts{32768, true, "0123456789abcdef0123456789abcdef01234567"};

TEST(HubModelOffers, OneOfferPerQuantisationWithWhatItsHeaderTells) {
  const auto offers = hub_model_offers(qwen, vision_tree, facts, "https://hub.example", {"llama.cpp-b6500"});
  ASSERT_EQ(offers.size(), 2u);
  const Offer& small = offers[0];
  EXPECT_EQ(small.id, "Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q4_K_M");
  EXPECT_EQ(small.kind, "model");
  EXPECT_EQ(small.name, "Qwen/Qwen2.5-0.5B-Instruct-GGUF \u00b7 Q4_K_M");
  EXPECT_EQ(small.version, "0123456789ab");
  // The revision listed is the one downloaded, whatever the repository becomes meanwhile.
  EXPECT_EQ(small.download_url,
            "https://hub.example/Qwen/Qwen2.5-0.5B-Instruct-GGUF/resolve/0123456789abcdef0123456789abcdef01234567/");
  EXPECT_FALSE(small.gated);
  // The projector counts as part of the download: 400,000,000 for the weights and 200,000,000 for
  // the projector.
  EXPECT_EQ(small.download_bytes, 600'000'000u);
  ASSERT_EQ(small.artifacts.size(), 2u);
  EXPECT_EQ(small.artifacts[0], (Artifact{"qwen2.5-0.5b-instruct-q4_k_m.gguf", 400'000'000, digest_a, std::nullopt}));
  EXPECT_EQ(small.weights, "qwen2.5-0.5b-instruct-q4_k_m.gguf");
  EXPECT_EQ(small.projector, "mmproj-qwen-f16.gguf");
  // "vision" goes with the projector and "tools" with the flag in the facts; the next test has
  // neither and gets "text" alone.
  EXPECT_EQ(small.capabilities, (std::vector<std::string>{"text", "tools", "vision"}));
  EXPECT_EQ(small.compatible_engines, (std::vector<std::string>{"llama.cpp-b6500"}));
  EXPECT_EQ(small.context, 32768u);
  EXPECT_EQ(small.license, "apache-2.0");
  EXPECT_EQ(small.distribution, "hub-files");
  ASSERT_TRUE(small.model_info);
  EXPECT_EQ(small.model_info->maximum_context, 32768u);
  EXPECT_EQ(small.model_info->model_id, "Qwen/Qwen2.5-0.5B-Instruct-GGUF");
  EXPECT_EQ(small.model_info->quantization, "Q4_K_M");
  EXPECT_EQ(small.model_info->tier, "mini");
  // The memory needed is the download size plus one GiB, here 600,000,000 + 1,073,741,824 =
  // 1,673,741,824 bytes.
  EXPECT_EQ(small.model_info->minimum_ram_bytes, 600'000'000u + gib);
  const auto& provenance = small.model_info->evidence_documents.at("provenance");
  EXPECT_EQ(provenance.at("downloads"), 91234);
  EXPECT_EQ(provenance.at("repository"), "Qwen/Qwen2.5-0.5B-Instruct-GGUF");
  EXPECT_TRUE(validate_offer(small));

  // A split file is one offer of all its parts, in order, its class by their sum.
  const Offer& split = offers[1];
  EXPECT_EQ(split.id, "Qwen--Qwen2.5-0.5B-Instruct-GGUF-Q8_0");
  // Two parts and the projector. The weights name only the first part, and the other follows it in
  // the list.
  ASSERT_EQ(split.artifacts.size(), 3u);
  EXPECT_EQ(split.weights, "Q8_0/qwen-Q8_0-00001-of-00002.gguf");
  EXPECT_EQ(split.artifacts[1].path, "Q8_0/qwen-Q8_0-00002-of-00002.gguf");
  // The two parts and the projector come to 6,642,450,944 bytes, which puts this offer in a higher
  // class than the 600,000,000 of the small one.
  EXPECT_EQ(split.model_info->tier, "basic");
  // The digest of the offer follows every file of it.
  EXPECT_NE(split.sha256, small.sha256);
  auto other = vision_tree;
  // Only the second part changes, a file that is not named as the weights, and the digest of the
  // whole offer still has to move.
  other[2].sha256 = digest_a;
  EXPECT_NE(hub_model_offers(qwen, other, facts, "https://hub.example", {"e"})[1].sha256, split.sha256);
}

TEST(HubModelOffers, WhatTheHeaderDoesNotTellStaysUnknown) {
  const std::vector<HubFile> text_only{{"tiny-Q4_0.gguf", 1000, digest_a, false}};
  const auto unknown = hub_model_offers(qwen, text_only, HubModelFacts{}, "http://127.0.0.1:9", {});
  ASSERT_EQ(unknown.size(), 1u);
  // A context of 0 stands for unknown. With no commit known, the version and the address both fall
  // back to the branch main.
  EXPECT_EQ(unknown[0].context, 0u);
  EXPECT_FALSE(unknown[0].model_info->maximum_context);
  EXPECT_EQ(unknown[0].capabilities, (std::vector<std::string>{"text"}));
  EXPECT_EQ(unknown[0].version, "main");
  EXPECT_EQ(unknown[0].download_url, "http://127.0.0.1:9/Qwen/Qwen2.5-0.5B-Instruct-GGUF/resolve/main/");
  EXPECT_TRUE(validate_offer(unknown[0]));
  // A gated repository's offer says so, with how its terms are accepted.
  const auto gated = hub_model_offers(qwen, text_only, HubModelFacts{4096, false, std::nullopt, "manual"}, "h", {});
  ASSERT_EQ(gated.size(), 1u);
  EXPECT_EQ(gated[0].gated, "manual");
  EXPECT_NE(offer_file_text(gated[0]).find(R"("gated": "manual")"), std::string::npos);
  // An offer without a gate leaves the member out of its text instead of writing null.
  EXPECT_EQ(offer_file_text(unknown[0]).find("gated"), std::string::npos);
  // Writing and reading back must give an equal offer, so the gate survives storage.
  EXPECT_EQ(deserialize_offer(offer_file_text(gated[0])), gated[0]);
  // Trained with less than the least the server runs: nothing to offer.
  EXPECT_TRUE(hub_model_offers(qwen, text_only, HubModelFacts{256, false, std::nullopt}, "h", {}).empty());
  // Beyond the most it runs: offered at the most.
  EXPECT_EQ(hub_model_offers(qwen, text_only, HubModelFacts{1'048'576, false, std::nullopt}, "h", {})[0].context,
            262'144u);
}

TEST(HubAddresses, FilePathsArePercentEncodedAndIdsStayIds) {
  // A slash in a file path separates folders and stays, while one inside a revision, as in the
  // next check, becomes %2F so that it remains a single segment of the address.
  EXPECT_EQ(hub_file_address("https://hub.example", "a/b", "main", "Q8_0/my model#1%.gguf"),
            "https://hub.example/a/b/resolve/main/Q8_0/my%20model%231%25.gguf");
  EXPECT_EQ(hub_file_address("https://hub.example", "a/b", "refs/pr/1", "m.gguf"),
            "https://hub.example/a/b/resolve/refs%2Fpr%2F1/m.gguf");
  // The slash turns into two dashes, and characters not allowed in an id, here the space and the
  // plus sign, into underscores.
  EXPECT_EQ(hub_offer_id("a/b", "my model+x"), "a--b-my_model_x");
  // The repository part alone takes 90 + 2 + 90 = 182 characters, more than the 128 allowed. A
  // plain cut would drop the quantisation and give both offers the same id, so the shortened id
  // must still depend on the full text.
  const std::string long_id = hub_offer_id(std::string(90, 'o') + "/" + std::string(90, 'n'), "Q4_K_M");
  EXPECT_EQ(long_id.size(), 128u);
  EXPECT_TRUE(is_valid_component_id(long_id));
  EXPECT_NE(long_id, hub_offer_id(std::string(90, 'o') + "/" + std::string(90, 'n'), "Q5_K_M"));
}

TEST(ReleaseEngineOffer, TheCpuBuildWithItsDigestOrARefusal) {
  // Not const, because the digest is taken away further down. The Windows build is there to show
  // that it is passed over.
  EngineRelease release{"b6500",
                        {{"llama-b6500-bin-ubuntu-x64.zip", 20'000'000, digest_a, "https://dl.example/llama.zip"},
                         {"llama-b6500-bin-win-cpu-x64.zip", 1, std::nullopt, "https://dl.example/w.zip"}}};
  const auto offer = release_engine_offer(release, "x86_64");
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer->id, "llama.cpp-b6500");
  EXPECT_EQ(offer->version, "b6500");
  EXPECT_EQ(offer->platform, "linux");
  EXPECT_EQ(offer->architecture, "x86_64");
  EXPECT_EQ(offer->download_url, "https://dl.example/llama.zip");
  EXPECT_EQ(offer->sha256, digest_a);
  EXPECT_EQ(offer->executable, "runtime/llama-server");
  EXPECT_EQ(offer->distribution, "release-engine");
  EXPECT_TRUE(is_release_archive_offer(*offer));
  EXPECT_EQ(release_engine_offer(release, "aarch64").error(), "ENGINE_ASSET_MISSING");
  // The build is still there but can no longer be checked, so the answer is an error of its own
  // instead of an offer without a digest.
  release.assets[0].sha256.reset();
  EXPECT_EQ(release_engine_offer(release, "x86_64").error(), "ENGINE_DIGEST_MISSING");
}

}  // namespace public_offers_test
