#pragma once
// Catalog-service content made at test time: a signing key, release
// manifests signed by it, the qualification and evidence documents, the
// lists that name them, all put on a fake HTTPS service at the paths the
// server asks for. Each builder has a hook, so a test breaks exactly one thing.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/json/json.hpp"
#include "test-support/fake_https_service.hpp"

namespace tavrin::test_support {

// An Ed25519 key pair made for one test.
class SigningKey {
 public:
  explicit SigningKey(std::string key_id = "ai-pack-0123456789abcdef");
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;

  const std::string& key_id() const { return key_id_; }
  // PEM SubjectPublicKeyInfo.
  const std::string& public_pem() const { return public_pem_; }
  // The 64 signature bytes, standard base64 with padding.
  std::string sign_base64(std::string_view bytes) const;

 private:
  struct Key;
  std::string key_id_;
  std::string public_pem_;
  std::unique_ptr<Key> key_;
};

struct ReleaseFile {
  std::string path;
  std::string content;
  unsigned mode = 420;
  std::string media_type = "application/octet-stream";
};

// Where the fixtures live on the service, below its base address.
std::string engine_release_folder(std::string_view engine, std::string_view version);
std::string model_release_folder(std::string_view model, unsigned version);

struct EngineRelease {
  std::string engine = "llama-engine";
  std::string version = "1.2.0";
  std::vector<ReleaseFile> files{{"runtime/llama-server", "#!/bin/sh\necho engine\n", 493},
                                 {"licenses/LICENSE.txt", "MIT licence text\n", 420}};
  std::string package = "engine package bytes";  // the archive as served
  std::function<void(json::Object& manifest)> edit_manifest;
  std::function<void(json::Object& entry)> edit_entry;
};

struct ModelRelease {
  std::string model = "basic";
  unsigned version = 7;
  std::string name = "Basic";
  std::string llm_id = "tavrin/basic-7b";
  unsigned context = 4096;      // the tested context
  unsigned max_context = 8192;  // the model's own
  std::vector<ReleaseFile> files{{"model/weights.gguf", "GGUF weights"},
                                 {"templates/chat_template.jinja", "{{ messages }}"},
                                 {"licenses/LICENSE.txt", "Model licence\n"},
                                 {"notices/llama-engine/NOTICE.txt", "not offered\n"}};
  bool measurements = true;
  bool provenance = true;
  // Signed inline, or by a detached document beside the manifest.
  bool detached_signature = false;
  std::function<void(json::Object& manifest)> edit_manifest;
  std::function<void(json::Object& entry)> edit_entry;
  std::function<void(json::Object& report)> edit_qualification;
};

// The documents alone, for contract tests.
json::Object engine_manifest(const EngineRelease& release, std::string_view platform = "linux");
json::Object model_manifest(const ModelRelease& release, const std::vector<ReleaseFile>& documents);
json::Object qualification_report(const ModelRelease& release);
json::Object measurements_document(const ModelRelease& release);
json::Object provenance_document(const ModelRelease& release);

// A signed manifest's reference as a list entry carries it.
json::Object manifest_reference(const SigningKey& key, const std::string& url, std::string_view bytes);

class CatalogFixture {
 public:
  // The host is the name the server believes it talks to.
  CatalogFixture(FakeHttpsService& service, std::string host);

  const std::string& host() const { return host_; }
  std::string base() const { return "https://" + host_; }
  const SigningKey& key() const { return key_; }
  FakeHttpsService& service() { return service_; }

  // Manifest, package or files on the service; the list entry returned.
  json::Object put_engine(const EngineRelease& release);
  json::Object put_model(const ModelRelease& release);
  // The envelope {"schemaVersion":"1.0","data":[...]} at the list's path.
  void put_list(std::string_view route, const std::vector<json::Object>& entries);
  void put_lists(const std::vector<json::Object>& models, const std::vector<json::Object>& engines);

  // A signature by another key, for "foreign key" cases.
  const SigningKey& foreign_key() const { return foreign_; }

 private:
  FakeHttpsService& service_;
  std::string host_;
  SigningKey key_;
  SigningKey foreign_{"ai-pack-fedcba9876543210"};
};

// "/api/local-ai/<route>".
std::string list_path(std::string_view route);

}  // namespace tavrin::test_support
