/*
 * Runs the catalog refresh against a local service that serves lists, manifests, documents and
 * signatures, and checks the offers or the error code that comes out. A test publishes releases
 * through the fixture, lists their entries, may then replace single answers, and refreshes. The
 * later tests put offers into the shared state as installed models and check that a refresh
 * updates memory and offer.json together. That state is guarded by a mutex, which the tests take
 * for each access and release before they refresh.
 */
#include "ai-server/catalog/keldo.hpp"

#include <gtest/gtest.h>

#include "ai-core/tokens.hpp"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include "ai-server/catalog/distribution.hpp"
#include "ai-server/startup/storage.hpp"
#include "ai-server/catalog/tests/catalog_service_support.hpp"

namespace tavrin::testing {
namespace {

using namespace tavrin::server;
using test_support::EngineRelease;
using test_support::ModelRelease;
using test_support::Resource;

// A loopback port that nothing listens on.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor closes on return, so connecting to that
  // number is refused.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::string code_of(const Result<Catalog>& result) { return result ? std::string("OK") : result.error().code; }

// refresh builds a catalog and returns it, while load also keeps a successful one in the shared
// state. Both run a coroutine to its end, so a test can look at the result at once.
class KeldoRefresh : public CatalogServiceTest {
 protected:
  Result<Catalog> refresh() { return run_sync(refresh_keldo_catalog(state)); }
  Result<Catalog> load() { return run_sync(load_catalog(state)); }

  // One engine and one model release on the service, both listed.
  void publish(EngineRelease engine = {}, ModelRelease model = {}) {
    // The releases go up first because put_lists needs the entries they return. It takes the
    // models before the engines.
    auto engine_entry = fixture.put_engine(engine);
    auto model_entry = fixture.put_model(model);
    fixture.put_lists({model_entry}, {engine_entry});
  }

