#pragma once
// Capability knowledge as the catalog service publishes it, made at test
// time: a model's manifests and evidence, signed roots chained revision by
// revision, their revision descriptors and capability descriptors, and the
// cache record a refresh keeps. Each root takes an edit before it is
// signed, so one field can change and still carry a good signature.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ai-core/capabilities/knowledge_entry.hpp"
#include "ai-core/catalog/catalog_records.hpp"
#include "ai-core/json/json.hpp"
#include "test-support/catalog_fixtures.hpp"
#include "test-support/fake_https_service.hpp"

namespace tavrin::test_support {

struct RevisionOptions {
  std::string state = "active";  // the root's lifecycle.state
  std::vector<std::string> withdrawn_assertions;
  std::vector<std::string> withdrawn_evidence;
  std::string issued_at = "2026-03-01T12:00:00Z";
  // On the root before it is signed.
  std::function<void(json::Object& root)> edit_root;
  // On the revision descriptor once built.
  std::function<void(json::Object& revision)> edit_revision;
};

struct SignedRevision {
  std::uint64_t revision = 0;
  std::string root;         // exact bytes
  std::string root_sha256;  // lower-case hex
  json::Value root_value;
  json::Value descriptor;   // the revision descriptor
};

// Artifact path to bytes: "model/weights.gguf", "model/projector.gguf",
// "bin/llama-server", "lib/libllama.so".
using ArtifactContents = std::map<std::string, std::string>;

class KnowledgeFixture {
 public:
  // The model "basic" version 3 for linux x86_64 and its engine "engine-cpu".
  KnowledgeFixture(const SigningKey& key, std::string host);
  // The same, its manifests, root and offers naming these artifacts' real
  // sizes and digests, so that the files can be installed and checked.
  KnowledgeFixture(const SigningKey& key, std::string host, ArtifactContents contents);

  Offer model_offer() const;
  Offer engine_offer() const;
  // {model, version, platform, architecture}.
  json::Value subject() const;
  // The model and the engine in `data_dir` as an installation leaves them,
  // with the artifact contents given at construction; no cache file.
  void install(const std::filesystem::path& data_dir) const;

  // The next revision (1, 2, ...), its `previous` naming the one before.
  const SignedRevision& add_revision(RevisionOptions options = {});
  const SignedRevision& revision(std::uint64_t n) const { return revisions_.at(n - 1); }
  std::uint64_t latest() const { return revisions_.size(); }

  // The descriptor envelope of revision n with this head and status.
  json::Value descriptor_envelope(std::uint64_t n, std::optional<std::uint64_t> head,
                                  std::string status = "active") const;

  // Digest to exact bytes of every document the roots reference.
  const std::map<std::string, std::string>& documents() const { return documents_; }
  // The cache record a refresh of revision n writes.
  capabilities::CapabilityCache cache(std::uint64_t n, std::optional<std::string> etag = std::nullopt) const;

  // The descriptor's path (current, or /revisions/n), without query.
  std::string descriptor_path(std::optional<std::uint64_t> revision = std::nullopt) const;
  // Every document, every root, the descriptor of each revision at its
  // /revisions/n path, and revision `head` as the current descriptor.
  void publish(FakeHttpsService& service, std::uint64_t head, std::string status = "active",
               HeaderList current_headers = {}) const;

 private:
  json::Object signed_reference(std::string_view name, std::string_view bytes, std::string_view media_type) const;

  struct ArtifactFacts {
    std::string sha256;
    std::uint64_t bytes = 0;
  };
  // Placeholder digests of the templates, replaced by the facts of each path.
  void replace_artifacts(json::Value& value) const;
  Artifact artifact(const std::string& path, std::optional<unsigned> mode) const;

  const SigningKey& key_;
  std::string host_;
  ArtifactContents contents_;
  std::map<std::string, std::string> placeholders_;  // placeholder digest -> path
  std::map<std::string, ArtifactFacts> artifacts_;   // path -> facts
  std::string model_manifest_;
  std::string engine_manifest_;
  json::Value template_;  // the root with real references, unsigned
  std::map<std::string, std::string> documents_;
  json::Array descriptor_references_;
  std::vector<SignedRevision> revisions_;
};

// "/local-ai-metadata/capability-sets/<name>".
std::string capability_document_path(std::string_view name);

}  // namespace tavrin::test_support
