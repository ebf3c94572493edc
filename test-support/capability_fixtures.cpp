/*
 * Builds the signed capability documents, offers and installed files that tests need, with digests
 * that agree from the artifacts up to the root. The constructor replaces placeholder digests in
 * JSON templates from the bottom up: artifact facts go into the manifests, and the manifests'
 * digests into the root template. After that add_revision() copies the template, links the copy to
 * the revision before it and signs the result. The envelope, the cache and the published service
 * are made from those stored revisions, so at least one must be added first. Installing to disk
 * needs only the artifact contents.
 */
#include "test-support/capability_fixtures.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ai-core/json/record.hpp"
#include "ai-core/tokens.hpp"
#include "test-support/test_paths.hpp"

namespace tavrin::test_support {

namespace {

json::Value read_template(std::string_view name) {
  std::ifstream in(::tavrin::test_paths::source_root().string() + "/ai-core/capabilities/tests/fixtures/" + std::string(name),
                   std::ios::binary);
  std::stringstream text;
  // A file that cannot be opened leaves the text empty, which is not valid JSON, so it ends in the
  // same exception as a malformed template.
  text << in.rdbuf();
  auto value = json::parse_value(text.str());
  if (!value) throw std::runtime_error("capability template unreadable: " + std::string(name));
  return *value;
}

json::Value with_schema_version(const json::Value& manifest) {
  json::Object with_version{{"schemaVersion", "1.0.0"}};
  for (const auto& member : manifest.get_object()) with_version[member.key()] = member.value();
  return with_version;
}

// Every string equal to a placeholder digest of the template becomes the real one.
void replace_digests(json::Value& value, const std::map<std::string, std::string>& real) {
  // Only a whole string that equals a placeholder changes; member names and longer strings that
  // contain one are left alone.
  if (value.is_string()) {
    if (auto found = real.find(std::string(value.get_string())); found != real.end()) value = found->second;
  } else if (value.is_object()) {
    for (auto& member : value.get_object()) replace_digests(member.value(), real);
  } else if (value.is_array()) {
    for (auto& element : value.get_array()) replace_digests(element, real);
  }
}

}  // namespace

std::string capability_document_path(std::string_view name) {
  return "/local-ai-metadata/capability-sets/" + std::string(name);
}

// Without contents the artifacts keep their placeholder digests and nominal sizes. That is enough
// to build the documents, but install() then throws at the first artifact.
KnowledgeFixture::KnowledgeFixture(const SigningKey& key, std::string host)
    : KnowledgeFixture(key, std::move(host), {}) {}

// Unlike replace_digests(), this keeps digest and size together: an object whose sha256 is an
// artifact's placeholder takes both from the artifact's facts. Placeholders of the other documents
// are not in the map and pass unchanged.
void KnowledgeFixture::replace_artifacts(json::Value& value) const {
  if (value.is_object()) {
    json::Object& object = value.get_object();
    if (auto* digest = object.if_contains("sha256"); digest && digest->is_string()) {
      if (auto found = placeholders_.find(std::string(digest->get_string())); found != placeholders_.end()) {
        const ArtifactFacts& facts = artifacts_.at(found->second);
        *digest = facts.sha256;
        if (object.contains("sizeBytes")) object["sizeBytes"] = facts.bytes;
      }
    }
    for (auto& member : object) replace_artifacts(member.value());
  } else if (value.is_array()) {
    for (auto& element : value.get_array()) replace_artifacts(element);
  }
}

Artifact KnowledgeFixture::artifact(const std::string& path, std::optional<unsigned> mode) const {
  const ArtifactFacts& facts = artifacts_.at(path);
  return Artifact{path, facts.bytes, facts.sha256, mode};
}

KnowledgeFixture::KnowledgeFixture(const SigningKey& key, std::string host, ArtifactContents contents)
    : key_(key), host_(std::move(host)), contents_(std::move(contents)) {
  const struct {
    const char* path;
    char placeholder;
    std::uint64_t bytes;
  } templates[] = {{"model/weights.gguf", 'b', 1000},
                   {"model/projector.gguf", 'c', 200},
                   {"bin/llama-server", '7', 300},
                   {"lib/libllama.so", '6', 400}};
  for (const auto& artifact : templates) {
    // The characters used here must differ from those of the documents below, since a digest in
    // the root template is matched to its content only by its placeholder.
    const std::string placeholder(64, artifact.placeholder);
    placeholders_[placeholder] = artifact.path;
    const auto given = contents_.find(artifact.path);
    // Given contents replace the nominal facts: a 12-byte weights file is recorded as 12 bytes
    // with its own hash, instead of 1000 bytes and 64 times b.
    artifacts_[artifact.path] = given == contents_.end() ? ArtifactFacts{placeholder, artifact.bytes}
                                                         : ArtifactFacts{sha256_hex(given->second), given->second.size()};
  }
  // The text returned here is the exact text that is later hashed, signed and served, so the
  // substitution has to be done before it is written.
  const auto manifest_bytes = [&](std::string_view name) {
    json::Value manifest = with_schema_version(read_template(name));
    replace_artifacts(manifest);
    return json::write_pretty(manifest);
  };
  model_manifest_ = manifest_bytes("model_manifest.json");
  engine_manifest_ = manifest_bytes("engine_manifest.json");
  const std::string protocol = "# Test protocol\n\nCases run as written.\n";
  struct Document {
    std::string placeholder;
    std::string name;
    std::string bytes;
  };
  const std::vector<Document> documents{
      {std::string(64, 'a'), "model-manifest.json", model_manifest_},
      {std::string(64, 'd'), "engine-manifest.json", engine_manifest_},
      {std::string(64, '1'), "ev-chat.json", R"({"evidenceId":"ev-chat"})"},
      {std::string(64, '2'), "ev-count.json", R"({"evidenceId":"ev-count"})"},
      {std::string(64, '3'), "ev-extract.json", R"({"evidenceId":"ev-extract"})"},
      {std::string(64, '9'), "protocol.md", protocol},
  };
  std::map<std::string, std::string> real;
  std::map<std::string, const Document*> by_digest;
  for (const auto& document : documents) {
    const std::string digest = sha256_hex(document.bytes);
    real[document.placeholder] = digest;
    documents_[digest] = document.bytes;
    // These pointers lead into documents, which must stay unchanged for as long as fix is in use.
    by_digest[digest] = &document;
  }
  template_ = read_template("capability_set.json");
  // Both replacements come before fix, which finds a document by its real digest and would throw
  // on a placeholder.
  replace_digests(template_, real);
  replace_artifacts(template_);

  // The references the roots name: real sizes, addresses and signatures.
  auto fix = [&](json::Value& reference, bool sign) {
    json::Object& object = reference.get_object();
    const Document& document = *by_digest.at(std::string(object.at("sha256").get_string()));
    object["url"] = "https://" + host_ + capability_document_path(document.name);
    object["sizeBytes"] = document.bytes.size();
    // Manifests carry their own signature; evidence and protocols are passed with false and are
    // bound only by their digest in the signed root.
    if (sign) {
      object["keyId"] = key_.key_id();
      object["signature"] = key_.sign_base64(document.bytes);
    }
  };
  json::Object& root = template_.get_object();
  fix(root.at("subject").at("manifest"), true);
  for (auto& engine : root.at("engines").get_array())
    for (auto& build : engine.at("builds").get_array()) fix(build.at("manifest"), true);
  for (auto& evidence : root.at("evidence").get_array()) {
    fix(evidence.at("artifact"), false);
    fix(evidence.at("protocol").at("reference"), false);
  }
  // One descriptor entry per distinct document.
  std::map<std::string, json::Object> listed;
  // A reference met again, such as a protocol shared by several evidence entries, overwrites the
  // entry with the same digest. This must run after fix, because it copies the final url and
  // sizeBytes.
  auto list = [&](const json::Value& reference) {
    const json::Object& object = reference.get_object();
    listed[std::string(object.at("sha256").get_string())] =
        json::Object{{"sha256", object.at("sha256")}, {"sizeBytes", object.at("sizeBytes")},
                     {"mediaType", object.at("mediaType")}, {"url", object.at("url")}};
  };
  list(root.at("subject").at("manifest"));
  for (auto& engine : root.at("engines").get_array())
    for (auto& build : engine.at("builds").get_array()) list(build.at("manifest"));
  for (auto& evidence : root.at("evidence").get_array()) {
    list(evidence.at("artifact"));
    list(evidence.at("protocol").at("reference"));
  }
  for (auto& [digest, entry] : listed) descriptor_references_.push_back(std::move(entry));
}

Offer KnowledgeFixture::model_offer() const {
  Offer model;
  model.id = "basic-3";
  model.kind = "model";
  model.name = "Basic";
  model.version = "3";
  model.download_url = "https://" + host_ + "/local-ai/basic/3/linux/x86_64/model.tar";
  model.sha256 = sha256_hex(model_manifest_);
  model.artifacts = {artifact("model/weights.gguf", std::nullopt), artifact("model/projector.gguf", std::nullopt)};
  model.weights = "model/weights.gguf";
  model.projector = "model/projector.gguf";
  model.compatible_engines = {"engine-cpu"};
  model.context = 8192;
  model.distribution = "keldo-files";
  return model;
}

Offer KnowledgeFixture::engine_offer() const {
  Offer engine;
  engine.id = "engine-cpu";
  engine.kind = "engine";
  engine.name = "Engine";
  engine.version = "1.2.0";
  engine.platform = "linux";
  engine.architecture = "x86_64";
  engine.sha256 = std::string(64, 'e');
  engine.download_bytes = 5000;
  // 493 is the mode that install() compares with to make a file executable; the library has no
  // mode and keeps the default permissions.
  engine.artifacts = {artifact("bin/llama-server", 493), artifact("lib/libllama.so", std::nullopt)};
  engine.executable = "bin/llama-server";
  return engine;
}

void KnowledgeFixture::install(const std::filesystem::path& data_dir) const {
  namespace fs = std::filesystem;
  const auto write = [&](const fs::path& folder, const Artifact& artifact) {
    const auto given = contents_.find(artifact.path);
    if (given == contents_.end()) throw std::runtime_error("no content for " + artifact.path);
    const fs::path path = folder / artifact.path;
    // This also creates the offer's own folder, which the offer.json stream opened afterwards
    // relies on.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << given->second;
    if (artifact.mode == 493u) fs::permissions(path, fs::perms::owner_all);
  };
  Offer model = model_offer();
  // A release's package size, which an installed offer always records.
  model.download_bytes = 0;
  // With 10 bytes of weights and 4 of projector, the installed offer records 14.
  for (const Artifact& artifact : model.artifacts) model.download_bytes += artifact.bytes;
  const fs::path model_dir = data_dir / "models" / model.id;
  for (const Artifact& artifact : model.artifacts) write(model_dir, artifact);
  std::ofstream(model_dir / "offer.json", std::ios::binary | std::ios::trunc) << json::to_pretty(model);

  const Offer engine = engine_offer();
  const fs::path engine_dir = data_dir / "engines" / engine.id;
  for (const Artifact& artifact : engine.artifacts) write(engine_dir, artifact);
  std::ofstream(engine_dir / "offer.json", std::ios::binary | std::ios::trunc) << json::to_pretty(engine);
}

json::Value KnowledgeFixture::subject() const {
  return json::Object{{"model", "basic"}, {"version", 3}, {"platform", "linux"}, {"architecture", "x86_64"}};
}

// Size, digest and signature all come from bytes, while name only forms the URL, so the reference
// holds only if those same bytes are served under that name.
json::Object KnowledgeFixture::signed_reference(std::string_view name, std::string_view bytes,
                                                std::string_view media_type) const {
  return json::Object{{"url", "https://" + host_ + capability_document_path(name)},
                      {"sizeBytes", bytes.size()},
                      {"sha256", sha256_hex(bytes)},
                      {"mediaType", media_type},
                      {"schemaVersion", "1.0.0"},
                      {"signatureAlgorithm", "ed25519"},
                      {"keyId", key_.key_id()},
                      {"signature", key_.sign_base64(bytes)}};
}

const SignedRevision& KnowledgeFixture::add_revision(RevisionOptions options) {
  // Revisions are numbered from 1 without gaps: with two stored, the next is 3, and its previous
  // member names 2 with that root's digest.
  const std::uint64_t n = revisions_.size() + 1;
  json::Value root = template_;
  json::Object& object = root.get_object();
  object["revision"] = n;
  if (n == 1) {
    object["previous"] = nullptr;
  } else {
    object["previous"] = json::Object{{"revision", n - 1}, {"sha256", revisions_.back().root_sha256}};
  }
  object["issuedAt"] = options.issued_at;
  json::Object& lifecycle = object["lifecycle"].get_object();
  lifecycle["state"] = options.state;
  // Revision 1 keeps the template's change and reason; a later one is an extension unless the
  // withdrawn case below overrides it.
  if (n > 1) {
    lifecycle["change"] = "extend";
    lifecycle["reasonCode"] = "TEST";
    lifecycle["reason"] = "A later revision.";
  }
  // This follows the extend case so that its values win, and it applies to a first revision too.
  if (options.state == "withdrawn") {
    lifecycle["change"] = "withdraw";
    lifecycle["reasonCode"] = "TEST";
    lifecycle["reason"] = "Withdrawn.";
    object["qualifications"] = json::Array();
  }
  json::Array assertions, evidence;
  for (const auto& id : options.withdrawn_assertions) assertions.push_back(json::Value(id));
  for (const auto& id : options.withdrawn_evidence) evidence.push_back(json::Value(id));
  lifecycle["withdrawnAssertionIds"] = std::move(assertions);
  lifecycle["withdrawnEvidenceIds"] = std::move(evidence);
  // The edit comes before the root is written, so size, digest, signature and the members copied
  // into the descriptor all reflect it. The descriptor's lifecycle state does not: it is taken
  // from options.state.
  if (options.edit_root) options.edit_root(object);

  SignedRevision signed_revision;
  signed_revision.revision = n;
  signed_revision.root = json::write_pretty(root);
  signed_revision.root_sha256 = sha256_hex(signed_revision.root);
  // The edit may have erased a member, on which at() would throw, so a missing one becomes null.
  json::Object descriptor{{"revision", object.contains("revision") ? object.at("revision") : json::Value()},
                          {"schemaVersion", object.contains("schemaVersion") ? object.at("schemaVersion") : json::Value()},
                          {"previous", object.contains("previous") ? object.at("previous") : json::Value()},
                          {"lifecycle", json::Object{{"state", options.state}}},
                          {"document", signed_reference("root-" + std::to_string(n) + ".json", signed_revision.root,
                                                        "application/json")},
                          {"references", descriptor_references_}};
  // This edit touches only the descriptor, after the root was signed, so a test can make the two
  // disagree.
  if (options.edit_revision) options.edit_revision(descriptor);
  signed_revision.descriptor = std::move(descriptor);
  // object refers into root, so root may be moved only after the descriptor has been built from
  // it.
  signed_revision.root_value = std::move(root);
  revisions_.push_back(std::move(signed_revision));
  return revisions_.back();
}

json::Value KnowledgeFixture::descriptor_envelope(std::uint64_t n, std::optional<std::uint64_t> head,
                                                  std::string status) const {
  json::Value head_value;
  // Without a head this stays null and isHead is false. With n 1 and head 2, head names revision 2
  // and isHead is false, while the descriptor given is that of revision 1.
  if (head) head_value = json::Object{{"revision", *head}, {"sha256", revision(*head).root_sha256}};
  json::Object data{{"subject", subject()},
                    {"knowledgeStatus", status},
                    {"head", head_value},
                    {"isHead", head && *head == n},
                    {"revision", revision(n).descriptor},
                    {"subjectAvailability", json::Object{{"state", "available"}}},
                    {"buildAvailability", json::Array{json::Object{{"build", "engine-cpu"}, {"state", "available"}}}}};
  return json::Object{{"schemaVersion", "1.0"}, {"data", std::move(data)}};
}

capabilities::CapabilityCache KnowledgeFixture::cache(std::uint64_t n, std::optional<std::string> etag) const {
  capabilities::CapabilityCache cache;
  cache.descriptor = revision(n).descriptor;
  cache.root = base64_encode(revision(n).root);
  // The keys are digests of the raw bytes, not of the base64 text stored under them.
  for (const auto& [digest, bytes] : documents_) cache.references.emplace(digest, base64_encode(bytes));
  cache.etag = std::move(etag);
  return cache;
}

// Without a revision this is the address of the current one, where publish() puts the head; 2 adds
// /revisions/2.
std::string KnowledgeFixture::descriptor_path(std::optional<std::uint64_t> revision) const {
  std::string path = "/api/local-ai/models/basic/versions/3/capabilities";
  if (revision) path += "/revisions/" + std::to_string(*revision);
  return path;
}

void KnowledgeFixture::publish(FakeHttpsService& service, std::uint64_t head, std::string status,
                               HeaderList current_headers) const {
  for (const auto& reference : descriptor_references_) {
    const std::string url(reference.at("url").get_string());
    // Cutting off the scheme and host works because the constructor built each of these URLs with
    // the same host_.
    const std::string path = url.substr(("https://" + host_).size());
    service.put(path, Resource{200, documents_.at(std::string(reference.at("sha256").get_string()))});
  }
  for (const auto& signed_revision : revisions_) {
    service.put(capability_document_path("root-" + std::to_string(signed_revision.revision) + ".json"),
                Resource{200, signed_revision.root});
    // Revisions after the head are served too: with three stored and head 2, revision 3 can be
    // fetched with isHead false.
    service.put(descriptor_path(signed_revision.revision),
                Resource{200, json::write_compact(descriptor_envelope(signed_revision.revision, head, status))});
  }
  // The body equals the one at the head's own numbered address, but only this address gets the
  // caller's headers.
  Resource current{200, json::write_compact(descriptor_envelope(head, head, status))};
  current.headers = std::move(current_headers);
  service.put(descriptor_path(), std::move(current));
}

}  // namespace tavrin::test_support
