/*
 * Turns plain release descriptions into a small signed catalog on a fake HTTPS service. Each
 * release's documents and files are hashed into a JSON manifest, the manifest's exact text is
 * signed, and a list entry carrying its URL, digest and signature goes back to the caller. The put
 * functions for a release serve its content but not its entry, so the caller must pass the
 * returned entries to a list call before a client can find them. Manifest hooks run before hashing
 * and signing, entry hooks after, so an edited manifest still has a good signature.
 */
#include "test-support/catalog_fixtures.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "ai-core/tokens.hpp"

namespace tavrin::test_support {

// Keeps the OpenSSL type out of the header. The destructor owns the key, and EVP_PKEY_free accepts
// null, so an object whose key generation failed is destroyed without a special case.
struct SigningKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

SigningKey::SigningKey(std::string key_id) : key_id_(std::move(key_id)), key_(std::make_unique<Key>()) {
  // Ed25519 needs no size or curve argument. Every object gets a fresh pair, so two objects with
  // the same key_id still do not verify each other's signatures.
  key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key_->pkey) throw std::runtime_error("no Ed25519 key");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key_->pkey);
  char* data = nullptr;
  // The BIO only lends a pointer into its own buffer, so the text has to be copied before
  // BIO_free.
  const long size = BIO_get_mem_data(bio, &data);
  public_pem_.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
}

// Defaulted here rather than in the header because unique_ptr can delete Key only where the type
// is complete. A moved-from object holds no Key and must not be asked to sign.
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

// Ed25519 hashes internally, so no digest is named and the whole message goes through one
// EVP_DigestSign call. `length` enters as the buffer's capacity and leaves as the bytes written;
// 64 bytes become 88 base64 characters.
std::string SigningKey::sign_base64(std::string_view bytes) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  const bool signed_ok = EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
                         EVP_DigestSign(context, signature, &length,
                                        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
  // Freed before the check, so the throwing path does not leak the context.
  EVP_MD_CTX_free(context);
  if (!signed_ok) throw std::runtime_error("signing failed");
  return base64_encode(std::string_view(reinterpret_cast<const char*>(signature), length));
}

namespace {

json::Value platform_pair_value(std::string_view platform) { return json::Value(platform); }

// The two flags give the two manifest shapes: Linux engine manifests carry modes, model manifests
// carry media types. The digest is written without the "sha256:" prefix that manifest references
// use.
json::Array artifacts_of(const std::vector<ReleaseFile>& files, bool modes, bool media_types) {
  json::Array list;
  for (const auto& file : files) {
    json::Object entry{{"path", file.path}, {"sizeBytes", file.content.size()}, {"sha256", sha256_hex(file.content)}};
    // Written as a decimal number: 493 is octal 0755 and 420 is octal 0644.
    if (modes) entry["mode"] = file.mode;
    if (media_types) entry["mediaType"] = file.media_type;
    list.push_back(std::move(entry));
  }
  return list;
}

// The version is text here, "7" for the default release, while the model manifest writes the same
// version as a number.
json::Object identity_of(const ModelRelease& release) {
  return {{"model", release.model}, {"version", std::to_string(release.version)}, {"platform", "linux"},
          {"architecture", "x86_64"}};
}

// The documents a model release lists besides its files: the report first.
std::vector<ReleaseFile> model_documents(const ModelRelease& release) {
  auto report = qualification_report(release);
  // The hook runs before the report is serialised, so the size and digest the manifest later takes
  // from these bytes match the edited report.
  if (release.edit_qualification) release.edit_qualification(report);
  std::vector<ReleaseFile> documents{{"qualification.json", json::write_compact(report), 420, "application/json"}};
  if (release.measurements)
    documents.push_back(
        {"measurements.json", json::write_compact(measurements_document(release)), 420, "application/json"});
  if (release.provenance)
    documents.push_back({"provenance.json", json::write_compact(provenance_document(release)), 420, "application/json"});
  return documents;
}

}  // namespace

std::string list_path(std::string_view route) { return "/api/local-ai/" + std::string(route); }

// Ends in a slash because callers append a file name directly, as in
// "/local-ai/engines/llama-engine/1.2.0/" followed by "manifest.json".
std::string engine_release_folder(std::string_view engine, std::string_view version) {
  return "/local-ai/engines/" + std::string(engine) + "/" + std::string(version) + "/";
}

std::string model_release_folder(std::string_view model, unsigned version) {
  return "/local-ai/models/" + std::string(model) + "/" + std::to_string(version) + "/";
}

