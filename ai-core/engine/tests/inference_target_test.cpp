/*
 * Tests how a model id becomes a target of model, engine and profile, and how that target is then
 * identified and adjusted. Small builders return valid offers and a valid profile, and each test
 * changes a copy, so the changed field explains the result. The Resolution fixture adds the
 * installed offers, the saved profiles and a counting document builder, which resolve passes on in
 * their current state. The fingerprint tests compare digests of exact JSON text, so member order
 * and number spelling matter there.
 */
#include "ai-core/engine/inference_target.hpp"

#include <gtest/gtest.h>

#include "ai-core/catalog/catalog_rules.hpp"
#include "ai-core/json/record.hpp"
#include "ai-core/tests/test_helpers.hpp"

namespace tavrin {
namespace {

using test_helpers::parse;

Offer model_offer() {
  Offer offer;
  offer.id = "m1";
  offer.kind = "model";
  offer.name = "Model one";
  offer.version = "1.0.0";
  offer.sha256 = "aa";
  offer.download_url = "https://example.test/m1";
  offer.compatible_engines = {"e1", "e2"};
  offer.capabilities = {"chat", "tools"};
  // Twice the maximum in model_info below, so a test can tell which of the two limits was applied.
  offer.context = 32768;
  offer.model_info = ModelInfo{};
  offer.model_info->maximum_context = 16384;
  offer.model_info->model_id = "org/llm-7b";
  offer.model_info->quantization = "Q4_K_M";
  return offer;
}

// Platform and architecture stay unset, which makes the package fit whatever machine runs the
// tests.
Offer engine_offer(std::string id) {
  Offer offer;
  offer.id = std::move(id);
  offer.kind = "engine";
  offer.version = "2.1";
  offer.sha256 = "bb";
  offer.backend = "cuda";
  return offer;
}

// Valid for model_offer with engine_offer("e1"): the engine is compatible, the backend matches,
// and 8192 is within the model's maximum of 16384.
Profile cuda_profile() {
  Profile profile;
  profile.revision = 3;
  profile.engine = "e1";
  profile.backend = "cuda";
  profile.gpu_layers = 20;
  profile.context = 8192;
  profile.batch = 512;
  return profile;
}

InferenceTarget target() { return {model_offer(), engine_offer("e1"), cuda_profile(), std::nullopt}; }

// Digests below were computed with sha256sum over the documents in the comments.
TEST(ModelFingerprint, DigestOfTheCompactDocument) {
  // {"model":{"id":"m1","version":"1.0.0","sha256":"aa","llm":"org/llm-7b","quantization":"Q4_K_M"},
  //  "engine":{"id":"e1","version":"2.1","sha256":"bb","llm":null,"quantization":null},
  //  "profile":{"revision":3,"engine":"e1","backend":"cuda","device":null,"gpu_layers":20,"context":8192,
  //  "threads":0,"batch":512},"capabilities":["chat","tools"],"maximum_context":16384}
  EXPECT_EQ(model_fingerprint(target()), "95d66f62c369b835435da7679174c021ef1af0b5444249f56cbe519fcafe4c09");

  // Escapes, an offer without model details, GPU settings first, an empty capability list.
  InferenceTarget other = target();
  other.model.id = "m2";
  // Covers a quote, a backslash, a slash, a two-byte UTF-8 character, DEL, the control characters
  // with short escapes, and two without. Writing one of them differently would change the digest.
  other.model.version = "v\"\\/\xC3\xA9\x7F\b\t\n\f\r\x01\x1F";
  other.model.sha256 = "dd";
  other.model.capabilities.clear();
  // Without model_info the LLM id and quantization have no source, and the maximum context falls
  // back to the offer's own, set to 4096 on the next line.
  other.model.model_info.reset();
  other.model.context = 4096;
  // Filled by position: GPU settings, revision, engine, backend, device, GPU layers, context,
  // threads, batch. Reordering the fields of Profile would change the meaning of these values.
  other.profile = Profile{GpuSettings{{"maximum", 0}, {"custom", 12}}, 1, "e1", "auto", "CUDA0", 0, 4096, 8, 256};
  EXPECT_EQ(model_fingerprint(other), "5d1f92c336fad2053b0cac8f57e6f8e5139e8c0ff77b9538609c28511f7c6389");
}

TEST(ModelFingerprint, QualificationTakesThePlaceOfTheCapabilities) {
  InferenceTarget qualified = target();
  // ..."maximum_context":16384,"qualification":{"sha256":"cc","score":0.5,"big":1.5e16,"tiny":1e-7,"whole":2.0}}
  qualified.qualification = parse(
      R"({"state":"qualified","effective_identity":{"sha256":"cc","score":0.5,"big":1.5e16,"tiny":1e-7,"whole":2.0}})");
  EXPECT_EQ(model_fingerprint(qualified), "160dc841b72d42f08c7158e6ac39549850aa640705df8f1ee579ca2e3980e19b");
  // ..."maximum_context":16384,"qualification":{"state":"pending","reason":null}}
  qualified.qualification = parse(R"({"state":"pending"})");
  EXPECT_EQ(model_fingerprint(qualified), "f0b4818efa472782cae7c6f53f89331777ab1ad5cf6338160487a45415be6280");
  // Not an object: both members null, which differs from the document above.
  qualified.qualification = parse("[1]");
  const auto of_array = model_fingerprint(qualified);
  qualified.qualification = parse("{}");
  EXPECT_EQ(model_fingerprint(qualified), of_array);
  // A qualification without usable members still differs from having none, since its presence
  // replaces the capabilities in the document.
  EXPECT_NE(of_array, model_fingerprint(target()));
}

// Where a file is downloaded from, its license and its artifact list do not affect the
// fingerprint, while the profile's revision and context do.
TEST(ModelFingerprint, FollowsWhatItDescribesOnly) {
  const auto base = model_fingerprint(target());
  EXPECT_EQ(model_fingerprint(target()), base);
  InferenceTarget changed = target();
  changed.model.download_url = "https://mirror.test/m1";
  changed.model.license = "other";
  changed.model.artifacts.push_back({"weights.gguf", 1, "ff", std::nullopt});
  EXPECT_EQ(model_fingerprint(changed), base);
  changed.profile.revision = 4;
  EXPECT_NE(model_fingerprint(changed), base);
  // Starting again from target() leaves the context as the one difference from base.
  changed = target();
  changed.profile.context = 4096;
  EXPECT_NE(model_fingerprint(changed), base);
}

TEST(InferenceIdentity, MembersAndNulls) {
  EXPECT_EQ(json::write_compact(inference_identity_value(model_offer())),
            R"({"id":"m1","version":"1.0.0","sha256":"aa","llm":"org/llm-7b","quantization":"Q4_K_M"})");
  Offer no_quantization = model_offer();
  no_quantization.model_info->quantization.reset();
  // A missing quantization is written as null and not left out, so the members stay the same for
  // every offer compared here.
  EXPECT_EQ(json::write_compact(inference_identity_value(no_quantization)),
            R"({"id":"m1","version":"1.0.0","sha256":"aa","llm":"org/llm-7b","quantization":null})");
}

// The maximum in model_info comes first. The offer's context is used both when that member is
// empty and when model_info is missing altogether.
TEST(ModelMaximumContext, DetailsWinWhenGiven) {
  Offer offer = model_offer();
  EXPECT_EQ(model_maximum_context(offer), 16384u);
  offer.model_info->maximum_context.reset();
  EXPECT_EQ(model_maximum_context(offer), 32768u);
  offer.model_info.reset();
  EXPECT_EQ(model_maximum_context(offer), 32768u);
}

// The key is the text of the three records itself, not a digest, so two targets share a key when
// their records are written alike. A changed revision is enough to give another key.
TEST(EngineIdentityKey, CompactRecordsInOrder) {
  const InferenceTarget t = target();
  const auto key = engine_identity_key(t);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, R"({"model":)" + json::write_compact(offer_to_json_value(t.model)) + R"(,"engine":)" +
                      json::write_compact(offer_to_json_value(t.engine)) + R"(,"profile":)" +
                      json::to_compact(t.profile) + "}");
  InferenceTarget revised = t;
  revised.profile.revision = 4;
  EXPECT_NE(engine_identity_key(revised).value(), *key);
  // A number JSON cannot carry would be written as null and share a key.
  InferenceTarget broken = t;
  broken.model.model_info->qualification = json::Object{{"score", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(engine_identity_key(broken).error(), (ApiError{"STORAGE_UNAVAILABLE", 500}));
}

// No window keeps the profile's 8192. The upper bound is the model's 16384 and not the offer's
// 32768, as 16385 is already refused, and too small a window is reported as an invalid profile.
TEST(RequestedContextWindow, Table) {
  const struct {
    std::optional<std::uint32_t> window;
    std::uint32_t context;  // 0: refused
    std::string code;
  } cases[] = {
      {std::nullopt, 8192, ""},
      {16384, 16384, ""},  // equal to the maximum
      {16385, 0, "CONTEXT_WINDOW_EXCEEDS_MODEL"},
      {300, 0, "INVALID_PROFILE"},
      {512, 512, ""},
      {1000, 1000, ""},  // used exactly, not rounded
  };
  for (const auto& c : cases) {
    // A new target for each row, so no window carries over into the next.
    const auto result = apply_requested_context_window(target(), c.window);
    if (c.code.empty()) {
      ASSERT_TRUE(result) << c.context;
      EXPECT_EQ(result->profile.context, c.context);
    } else {
      ASSERT_FALSE(result) << c.code;
      EXPECT_EQ(result.error(), (ApiError{c.code, 400}));
    }
  }
}

// An unset platform or architecture places no limit; a set one must match exactly, including case.
// The accepted "linux" row expects the tests to run on Linux.
TEST(OfferFitsMachine, OwnPlatformAndArchitecture) {
  Offer offer = engine_offer("e1");
  EXPECT_TRUE(offer_fits_machine(offer));
  offer.platform = "linux";
  offer.architecture = std::string(own_architecture());
  EXPECT_TRUE(offer_fits_machine(offer));
  offer.platform = "windows";
  EXPECT_FALSE(offer_fits_machine(offer));
  offer.platform = "Linux";
  EXPECT_FALSE(offer_fits_machine(offer));
  // With the platform unset again, the refusal below can come from the architecture alone.
  offer.platform.reset();
  // Picks whichever of the two names is not this machine's own.
  offer.architecture = own_architecture() == "x86_64" ? "aarch64" : "x86_64";
  EXPECT_FALSE(offer_fits_machine(offer));
}

// GoogleTest builds a new fixture object for each test, so changes to these lists do not leak.
// Tests address the offers by position: 0 is the model, 1 and 2 are the engines e1 and e2.
struct Resolution : ::testing::Test {
  std::vector<Offer> installed{model_offer(), engine_offer("e1"), engine_offer("e2")};
  Profiles profiles;
  int documents_built = 0;
  // Returns a recognizable document naming the model and counts the calls, so a test can see
  // whether the document was built as well as what became of it.
  CapabilityDocumentBuilder builder = [this](const InferenceTarget& target) {
    ++documents_built;
    return json::Value(json::Object{{"for", target.model.id}});
  };
  Result<InferenceTarget> resolve(std::string_view id = "m1") {
    return resolve_model_and_engine(installed, profiles, id, builder);
  }
};

TEST_F(Resolution, DefaultProfileWithTheFirstInstalledCompatibleEngine) {
  // The model now lists e2 first, yet e1 is chosen: the order of the installed offers decides, not
  // the order of compatible_engines.
  installed[0].compatible_engines = {"e2", "e1"};
  const auto t = resolve();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->engine.id, "e1");
  EXPECT_EQ(t->model, installed[0]);
  EXPECT_EQ(t->profile, (Profile{std::nullopt, 1, "e1", "auto", std::nullopt, 0, 8192, 0, 512}));
  EXPECT_FALSE(t->qualification);
  // This offer does not have the files distribution, so the builder must not be called.
  EXPECT_EQ(documents_built, 0);
  // The default context follows the model's own, capped at 8192.
  installed[0].context = 4096;
  // The offer's 4096 is used although model_info still allows 16384.
  EXPECT_EQ(resolve()->profile.context, 4096u);
}

TEST_F(Resolution, EnginesForOtherMachinesArePassedOver) {
  installed[1].platform = "windows";
  EXPECT_EQ(resolve()->engine.id, "e2");
  // Both engines are now for other machines, and this gives the same error as having no engine
  // installed.
  installed[2].architecture = "sparc";
  EXPECT_EQ(resolve().error(), (ApiError{"ENGINE_NOT_INSTALLED", 503}));
  // Also when a saved profile names it.
  profiles["m1"] = cuda_profile();
  EXPECT_EQ(resolve().error(), (ApiError{"ENGINE_NOT_INSTALLED", 503}));
}

TEST_F(Resolution, Failures) {
  // An id that exists but belongs to an engine is treated like an unknown one.
  EXPECT_EQ(resolve("e1").error(), (ApiError{"MODEL_NOT_INSTALLED", 400}));
  EXPECT_EQ(resolve("nope").error(), (ApiError{"MODEL_NOT_INSTALLED", 400}));

  Profile saved = cuda_profile();
  saved.context = 16385;  // above model_info's 16384, below the offer's 32768
  profiles["m1"] = saved;
  EXPECT_EQ(resolve().error(), (ApiError{"MODEL_ENGINE_INCOMPATIBLE", 400}));
  saved.context = 16384;
  profiles["m1"] = saved;
  EXPECT_TRUE(resolve());

  // An engine that is installed but not listed by the model is incompatible (400), while one that
  // is not installed at all is reported as such (503).
  installed.push_back(engine_offer("e3"));
  saved.engine = "e3";  // installed, not compatible
  profiles["m1"] = saved;
  EXPECT_EQ(resolve().error(), (ApiError{"MODEL_ENGINE_INCOMPATIBLE", 400}));
  saved.engine = "gone";
  profiles["m1"] = saved;
  EXPECT_EQ(resolve().error(), (ApiError{"ENGINE_NOT_INSTALLED", 503}));

  // Back to the valid profile, so that the backend alone is wrong and the earlier engine name
  // plays no part.
  saved = cuda_profile();
  saved.backend = "vulkan";  // e1 is a plain cuda package
  profiles["m1"] = saved;
  EXPECT_EQ(resolve().error(), (ApiError{"MODEL_ENGINE_INCOMPATIBLE", 400}));
  saved.backend = "cuda";
  saved.batch = 1;
  profiles["m1"] = saved;
  EXPECT_EQ(resolve().error(), (ApiError{"INVALID_PROFILE", 400}));

  profiles.clear();
  // Keeps only the model, leaving no engine for the default profile to choose.
  installed.resize(1);
  EXPECT_EQ(resolve().error(), (ApiError{"ENGINE_NOT_INSTALLED", 503}));
}

TEST_F(Resolution, FileDistributionModelsGetTheirCapabilityDocument) {
  installed[0].distribution = std::string(files_distribution);
  const auto t = resolve();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->qualification, json::Value(json::Object{{"for", "m1"}}));
  EXPECT_EQ(documents_built, 1);
  // Another distribution text does not count as the files one, so no qualification is attached.
  installed[0].distribution = "other";
  EXPECT_FALSE(resolve()->qualification);
}

// The entry pairs the model's id with the profile that resolving it yields, here the saved one
// unchanged. An offer that is no model, or a model that cannot be resolved, gives no entry instead
// of an error.
TEST_F(Resolution, EffectiveProfileEntries) {
  profiles["m1"] = cuda_profile();
  const auto entry = effective_profile_entry(installed, profiles, installed[0], builder);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->first, "m1");
  EXPECT_EQ(entry->second, cuda_profile());
  EXPECT_FALSE(effective_profile_entry(installed, profiles, installed[1], builder));
  installed.resize(1);
  EXPECT_FALSE(effective_profile_entry(installed, {}, installed[0], builder));
}

}  // namespace
}  // namespace tavrin
