/*
 * Checks what build_move_inventory lists before components move to a new root, what makes it
 * refuse, and how plan_storage_change forms its token. The fixture installs one model in a fresh
 * data directory and resolves a separate new root, and the tests then change the disk or the
 * arguments before asking for the inventory. The refusal cases share that fixture: each spoils one
 * thing and expects one exact error. The remaining tests cover reserved locations and different
 * spellings of the same root.
 */
#include "ai-server/component_storage/move_inventory.hpp"

#include <gtest/gtest.h>

#include "ai-server/component_storage/storage_plan.hpp"
#include "ai-server/component_storage/tests/storage_fixture.hpp"

namespace tavrin::server {
namespace {

namespace fs = std::filesystem;
using namespace storage_testing;
using tavrin::testing::read_file;
using tavrin::testing::temp_folder;
using tavrin::testing::write_file;

// Starts from a state in which the inventory succeeds, so that a refusal in a derived test comes
// from what that test changed.
class Inventory : public ::testing::Test {
 protected:
  void SetUp() override {
    model = make_offer("m1", "model", model_files);
    install_component(fixture.root(), model, model_files);
    new_root = *resolve_storage_root(*fixture.paths, temp_folder("inventory").string());
  }

  // Reads new_root at the time of the call, so a test can replace it first.
  Result<std::vector<journal::Entry>> inventory() { return build_move_inventory(*fixture.paths, new_root, {model}); }

  fs::path model_dir() const { return fixture.root() / "models/m1"; }