// The archive's size and digest come from release.package, the artifact list from release.files,
// and nothing here packs one into the other. A test that unpacks the archive must supply a package
// holding those files. Modes are left out for any platform but "linux".
json::Object engine_manifest(const EngineRelease& release, std::string_view platform) {
  return {
      {"schemaVersion", "1.1.0"},
      {"identity",
       {{"id", release.engine}, {"version", release.version}, {"platform", platform_pair_value(platform)},
        {"architecture", "x86_64"}}},
      {"qualification", {{"status", "qualified"}, {"report", "notices/qualification.json"}}},
      {"archive",
       {{"path", "engine.zip"}, {"sizeBytes", release.package.size()}, {"sha256", sha256_hex(release.package)}}},
      {"recipeSha256", "sha256:" + sha256_hex("recipe")},
      {"upstream",
       {{"tag", "b1234"}, {"version", "1234"}, {"commit", "0123456789abcdef0123456789ABCDEF01234567"},
        {"buildNumber", 1234}}},
      {"builtAt", "2026-12-01T00:00:00Z"},
      {"artifacts", artifacts_of(release.files, platform == "linux", false)},
  };
}

// Takes the documents ready-made so that the bytes hashed here are the very ones put_model serves.
json::Object model_manifest(const ModelRelease& release, const std::vector<ReleaseFile>& documents) {
  std::vector<ReleaseFile> all = documents;
  all.insert(all.end(), release.files.begin(), release.files.end());
  std::uint64_t bytes = 0;
  // With the default files and no documents this gives 12 + 14 + 14 + 12 = 52 bytes, so
  // requiredDiskBytes becomes 104.
  for (const auto& file : all) bytes += file.content.size();
  return {
      {"schemaVersion", "1.0.0"},
      {"model", release.model},
      {"platform", "linux"},
      {"architecture", "x86_64"},
      {"version", release.version},
      {"sizes",
       {{"downloadBytes", bytes}, {"installedBytes", bytes}, {"temporaryStorageBytes", bytes},
        {"requiredDiskBytes", 2 * bytes}}},
      {"runtime", {{"id", "llama-engine"}, {"version", "1.2.0"}}},
      {"llm",
       {{"id", release.llm_id}, {"revision", "r1"}, {"quantization", "Q4_K_M"}, {"license", "Apache-2.0"},
        {"contextLength", release.max_context}}},
      {"qualificationDocument", {{"path", "qualification.json"}}},
      {"artifacts", artifacts_of(all, false, true)},
  };
}

// Reports the tested context (4096 by default); the manifest's llm section carries the model's own
// maximum (8192).
json::Object qualification_report(const ModelRelease& release) {
  return {
      {"schemaVersion", "1.0.0"},
      {"platform", "linux"},
      {"architecture", "x86_64"},
      {"capabilities",
       {{"contextLength", release.context}, {"concurrency", 1}, {"fullGpuOffload", false}, {"multimodal", false}}},
      {"performance", {{"result", "passed"}}},
      {"testProtocol", "protocol-1"},
      {"evidence", json::Array{"measurements.json", "provenance.json"}},
      {"memory", json::Object{}},
  };
}

// The single run uses the tested context, so it agrees with the qualification report when a test
// changes release.context.
json::Object measurements_document(const ModelRelease& release) {
  return {
      {"schemaVersion", "1.0.0"},
      {"identity", identity_of(release)},
      {"declaredMaximumContextTokens", release.max_context},
      {"environment", {{"gpu", "none"}, {"driver", "none"}, {"dedicatedVramBytes", 0}}},
      {"compatibilityChecks", json::Array{json::Object{{"name", "load"}, {"passed", true}}}},
      {"runs", json::Array{json::Object{{"contextTokens", release.context},
                                        {"peakRamBytes", 1000},
                                        {"diskBytes", 1000},
                                        {"peakVramBytes", 0},
                                        {"promptTokensPerSecond", 12.5},
                                        {"generationTokensPerSecond", 3},
                                        {"loadMilliseconds", 900}}}},
  };
}

json::Object provenance_document(const ModelRelease& release) {
  return {
      {"schemaVersion", "1.0.0"},
      {"identity", identity_of(release)},
      {"releaseSpecDigest", sha256_hex("release description")},
      {"builder", {{"name", "builder"}, {"version", "1"}}},
      {"materials", json::Array{json::Object{{"uri", "https://source.test/weights"}, {"revision", "r1"}}}},
      {"invocation", {{"runtime", "llama-engine"}, {"quantization", "Q4_K_M"}}},
      {"builtAt", "2026-12-01T00:00:00Z"},
  };
}

