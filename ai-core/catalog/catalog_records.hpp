#pragma once
// Catalog records: the offer of an installable component, its model details
// and package files, and the catalog document. The readers check JSON types
// only; the catalog rules judge the values.
#include <boost/describe.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai-core/json/record.hpp"

namespace tavrin {

// One file of a component's package.
struct Artifact {
  std::string path;
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::uint32_t> mode;  // POSIX permission bits, written in decimal

  static constexpr std::array<std::string_view, 1> defaulted_members{"mode"};
  static constexpr std::array<std::string_view, 1> omitted_when_absent{"mode"};
  friend bool operator==(const Artifact&, const Artifact&) = default;
};
BOOST_DESCRIBE_STRUCT(Artifact, (), (path, bytes, sha256, mode))

// The model details of a model offer. `qualification` and the evidence
// documents are free documents, held whole with their member order.
struct ModelInfo {
  std::optional<std::uint32_t> maximum_context;
  std::optional<std::string> tier;
  std::string model_id;
  std::optional<std::string> quantization;
  std::optional<std::uint64_t> minimum_ram_bytes;
  std::optional<std::uint64_t> minimum_vram_bytes;
  json::Value qualification;  // null: absent
  std::map<std::string, json::Value> evidence_documents;

  static constexpr std::array<std::string_view, 2> defaulted_members{"qualification", "evidence_documents"};
  static constexpr std::array<std::string_view, 3> omitted_when_absent{"maximum_context", "qualification",
                                                                       "evidence_documents"};
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(ModelInfo, (),
                      (maximum_context, tier, model_id, quantization, minimum_ram_bytes, minimum_vram_bytes,
                       qualification, evidence_documents))

// One installable component: a model or an engine package. Also the whole
// content of `offer.json` beside an installed component.
struct Offer {
  std::string id;
  std::string kind;
  std::string name;
  std::string version;
  std::optional<std::string> platform;
  std::optional<std::string> architecture;
  std::optional<std::string> backend;
  std::string download_url;
  std::uint64_t download_bytes = 0;
  std::string sha256;
  std::string signature;
  std::vector<Artifact> artifacts;
  std::optional<std::string> executable;
  std::optional<std::string> weights;
  std::optional<std::string> projector;
  std::optional<std::string> chat_template;
  std::vector<std::string> compatible_engines;
  std::vector<std::string> capabilities;
  std::uint32_t context = 0;
  std::string license;
  std::optional<std::string> distribution;
  std::optional<ModelInfo> model_info;
  // A public hub's repository whose files are read only by an account that
  // accepted its terms: how they are accepted there ("auto", "manual").
  std::optional<std::string> gated;

  static constexpr std::array<std::string_view, 3> defaulted_members{"distribution", "model_info", "gated"};
  static constexpr std::array<std::string_view, 3> omitted_when_absent{"distribution", "model_info", "gated"};
  friend bool operator==(const Offer&, const Offer&) = default;
};
BOOST_DESCRIBE_STRUCT(Offer, (),
                      (id, kind, name, version, platform, architecture, backend, download_url, download_bytes, sha256,
                       signature, artifacts, executable, weights, projector, chat_template, compatible_engines,
                       capabilities, context, license, distribution, model_info, gated))

// The catalog document: the offers the server currently knows.
struct Catalog {
  std::uint32_t schema_version = 0;
  std::string program;
  std::vector<Offer> offers;

  friend bool operator==(const Catalog&, const Catalog&) = default;
};
BOOST_DESCRIBE_STRUCT(Catalog, (), (schema_version, program, offers))

// The system's words for its own platform: engine packages made for it, and
// the executable inside them.
inline constexpr std::string_view own_platform = "linux";
inline constexpr std::string_view engine_executable_path = "runtime/llama-server";
// The processor architecture this build runs on.
std::string_view own_architecture();

// `offer.json` and the catalog's offers. The text reader takes the whole
// document: whitespace around it, nothing else.
std::expected<Offer, json::DecodeFault> deserialize_offer(std::string_view text);

json::Value offer_to_json_value(const Offer& offer);
std::expected<Offer, json::DecodeFault> offer_from_json_value(const json::Value& value);
json::Value catalog_to_json_value(const Catalog& catalog);
// The content of `offer.json`: indented by two spaces, no final line feed.
std::string offer_file_text(const Offer& offer);

}  // namespace tavrin