  StorageFixture fixture;
  Offer model;
  fs::path new_root;
};

TEST_F(Inventory, ListsEveryFileWithItsDigestAndTheCacheFiles) {
  const fs::path cache = fixture.data / "downloads" / ("m1-" + model.sha256 + ".part");
  write_file(cache, "half");
  auto entries = inventory();
  ASSERT_TRUE(entries) << entries.error().code;
  ASSERT_EQ(entries->size(), 1u);
  const journal::Entry& entry = entries->front();
  EXPECT_EQ(entry.key, "models/m1");
  // The source is recorded in canonical form, so the expectation resolves the model folder as
  // well; a temporary folder reached through a link would otherwise not match.
  EXPECT_EQ(entry.source, fs::canonical(model_dir()).string());
  std::vector<std::string> paths;
  for (const auto& file : entry.files) paths.push_back(file.path);
  // The files come sorted by path, which puts offer.json first; the checks of files[0] below
  // depend on that. It is no artifact of the offer, so its digest and size are compared with the
  // text on disk.
  EXPECT_EQ(paths, (std::vector<std::string>{"offer.json", "sub/template.txt", "weights.gguf"}));
  const std::string offer_text = read_file(model_dir() / "offer.json");
  EXPECT_EQ(entry.files[0].sha256, sha256_hex(offer_text));
  EXPECT_EQ(entry.files[0].bytes, offer_text.size());
  ASSERT_EQ(entry.caches.size(), 1u) << "the data directory is the root: its downloads folder counts once";
  EXPECT_EQ(entry.caches[0].first, (fs::canonical(fixture.data) / "downloads").string());
  // The cache file holds just the four bytes "half", yet the entry carries 4096 bytes and the
  // package digest. The inventory therefore records what the offer promises for the download, not
  // what the file contains now.
  EXPECT_EQ(entry.caches[0].second, (journal::File{"m1-" + model.sha256 + ".part", model.download_bytes, model.sha256}));
}

// Passing the current root as the new one is a success with nothing to do, not an error.
TEST_F(Inventory, AComponentAlreadyInTheNewRootDoesNotMove) {
  auto entries = build_move_inventory(*fixture.paths, fs::canonical(fixture.root()), {model});
  ASSERT_TRUE(entries) << entries.error().code;
  EXPECT_TRUE(entries->empty());
}

// One way to break the starting state. spoil gets the model's folder, the new root and the offer;
// error is compared whole, so the status must match as well as the code.
struct SpoilCase {
  std::string name;
  std::function<void(const fs::path& model_dir, const fs::path& new_root, const Offer& offer)> spoil;
  ApiError error;
};

class InventoryRefusal : public Inventory, public ::testing::WithParamInterface<SpoilCase> {};

TEST_P(InventoryRefusal, StopsAtTheFirstProblem) {
  GetParam().spoil(model_dir(), new_root, model);
  // spoil receives the root as a const reference and cannot replace it, so this case is handled
  // here by name. Resolving the path has to succeed, since the refusal under test belongs to the
  // inventory.
  if (GetParam().name == "NewRootInsideTheModel") new_root = *resolve_storage_root(*fixture.paths, (model_dir() / "inner").string());
  auto entries = inventory();
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InventoryRefusal,
    ::testing::Values(
        SpoilCase{"ExtraFile", [](const fs::path& m, const fs::path&, const Offer&) { write_file(m / "run.log", "x"); },
                  {"COMPONENT_UNMANAGED_FILES", 409}},
        SpoilCase{"MissingArtifact",
                  [](const fs::path& m, const fs::path&, const Offer&) { fs::remove(m / "weights.gguf"); },
                  {"INTEGRITY_FAILED", 400}},
        SpoilCase{"ArtifactOfAnotherSize",
                  [](const fs::path& m, const fs::path&, const Offer&) { write_file(m / "weights.gguf", "short"); },
                  {"INTEGRITY_FAILED", 400}},
        SpoilCase{"OfferOfAnotherPackage",
                  [](const fs::path& m, const fs::path&, const Offer& o) {
                    // The file stays valid JSON with the same id, and only the package digest
                    // differs. That is reported as changed storage, apart from the corrupt
                    // manifest and the failed integrity check of the other cases.
                    Offer other = o;
                    other.sha256 = std::string(64, 'b');
                    write_file(m / "offer.json", json::to_pretty(other));
                  },
                  {"COMPONENT_STORAGE_CHANGED", 409}},
        SpoilCase{"OfferNotJson",
                  [](const fs::path& m, const fs::path&, const Offer&) { write_file(m / "offer.json", "{"); },
                  {"INSTALLED_MANIFEST_CORRUPT", 400}},
        SpoilCase{"NoOffer", [](const fs::path& m, const fs::path&, const Offer&) { fs::remove(m / "offer.json"); },
                  {"STORAGE_UNAVAILABLE", 500}},
        SpoilCase{"LinkInside",
                  [](const fs::path& m, const fs::path&, const Offer&) {
                    // The link sits in a folder the model owns but leads out of it, so following
                    // it would take foreign files into the move.
                    fs::create_directory_symlink("/tmp", m / "sub/elsewhere");
                  },
                  {"INVALID_COMPONENT_LOCATION", 400}},
        SpoilCase{"ForeignFolderInTheNewRoot",
                  [](const fs::path&, const fs::path& r, const Offer&) { fs::create_directories(r / "models/other"); },
                  {"COMPONENT_STORAGE_CONFLICT", 409}},
        SpoilCase{"StrayFileInTheNewRoot",
                  [](const fs::path&, const fs::path& r, const Offer&) { write_file(r / "engines/readme", ""); },
                  {"COMPONENT_STORAGE_CONFLICT", 409}},
        SpoilCase{"NewRootInsideTheModel", [](const fs::path&, const fs::path&, const Offer&) {},
                  {"INVALID_COMPONENT_LOCATION", 400}}),
    [](const auto& info) { return info.param.name; });

// Unmanaged files stop a move, as in the ExtraFile case, but folders without files do not.
TEST_F(Inventory, AnEmptyExtraFolderIsAccepted) {
  fs::create_directories(model_dir() / "empty/deeper");
  EXPECT_TRUE(inventory());
}

// "MODELS" is refused although a case-sensitive file system would treat it as a different folder
// from "models". The data directory itself and a folder inside models remain allowed.
TEST_F(Inventory, ReservedFoldersIgnoreLetterCase) {
  const fs::path data = fs::canonical(fixture.data);
  for (const fs::path& refused : {data / "MODELS", data / "tls", data / "Firewall-Plans", data / "downloads"})
    EXPECT_EQ(check_location_not_reserved(*fixture.paths, refused).error().code, "INVALID_COMPONENT_LOCATION")
        << refused;
  EXPECT_TRUE(check_location_not_reserved(*fixture.paths, data));
  EXPECT_TRUE(check_location_not_reserved(*fixture.paths, data / "models/inner"));
}

TEST_F(Inventory, ThePlanTokenFollowsTheLayoutTheRootAndTheComponents) {
  auto plan = plan_storage_change(*fixture.paths, new_root, {model});
  ASSERT_TRUE(plan) << plan.error().code;
  EXPECT_EQ((*plan)["moving_components"].as_uint64(), 1u);
  // 3000 bytes of weights, 11 of template and the size of offer.json, which counts because it
  // moves too.
  EXPECT_EQ((*plan)["bytes"].as_uint64(),
            model_files.at("weights.gguf").size() + model_files.at("sub/template.txt").size() +
                fs::file_size(model_dir() / "offer.json"));
  EXPECT_TRUE((*plan)["can_move"].as_bool());
  const std::string token(plan->at("plan_token").as_string());
  EXPECT_EQ(token.size(), 64u);

  // Its input, written out: the compact layout, the root and the offers.
  const std::string input = R"({"layout":)" + json::write_compact(layout_to_json_value(fixture.paths->storage)) +
                            R"(,"root":")" + new_root.string() + R"(","offers":[)" + json::to_compact(model) + "]}";
  // Rebuilding the input by hand pins its exact bytes: another field order or spacing would give a
  // different token.
  EXPECT_EQ(token, sha256_hex(input));

  // Same arguments, same token. After that one input changes at a time: first the component list,
  // then the layout revision, which is raised in memory only.
  auto again = plan_storage_change(*fixture.paths, new_root, {model});
  EXPECT_EQ(again->at("plan_token"), plan->at("plan_token"));
  auto without = plan_storage_change(*fixture.paths, new_root, {});
  EXPECT_NE(without->at("plan_token"), plan->at("plan_token"));
  fixture.paths->storage.revision += 1;
  auto later = plan_storage_change(*fixture.paths, new_root, {model});
  EXPECT_NE(later->at("plan_token"), plan->at("plan_token"));
}

// Equal results matter because the root's text goes into the plan token; two spellings of one
// folder would otherwise give two tokens.
TEST_F(Inventory, ATrailingSeparatorResolvesToTheSameRoot) {
  auto plain = resolve_storage_root(*fixture.paths, new_root.string());
  auto trailing = resolve_storage_root(*fixture.paths, new_root.string() + "/");
  auto doubled = resolve_storage_root(*fixture.paths, new_root.string() + "//.");
  ASSERT_TRUE(plain && trailing && doubled);
  EXPECT_EQ(*plain, *trailing);
  EXPECT_EQ(*plain, *doubled);
}

}  // namespace
}  // namespace tavrin::server