  std::string folder_url(const ModelRelease& model = {}) {
    return fixture.base() + test_support::model_release_folder(model.model, model.version);
  }
};

// Follows one full release set through to its offers. Engines come first in the order they were
// listed, then models, which is why the indexes below are 0, 1 and 2.
TEST_F(KeldoRefresh, OffersAsTheReleasesDescribeThem) {
  EngineRelease gpu;
  gpu.engine = "llama-gpu";
  gpu.files.push_back({"runtime/libggml-cuda.so", "cuda runtime", 420});
  auto cpu_entry = fixture.put_engine(EngineRelease{});
  auto gpu_entry = fixture.put_engine(gpu);
  ModelRelease model;
  model.files.push_back({"model/mmproj-a.gguf", "projector"});
  // Part of the signed manifest but outside the folders an offer draws from. Such a file is left
  // out and does not fail the release.
  model.files.push_back({"bin/tool", "not offered"});
  auto model_entry = fixture.put_model(model);
  fixture.put_lists({model_entry}, {cpu_entry, gpu_entry});

  auto catalog = refresh();
  ASSERT_TRUE(catalog) << api_error_text(catalog.error());
  EXPECT_EQ(catalog->schema_version, 1u);
  EXPECT_EQ(catalog->program, "AI-Server");
  ASSERT_EQ(catalog->offers.size(), 3u);

  const Offer& engine = catalog->offers[0];
  EXPECT_EQ(engine.id, "llama-engine-1.2.0-linux-x86_64");
  EXPECT_EQ(engine.kind, "engine");
  EXPECT_EQ(engine.platform, "linux");
  EXPECT_EQ(engine.executable, "runtime/llama-server");
  EXPECT_EQ(engine.backend, "cpu");
  EXPECT_EQ(engine.distribution, "keldo-engine");
  EXPECT_EQ(engine.license, "MIT");
  // The digest of an engine offer is that of the downloaded package, not that of one of its
  // unpacked files.
  EXPECT_EQ(engine.sha256, sha256_hex(EngineRelease{}.package));
  ASSERT_EQ(engine.artifacts.size(), 2u);
  EXPECT_EQ(engine.artifacts[0].mode, 493u);
  EXPECT_EQ(catalog->offers[1].backend, "auto");

  const Offer& offer = catalog->offers[2];
  EXPECT_EQ(offer.id, "basic-7");
  EXPECT_EQ(offer.version, "7");
  EXPECT_EQ(offer.name, "Basic \u00b7 tavrin/basic-7b");
  EXPECT_EQ(offer.download_url, folder_url());
  EXPECT_EQ(offer.signature, "");
  EXPECT_TRUE(offer.capabilities.empty());
  EXPECT_FALSE(offer.platform);
  EXPECT_FALSE(offer.executable);
  EXPECT_EQ(offer.distribution, "keldo-files");
  EXPECT_EQ(offer.weights, "model/weights.gguf");
  EXPECT_EQ(offer.projector, "model/mmproj-a.gguf");
  EXPECT_EQ(offer.chat_template, "templates/chat_template.jinja");
  EXPECT_EQ(offer.compatible_engines,
            (std::vector<std::string>{"llama-engine-1.2.0-linux-x86_64", "llama-gpu-1.2.0-linux-x86_64"}));
  // Not the same figure as maximum_context below: the offer's context is 4096 while the model
  // allows up to 8192.
  EXPECT_EQ(offer.context, 4096u);
  std::vector<std::string> paths;
  std::uint64_t bytes = 0;
  for (const auto& artifact : offer.artifacts) {
    paths.push_back(artifact.path);
    bytes += artifact.bytes;
  }
  // The three documents come before the release's own files, and bin/tool is absent.
  EXPECT_EQ(paths, (std::vector<std::string>{"qualification.json", "measurements.json", "provenance.json",
                                             "model/weights.gguf", "templates/chat_template.jinja",
                                             "licenses/LICENSE.txt", "model/mmproj-a.gguf"}));
  // The sum runs over the offered artifacts, so it includes the documents but not the file that
  // was left out.
  EXPECT_EQ(offer.download_bytes, bytes);
  ASSERT_TRUE(offer.model_info);
  EXPECT_EQ(offer.model_info->tier, "basic");
  EXPECT_EQ(offer.model_info->maximum_context, 8192u);
  EXPECT_EQ(offer.model_info->model_id, "tavrin/basic-7b");
  EXPECT_EQ(offer.model_info->minimum_ram_bytes, 8589934592ULL);
  // A minimum that the entry does not state stays empty and does not turn into 0.
  EXPECT_FALSE(offer.model_info->minimum_vram_bytes);
  EXPECT_EQ(offer.model_info->qualification.at("testProtocol"), "protocol-1");
  EXPECT_EQ(offer.model_info->evidence_documents.size(), 2u);

  // Only the lists carry the credential; they ask for this platform.
  for (const auto& request : service.requests()) {
    const bool list = request.target.starts_with("/api/local-ai/");
    EXPECT_EQ(request.header("x-server-ai").has_value(), list) << request.target;
    if (list) {
      EXPECT_EQ(request.header("x-server-ai"), catalog_credential);
      EXPECT_TRUE(request.target.ends_with("?platform=linux&architecture=x86_64")) << request.target;
    }
  }
}

// Replaces only the models list in the table, so the valid engines list cannot be the cause of an
// error there.
TEST_F(KeldoRefresh, ListFailures) {
  publish();
  const std::string models = test_support::list_path("models");
  const std::string engines = test_support::list_path("engines");
  const std::string padded_empty = R"({"schemaVersion":"1.0","data":[]})";
  // JSON allows blanks after the value, so the body stays valid at whatever size is asked for. The
  // size must not be below that of padded_empty, or the unsigned subtraction wraps.
  auto exactly = [&](std::size_t size) { return padded_empty + std::string(size - padded_empty.size(), ' '); };
  std::string many = R"({"schemaVersion":"1.0","data":[)";
  // These entries lack nearly everything, yet a hundred of them are accepted because their status
  // gets them skipped. With 101 the refusal therefore comes from the count.
  for (int i = 0; i < 101; ++i) many += std::string(i ? "," : "") + R"({"status":"gone"})";
  many += "]}";
  std::string hundred = R"({"schemaVersion":"1.0","data":[)";
  for (int i = 0; i < 100; ++i) hundred += std::string(i ? "," : "") + R"({"status":"gone"})";
  hundred += "]}";
  // 401 has a code of its own, while 403, 500 and a redirect all count as unavailable. The size
  // limit is inclusive at 8 * 1024 * 1024 = 8388608 bytes. The list version must be the text
  // "1.0": "1.0.0" fails here, although release documents use three-part versions.
  const struct {
    const char* name;
    Resource answer;
    const char* code;
  } cases[] = {
      {"401", {401, "{}"}, "KELDO_AUTHENTICATION_FAILED"},
      {"403", {403, "{}"}, "KELDO_UNAVAILABLE"},
      {"500", {500, "{}"}, "KELDO_UNAVAILABLE"},
      {"302", {302, "", {{"location", "https://catalog.test/api/x"}}}, "KELDO_UNAVAILABLE"},
      {"8 MiB", {200, exactly(8'388'608)}, "OK"},
      {"8 MiB and one", {200, exactly(8'388'609)}, "KELDO_RESPONSE_TOO_LARGE"},
      // The status decides before the size of an error answer.
      {"503 over 8 MiB", {503, exactly(8'388'609)}, "KELDO_UNAVAILABLE"},
      {"401 over 8 MiB", {401, exactly(8'388'609)}, "KELDO_AUTHENTICATION_FAILED"},
      {"100 entries", {200, hundred}, "OK"},
      {"101 entries", {200, many}, "INVALID_KELDO_CATALOG"},
      {"not JSON", {200, "{"}, "INVALID_KELDO_CATALOG"},
      {"array", {200, "[]"}, "INVALID_KELDO_CATALOG"},
      {"version 1.0.0", {200, R"({"schemaVersion":"1.0.0","data":[]})"}, "INVALID_KELDO_CATALOG"},
      {"version number", {200, R"({"schemaVersion":1.0,"data":[]})"}, "INVALID_KELDO_CATALOG"},
      {"no data", {200, R"({"schemaVersion":"1.0"})"}, "INVALID_KELDO_CATALOG"},
  };
  for (const auto& c : cases) {
    service.put(models, c.answer);
    EXPECT_EQ(code_of(refresh()), c.code) << c.name;
  }
  // Relies on the last row's answer, a list without data, still being served.
  EXPECT_EQ(run_sync(refresh_keldo_catalog(state)).error().status, 503);

  // A cut body is a broken answer, not a short one.
  Resource cut{200, exactly(10'000)};
  // The JSON takes up the first 33 bytes and the rest is blanks, so the 100 bytes sent already
  // parse as a valid list. Comparing with the announced length is what reveals the cut.
  cut.cut_after = 100;
  service.put(engines, cut);
  // The models list is made valid again, so the failure can come from the engines list alone.
  service.put(models, Resource{200, padded_empty});
  EXPECT_EQ(code_of(refresh()), "KELDO_UNAVAILABLE");
}

// A service that cannot be reached gives CATALOG_UNAVAILABLE, which is distinct from the
// KELDO_UNAVAILABLE of one that answers badly.
TEST_F(KeldoRefresh, NoServiceAndNoCredential) {
  publish();
  connect_to_port(closed_port());
  EXPECT_EQ(code_of(refresh()), "CATALOG_UNAVAILABLE");

  // Back to the live service, so that the empty request log at the end shows the credential is
  // checked before anything is sent.
  connect_to_port(service.port());
  auto settings = *state.keldo;
  // Blanks and tabs alone count as no credential.
  settings.credential = "  \t ";
  // The state holds the settings as shared and const, so a changed copy replaces the pointer.
  state.keldo = std::make_shared<const KeldoSettings>(settings);
  auto refused = refresh();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (ApiError{"KELDO_CREDENTIAL_MISSING", 503}));
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(KeldoRefresh, AFailingEngineListEndsTheRefreshWhileModelsStillLoad) {
  publish();
  Resource stalled{200, std::string(1000, ' ')};
  // The models list sends one byte and then hangs. The refresh must report the engine list's 500
  // without waiting for it.
  stalled.cut_after = 1;
  stalled.stall = true;
  service.put(test_support::list_path("models"), stalled);
  service.put(test_support::list_path("engines"), Resource{500, "{}"});
  EXPECT_EQ(code_of(refresh()), "KELDO_UNAVAILABLE");
}

struct ManifestCase {
  const char* name;
  // Runs after the release is stored and before the lists are published, so it can change the
  // entry as well as the stored files.
  std::function<void(test_support::CatalogFixture&, json::Object& entry)> edit;
  const char* code;
};

class ManifestFaults : public KeldoRefresh, public ::testing::WithParamInterface<ManifestCase> {};

// Lists this one engine and no models, so the code can come from nowhere else. OK does not mean
// that an offer was made, as a skipped entry gives OK too.
TEST_P(ManifestFaults, OfAnEngineRelease) {
  auto entry = fixture.put_engine(EngineRelease{});
  GetParam().edit(fixture, entry);
  fixture.put_lists({}, {entry});
  EXPECT_EQ(code_of(refresh()), GetParam().code);
}

// Must name the engine and version of the default EngineRelease, because edits use it to replace
// or remove the stored manifest.
std::string manifest_path() { return test_support::engine_release_folder("llama-engine", "1.2.0") + "manifest.json"; }

json::Object& reference_of(json::Object& entry) { return entry["manifest"].as_object(); }

// Presence decides between two codes: a null signature is invalid, while an absent one, or an
// empty signatureUrl, is missing. An inline signature wins even when signatureUrl points to
// another host. An entry without a manifest reports the same code as one with a wrong algorithm.
INSTANTIATE_TEST_SUITE_P(
    KeldoRefresh, ManifestFaults,
    ::testing::Values(
        ManifestCase{"as made", [](auto&, auto&) {}, "OK"},
        ManifestCase{"line feed added",
                     [](test_support::CatalogFixture& f, json::Object&) {
                       auto requests = f.service().requests();
                       test_support::EngineRelease release;
                       auto manifest = test_support::engine_manifest(release);
                       // The JSON means the same with the extra line feed, but the digest covers
                       // the bytes, so the manifest is refused.
                       f.service().put(manifest_path(), Resource{200, json::write_pretty(manifest) + "\n"});
                     },
                     "MANIFEST_INTEGRITY_FAILED"},
        ManifestCase{"foreign key id",
                     [](auto&, json::Object& e) { reference_of(e)["keyId"] = "ai-pack-fedcba9876543210"; },
                     "MANIFEST_SIGNING_KEY_UNTRUSTED"},
        ManifestCase{"signed by a foreign key",
                     [](test_support::CatalogFixture& f, json::Object& e) {
                       // Signs the right bytes with the wrong key and leaves the trusted key id in
                       // place, so just the signature check itself can catch it.
                       auto manifest = json::write_pretty(test_support::engine_manifest(test_support::EngineRelease{}));
                       reference_of(e)["signature"] = f.foreign_key().sign_base64(manifest);
                     },
                     "MANIFEST_SIGNATURE_INVALID"},
        ManifestCase{"signature null", [](auto&, json::Object& e) { reference_of(e)["signature"] = nullptr; },
                     "MANIFEST_SIGNATURE_INVALID"},
        ManifestCase{"no signature",
                     [](auto&, json::Object& e) { reference_of(e).erase("signature"); }, "MANIFEST_SIGNATURE_MISSING"},
        ManifestCase{"empty signature address",
                     [](auto&, json::Object& e) {
                       reference_of(e).erase("signature");
                       reference_of(e)["signatureUrl"] = "";
                     },
                     "MANIFEST_SIGNATURE_MISSING"},
        ManifestCase{"inline wins over a detached one",
                     [](auto&, json::Object& e) { reference_of(e)["signatureUrl"] = "https://elsewhere.test/local-ai/x"; },
                     "OK"},
        ManifestCase{"detached signature too large",
                     [](test_support::CatalogFixture& f, json::Object& e) {
                       reference_of(e).erase("signature");
                       reference_of(e)["signatureUrl"] = f.base() + "/local-ai/sig.json";
                       // One byte above 16 * 1024. Blanks are not valid JSON either, so this code
                       // shows that the size is judged before the content is parsed.
                       f.service().put("/local-ai/sig.json", Resource{200, std::string(16'385, ' ')});
                     },
                     "KELDO_RESPONSE_TOO_LARGE"},
        ManifestCase{"detached signature not JSON",
                     [](test_support::CatalogFixture& f, json::Object& e) {
                       reference_of(e).erase("signature");
                       reference_of(e)["signatureUrl"] = f.base() + "/local-ai/sig.json";
                       f.service().put("/local-ai/sig.json", Resource{200, "nope"});
                     },
                     "MANIFEST_SIGNATURE_INVALID"},
        ManifestCase{"capital algorithm", [](auto&, json::Object& e) { reference_of(e)["signatureAlgorithm"] = "Ed25519"; },
                     "MANIFEST_SIGNATURE_ALGORITHM_UNSUPPORTED"},
        ManifestCase{"no manifest", [](auto&, json::Object& e) { e.erase("manifest"); },
                     "MANIFEST_SIGNATURE_ALGORITHM_UNSUPPORTED"},
        ManifestCase{"upper-case digest",
                     [](auto&, json::Object& e) {
                       std::string digest(reference_of(e)["sha256"].as_string());
                       // The cast to unsigned char is required, as toupper is undefined for
                       // negative values.
                       for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                       // The loop also raised the prefix to "SHA256:", which is not accepted.
                       // Dropping those 7 characters and adding the lower-case prefix leaves just
                       // the digits in upper case.
                       reference_of(e)["sha256"] = "sha256:" + digest.substr(7);
                     },
                     "OK"},
        ManifestCase{"manifest elsewhere",
                     [](auto&, json::Object& e) { reference_of(e)["url"] = "https://catalog.test:8443/local-ai/m.json"; },
                     "INVALID_KELDO_URL"},
        ManifestCase{"manifest missing", [](test_support::CatalogFixture& f, auto&) { f.service().remove(manifest_path()); },
                     "KELDO_UNAVAILABLE"},
        ManifestCase{"not qualified is skipped even when broken",
                     [](auto&, json::Object& e) {
                       // The entry is both unqualified and without a manifest. OK shows that the
                       // status is read first and the rest of a skipped entry is not.
                       e["qualification"].as_object()["status"] = "pending";
                       e.erase("manifest");
                     },
                     "OK"},
        ManifestCase{"engine name with a blank",
                     [](auto&, json::Object& e) { e["engine"] = "llama engine"; }, "INVALID_KELDO_CATALOG"}));

struct ModelCase {
  const char* name;
  // Runs before the release is published. The edit_ members it sets are hooks that the fixture
  // applies while building the parts.
  std::function<void(ModelRelease&)> edit;
  const char* code;
};

class ModelOffers : public KeldoRefresh, public ::testing::WithParamInterface<ModelCase> {};

// A default engine is published next to the model and is valid, so a failing row fails because of
// the model.
TEST_P(ModelOffers, FromAModelRelease) {
  ModelRelease model;
  GetParam().edit(model);
  publish(EngineRelease{}, model);
  EXPECT_EQ(code_of(refresh()), GetParam().code);
}

// A model needs exactly one weights file besides any projector, so a second one is unsupported and
// so is a lone projector. Detached signatures and missing evidence are fine. An entry with no
// archived member is skipped like an archived one, even with its artifact gone.
INSTANTIATE_TEST_SUITE_P(
    KeldoRefresh, ModelOffers,
    ::testing::Values(
        ModelCase{"two weights", [](ModelRelease& m) { m.files.push_back({"model/part2.gguf", "more"}); },
                  "MODEL_LAYOUT_UNSUPPORTED"},
        ModelCase{"only a projector", [](ModelRelease& m) { m.files[0].path = "model/mmproj.gguf"; },
                  "MODEL_LAYOUT_UNSUPPORTED"},
        ModelCase{"detached signature", [](ModelRelease& m) { m.detached_signature = true; }, "OK"},
        ModelCase{"no evidence", [](ModelRelease& m) { m.measurements = m.provenance = false; }, "OK"},
        ModelCase{"contexts differ",
                  [](ModelRelease& m) {
                    // Changes the context in the report alone, so it no longer agrees with the
                    // rest of the release.
                    m.edit_qualification = [](json::Object& r) { r["capabilities"].as_object()["contextLength"] = 2048; };
                  },
                  "INVALID_KELDO_CATALOG"},
        ModelCase{"memory as text",
                  [](ModelRelease& m) {
                    m.edit_entry = [](json::Object& e) {
                      // Memory figures may be absent, as the "no memory" row shows, but when
                      // present they must be numbers.
                      e["artifact"].as_object()["memory"].as_object()["minimumRamBytes"] = "8";
                    };
                  },
                  "INVALID_KELDO_CATALOG"},
        ModelCase{"no memory", [](ModelRelease& m) { m.edit_entry = [](json::Object& e) { e["artifact"].as_object().erase("memory"); }; },
                  "OK"},
        ModelCase{"model with a blank",
                  [](ModelRelease& m) {
                    // Entry and manifest get the same name, so they agree and the blank is what is
                    // refused.
                    m.edit_entry = [](json::Object& e) { e["model"] = "basic x"; };
                    m.edit_manifest = [](json::Object& d) { d["model"] = "basic x"; };
                  },
                  "INVALID_KELDO_CATALOG"},
        ModelCase{"altered document",
                  [](ModelRelease& m) {
                    m.edit_manifest = [](json::Object& d) {
                      // A well-formed digest, so the manifest passes its own checks. The mismatch
                      // appears when the document is downloaded and hashed.
                      d["artifacts"].as_array()[0].as_object()["sha256"] = std::string(64, 'a');
                    };
                  },
                  "MANIFEST_INTEGRITY_FAILED"},
        ModelCase{"archived is skipped", [](ModelRelease& m) { m.edit_entry = [](json::Object& e) { e["archived"] = true; }; },
                  "OK"},
        ModelCase{"archived absent is skipped",
                  [](ModelRelease& m) { m.edit_entry = [](json::Object& e) { e.erase("archived"); e.erase("artifact"); }; },
                  "OK"}));

TEST_F(KeldoRefresh, TierAndFolderOfOtherEntries) {
  ModelRelease model;
  // Not a tier by itself, although it begins with "basic": the tier stays empty and is not guessed
  // from the start of the name.
  model.model = "basic-plus";
  auto entry = fixture.put_model(model);
  // A manifest address with a query: the folder drops it.
  entry["artifact"].as_object()["manifest"].as_object()["url"] =
      fixture.base() + test_support::model_release_folder("basic-plus", 7) + "manifest.json?token=1";
  // No engines are listed, hence the empty compatible_engines below.
  fixture.put_lists({entry}, {});
  auto catalog = refresh();
  ASSERT_TRUE(catalog) << api_error_text(catalog.error());
  ASSERT_EQ(catalog->offers.size(), 1u);
  EXPECT_FALSE(catalog->offers[0].model_info->tier);
  EXPECT_EQ(catalog->offers[0].download_url, fixture.base() + test_support::model_release_folder("basic-plus", 7));
  EXPECT_TRUE(catalog->offers[0].compatible_engines.empty());
}

// The first load fills the cache and the second fails. The two offers found afterwards, one engine
// and one model, are those of the first.
TEST_F(KeldoRefresh, AFailedLoadKeepsTheCache) {
  publish();
  EXPECT_EQ(code_of(load()), "OK");
  service.put(test_support::list_path("engines"), Resource{500, ""});
  EXPECT_EQ(code_of(load()), "KELDO_UNAVAILABLE");
  std::lock_guard lock(state.shared->mutex);
  ASSERT_TRUE(state.shared->value.catalog);
  EXPECT_EQ(state.shared->value.catalog->offers.size(), 2u);
}

// ---------------------------------------------------------------- installed models

class InstalledModelUpdate : public KeldoRefresh {
 protected:
  // Returns the model as the catalog offers it, for tests to age and install. Models follow
  // engines, so it is the last offer. EXPECT is used because ASSERT cannot return from a function
  // that has a result.
  Offer fresh_model() {
    publish();
    auto catalog = refresh();
    EXPECT_TRUE(catalog);
    return catalog ? catalog->offers.back() : Offer{};
  }

  // Adds the offer to memory only; nothing is written to disk.
  void install(const Offer& offer) {
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.installed.push_back(offer);
  }

  // Returns a copy, so the caller can compare it without holding the lock.
  Offer installed(std::size_t index) {
    std::lock_guard lock(state.shared->mutex);
    return state.shared->value.installed.at(index);
  }

  std::filesystem::path offer_file(const Offer& offer) { return installed_component_dir(*state.paths, offer) / "offer.json"; }
};

TEST_F(InstalledModelUpdate, EnginesAndDetailsFollowTheCatalogAndTheFileFirst) {
  Offer model = fresh_model();
  Offer engine;
  engine.id = "old-engine";
  engine.kind = "engine";
  install(engine);
  Offer old = model;
  // The first of these is installed but no longer listed, the second is neither. After the refresh
  // the catalog's engine comes first, old-engine is kept and gone-engine has been dropped.
  old.compatible_engines = {"old-engine", "gone-engine"};
  old.model_info.reset();
  install(old);
  // The folder has to exist for the refresh to write offer.json into it.
  std::filesystem::create_directories(offer_file(old).parent_path());

  ASSERT_TRUE(refresh());
  // Index 1, as the engine was installed first.
  Offer updated = installed(1);
  EXPECT_EQ(updated.compatible_engines, (std::vector<std::string>{"llama-engine-1.2.0-linux-x86_64", "old-engine"}));
  ASSERT_TRUE(updated.model_info);
  EXPECT_EQ(updated.model_info->maximum_context, 8192u);
  EXPECT_EQ(updated.model_info->qualification, model.model_info->qualification);
  EXPECT_EQ(platform::testing::read_file(offer_file(old)), offer_file_text(updated));

  // Another digest: left alone.
  Offer other = old;
  // The id still matches the catalog but the digest does not, so these are different files and the
  // catalog's details do not apply to them.
  other.sha256 = std::string(64, '0');
  {
    std::lock_guard lock(state.shared->mutex);
    state.shared->value.installed[1] = other;
  }
  ASSERT_TRUE(refresh());
  EXPECT_EQ(installed(1), other);
}

TEST_F(InstalledModelUpdate, ContextDifferenceDropsTheQualification) {
  Offer model = fresh_model();
  Offer old = model;
  // The catalog offers this model with 4096. The maximum context is still taken over, but the
  // qualification and its evidence documents are left out.
  old.context = 2048;
  old.model_info.reset();
  install(old);
  ASSERT_TRUE(refresh());
  Offer updated = installed(0);
  ASSERT_TRUE(updated.model_info);
  EXPECT_EQ(updated.model_info->maximum_context, 8192u);
  EXPECT_TRUE(updated.model_info->qualification.is_null());
  EXPECT_TRUE(updated.model_info->evidence_documents.empty());
}

TEST_F(InstalledModelUpdate, BusyStorageAndAFailedWrite) {
  Offer model = fresh_model();
  Offer old = model;
  // Gives the refresh something to update; an offer that already matched would leave nothing to
  // write.
  old.compatible_engines.clear();
  install(old);
  {
    std::lock_guard lock(state.shared->mutex);
    // While storage is busy the refresh still succeeds, but it skips the update both on disk and
    // in memory.
    state.shared->value.storage_busy = true;
  }
  ASSERT_TRUE(refresh());
  EXPECT_EQ(installed(0), old);
  EXPECT_FALSE(std::filesystem::exists(offer_file(old)));

  {
    std::lock_guard lock(state.shared->mutex);
    // Needed so that the second refresh gets as far as the write.
    state.shared->value.storage_busy = false;
  }
  // The component's folder is a file: the write fails, the refresh fails,
  // and memory still holds what the disk holds.
  platform::testing::write_file(offer_file(old).parent_path(), "in the way");
  auto failed = refresh();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "STORAGE_UNAVAILABLE");
  // Still the old offer: memory changes after the file has been written, so a failed write leaves
  // it as it was.
  EXPECT_EQ(installed(0), old);
}

}  // namespace
}  // namespace tavrin::testing