// Digest and signature both cover `bytes`, which must be exactly what the URL serves; serialising
// the manifest again with other spacing would break both.
json::Object manifest_reference(const SigningKey& key, const std::string& url, std::string_view bytes) {
  return {{"url", url},
          {"sha256", "sha256:" + sha256_hex(bytes)},
          {"signatureAlgorithm", "ed25519"},
          {"keyId", key.key_id()},
          {"signature", key.sign_base64(bytes)}};
}

// The service is held by reference and must outlive the fixture.
CatalogFixture::CatalogFixture(FakeHttpsService& service, std::string host)
    : service_(service), host_(std::move(host)) {}

json::Object CatalogFixture::put_engine(const EngineRelease& release) {
  const std::string folder = engine_release_folder(release.engine, release.version);
  auto manifest = engine_manifest(release);
  if (release.edit_manifest) release.edit_manifest(manifest);
  // Serialised once, then served, hashed and signed from this one string.
  const std::string bytes = json::write_pretty(manifest);
  service_.put(folder + "manifest.json", Resource{200, bytes});
  // The package lives outside the manifest's folder, and only it is served; the engine's single
  // files have no URL of their own.
  const std::string package_path = "/downloads/ai-server/engines/" + release.engine + "-" + release.version + ".zip";
  service_.put(package_path, Resource{200, release.package});
  json::Object entry{
      {"engine", release.engine},
      {"version", release.version},
      {"platform", "linux"},
      {"architecture", "x86_64"},
      {"qualification", {{"status", "qualified"}}},
      {"manifest", manifest_reference(key_, base() + folder + "manifest.json", bytes)},
      {"archive",
       {{"url", base() + package_path}, {"sizeBytes", release.package.size()}, {"sha256", sha256_hex(release.package)}}},
  };
  // The signature does not cover the entry, so a change here leaves the served manifest and its
  // signature intact.
  if (release.edit_entry) release.edit_entry(entry);
  return entry;
}

// Unlike an engine, a model has no package: each document and file is served at its own path below
// the release folder.
json::Object CatalogFixture::put_model(const ModelRelease& release) {
  const std::string folder = model_release_folder(release.model, release.version);
  const auto documents = model_documents(release);
  auto manifest = model_manifest(release, documents);
  if (release.edit_manifest) release.edit_manifest(manifest);
  const std::string bytes = json::write_pretty(manifest);
  service_.put(folder + "manifest.json", Resource{200, bytes});
  for (const auto& file : documents) service_.put(folder + file.path, Resource{200, file.content});
  for (const auto& file : release.files) service_.put(folder + file.path, Resource{200, file.content});
  auto reference = manifest_reference(key_, base() + folder + "manifest.json", bytes);
  // Moves the same signature value into its own document. It must be copied out before the erase;
  // the algorithm and key id stay in the reference as well.
  if (release.detached_signature) {
    json::Object document{{"algorithm", "ed25519"}, {"keyId", key_.key_id()}, {"value", reference["signature"]}};
    service_.put(folder + "manifest.sig.json", Resource{200, json::write_compact(document)});
    reference.erase("signature");
    reference["signatureUrl"] = base() + folder + "manifest.sig.json";
  }
  json::Object entry{
      {"model", release.model},
      {"version", release.version},
      {"name", release.name},
      {"status", "available"},
      {"storageStatus", "available"},
      {"archived", false},
      {"artifact",
       {{"manifest", reference},
        {"platform", "linux"},
        {"architecture", "x86_64"},
        {"qualification", {{"contextLength", release.context}}},
        {"memory", {{"minimumRamBytes", 8589934592ULL}, {"minimumVramBytes", nullptr}}}}},
  };
  if (release.edit_entry) release.edit_entry(entry);
  return entry;
}

// The envelope holds just the entries given, with nothing merged from earlier calls, so pass the
// full list each time.
void CatalogFixture::put_list(std::string_view route, const std::vector<json::Object>& entries) {
  json::Array data;
  for (const auto& entry : entries) data.push_back(entry);
  json::Object envelope{{"schemaVersion", "1.0"}, {"data", std::move(data)}};
  service_.put(list_path(route), Resource{200, json::write_compact(envelope)});
}

void CatalogFixture::put_lists(const std::vector<json::Object>& models, const std::vector<json::Object>& engines) {
  put_list("models", models);
  put_list("engines", engines);
}

}  // namespace tavrin::test_support
